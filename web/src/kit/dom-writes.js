// Writes that leave an element alone when it already shows the value. A view redrawn by a poll
// with nothing new then changes no element, so the engine has no style or layout to redo.
export function setText(node, text) {
  const value = text == null ? '' : String(text);  // as textContent itself takes them
  if (node && node.textContent !== value) node.textContent = value;
}

// A property such as `hidden` or `disabled`.
export function setProp(node, name, value) {
  if (node && node[name] !== value) node[name] = value;
}

export function setData(node, name, value) {
  if (node && node.dataset[name] !== value) node.dataset[name] = value;
}
