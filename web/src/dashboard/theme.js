// The colour theme and its stored setting ("tovren.theme"; anything but "light" is dark).
export const THEME_KEY = 'tovren.theme';
export const LIGHT = 'light';
export const DARK = 'dark';

const LOOK = {
  [LIGHT]: { icon: '☾', text: '深色', pressed: 'true' },
  [DARK]: { icon: '☀', text: '浅色', pressed: 'false' },
};

export function applyTheme(doc, theme) {
  const name = theme === LIGHT ? LIGHT : DARK;
  doc.documentElement.setAttribute('data-theme', name);
  const look = LOOK[name];
  const icon = doc.getElementById('themeToggleIcon');
  const text = doc.getElementById('themeToggleText');
  const toggle = doc.getElementById('themeToggle');
  if (icon) icon.textContent = look.icon;
  if (text) text.textContent = look.text;
  if (toggle) toggle.setAttribute('aria-pressed', look.pressed);
  return name;
}

// The storage is looked up at each use: the user-data mirror may have replaced it.
function storage(win) {
  return win.localStorage;
}

export function storedTheme(win) {
  try {
    return storage(win).getItem(THEME_KEY) === LIGHT ? LIGHT : DARK;
  } catch {
    return DARK;
  }
}

export function installTheme({ window: win = globalThis } = {}) {
  const doc = win.document;
  let current = applyTheme(doc, storedTheme(win));
  doc.getElementById('themeToggle')?.addEventListener('click', () => {
    current = applyTheme(doc, current === LIGHT ? DARK : LIGHT);
    try {
      storage(win).setItem(THEME_KEY, current);
    } catch { /* the theme still changes for this session */ }
  });
  return { current: () => current };
}
