// The flashing dialog's log, fed by the flasher's terminal.
export const LOG_LIMIT = 24000;

// The flasher's log: the newest LOG_LIMIT characters, and transcripts of what was written since a
// given moment (kept whole, whatever the cap cuts).
export function createFlashLog({ limit = LOG_LIMIT, onChange = () => {} } = {}) {
  let text = '';
  const open = new Set();
  const append = (more) => {
    const piece = String(more);
    text = (text + piece).slice(-limit);
    for (const t of open) t.text += piece;
    onChange(text);
  };
  return {
    append,
    line: (line) => append(`${line}\n`),
    get text() { return text; },
    // The flasher's terminal.
    terminal: { clean() {}, writeLine: (line) => append(`${line}\n`), write: (piece) => append(piece) },
    transcript() {
      const t = { text: '' };
      open.add(t);
      return { text: () => t.text, stop: () => open.delete(t) };
    },
  };
}
