// Setup guide, firmware installation and update script (an ES module).
const root = document.documentElement;
root.dataset.setupScript = 'loaded';
export {};
