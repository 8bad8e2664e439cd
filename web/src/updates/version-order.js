// The pages' order of firmware and cached console versions: major.minor.patch with an optional
// "-" suffix (a family and a trailing revision, such as "ota3") and an ignored "+" build part.
// Versions of different families never compare: a package of another build line is not "newer".
const VERSION = /^(\d+)\.(\d+)\.(\d+)(?:-([^+]*))?(?:\+.*)?$/;
const FAMILY = /^([a-z](?:[a-z0-9_-]*[a-z])?)(\d+)?$/;

export function parseVersion(text) {
  if (typeof text !== 'string') return null;
  const m = VERSION.exec(text.trim());
  if (!m) return null;
  const numbers = [m[1], m[2], m[3]].map(Number);
  if (!numbers.every(Number.isSafeInteger)) return null;
  const suffix = (m[4] ?? '').toLowerCase();
  const f = FAMILY.exec(suffix);
  return {
    numbers,
    family: f ? f[1] : null,
    revision: f && f[2] !== undefined ? Number(f[2]) : null,
  };
}

// -1, 0 or 1; null when either text is no version or the two cannot be compared.
export function compareVersions(a, b) {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return null;
  const revised = (v) => v.family !== null && v.revision !== null;
  if (x.family !== null && y.family !== null) {
    if (x.family !== y.family) return null;
  } else if (revised(x) || revised(y)) {
    return null;
  }
  for (let i = 0; i < 3; i += 1) {
    if (x.numbers[i] !== y.numbers[i]) return x.numbers[i] < y.numbers[i] ? -1 : 1;
  }
  if (x.family === null || y.family === null) return 0;
  const p = x.revision ?? 0;
  const q = y.revision ?? 0;
  return p === q ? 0 : p < q ? -1 : 1;
}

// True only when `candidate` is known to be newer than `running`.
export const isNewerVersion = (candidate, running) => compareVersions(candidate, running) === 1;
