// Release notes in the pages: which notes to show before and after an update, what the user has
// already seen, and the notes as text or as elements (always text, never markup).
export const SEEN_STORAGE_KEY = 'tovren.releaseNotes.seen.v1';

const TITLE_CHARS = 80;
const ITEM_CHARS = 200;
const ITEMS_MAX = 12;
const SECTIONS_PER_KIND = 5;
const DEVICES_KEPT = 32;
const SHARED_IDS_KEPT = 64;

const BADGES = Object.freeze({ console: '控制台', firmware: '接收器固件', shared: '通用' });

const PART = '(0|[1-9][0-9]{0,7})';
const PLAIN = new RegExp(`^${PART}\\.${PART}\\.${PART}$`);
const SUFFIX = '[A-Za-z0-9_][A-Za-z0-9_.-]*';
const SEMVER = new RegExp(`^${PART}\\.${PART}\\.${PART}(?:-${SUFFIX})?(?:\\+${SUFFIX})?$`);
const NOTE_ID = /^[A-Za-z0-9._-]{1,64}$/;
const DEVICE_ID = /^[0-9a-f]{64}$/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The major.minor.patch of a version text (pre-release and build parts dropped), or null.
export function baseSemver(text) {
  if (typeof text !== 'string') return null;
  const m = SEMVER.exec(text.trim());
  return m ? `${Number(m[1])}.${Number(m[2])}.${Number(m[3])}` : null;
}

// -1, 0 or 1 by the three numeric parts; a text that is no version compares equal to anything.
export function cmpSemver(a, b) {
  const x = baseSemver(a);
  const y = baseSemver(b);
  if (x === null || y === null) return 0;
  const p = x.split('.').map(Number);
  const q = y.split('.').map(Number);
  for (let i = 0; i < 3; i += 1) {
    if (p[i] !== q[i]) return p[i] < q[i] ? -1 : 1;
  }
  return 0;
}

const isPlainVersion = (v) => typeof v === 'string' && PLAIN.test(v);
const validRange = (from, to) => baseSemver(from) !== null && baseSemver(to) !== null && cmpSemver(to, from) > 0;

// A plain version with from < version <= to, for a range whose end lies above its start.
export function inVersionRange(version, from, to) {
  return isPlainVersion(version) && validRange(from, to) && cmpSemver(version, from) > 0 && cmpSemver(version, to) <= 0;
}

function cleanText(value, max) {
  if (typeof value !== 'string' || CONTROL.test(value)) return '';
  return Array.from(value.trim()).slice(0, max).join('');
}

function cleanItems(items) {
  if (!Array.isArray(items)) return [];
  const out = [];
  for (const item of items) {
    const text = cleanText(item, ITEM_CHARS);
    if (text) out.push(text);
    if (out.length === ITEMS_MAX) break;
  }
  return out;
}

function kindSections(notes, kind, from, to) {
  const entries = isObject(notes) && isObject(notes[kind]) ? notes[kind] : {};
  const versions = Object.keys(entries)
    .filter((v) => inVersionRange(v, from, to))
    .sort((a, b) => cmpSemver(b, a))
    .slice(0, SECTIONS_PER_KIND);
  const sections = [];
  for (const version of versions) {
    const entry = isObject(entries[version]) ? entries[version] : {};
    const items = cleanItems(entry.items);
    if (!items.length) continue;
    const title = cleanText(entry.title, TITLE_CHARS);
    sections.push({ kind, badge: BADGES[kind], version, title: title ? `v${version} · ${title}` : `v${version}`, items, sharedId: null });
  }
  return sections;
}

function sharedTitle(note) {
  const title = cleanText(note.title, TITLE_CHARS);
  if (title) return title;
  const parts = [];
  if (isPlainVersion(note.console)) parts.push(`控制台 v${note.console}`);
  if (isPlainVersion(note.firmware)) parts.push(`接收器 v${note.firmware}`);
  return parts.length ? parts.join(' / ') : '通用更新';
}

// Unseen shared notes, each id once, for which `matches` answers the version it is shown with.
function sharedSections(notes, seenSharedIds, matches) {
  const seen = new Set(Array.isArray(seenSharedIds) ? seenSharedIds : []);
  const list = isObject(notes) && Array.isArray(notes.shared) ? notes.shared : [];
  const sections = [];
  for (const note of list) {
    if (!isObject(note) || typeof note.id !== 'string' || !NOTE_ID.test(note.id) || seen.has(note.id)) continue;
    const version = matches(note);
    if (version === undefined) continue;
    const items = cleanItems(note.items);
    if (!items.length) continue;
    seen.add(note.id);
    sections.push({ kind: 'shared', badge: BADGES.shared, version, title: sharedTitle(note), items, sharedId: note.id });
  }
  return sections;
}

// The notes between the installed and the offered versions, console first, then shared notes.
export function collectPreUpdateNotes(notes, options = {}) {
  const { consoleFrom, consoleTo, firmwareFrom, firmwareTo, seenSharedIds } = options;
  const consoleRange = validRange(consoleFrom, consoleTo);
  const firmwareRange = validRange(firmwareFrom, firmwareTo);
  if (!consoleRange && !firmwareRange) return null;
  const sections = [
    ...(consoleRange ? kindSections(notes, 'console', consoleFrom, consoleTo) : []),
    ...(firmwareRange ? kindSections(notes, 'firmware', firmwareFrom, firmwareTo) : []),
  ];
  const shared = sharedSections(notes, seenSharedIds, (note) => (
    (consoleRange && inVersionRange(note.console, consoleFrom, consoleTo))
      || (firmwareRange && inVersionRange(note.firmware, firmwareFrom, firmwareTo)) ? null : undefined));
  sections.push(...shared);
  if (!sections.length) return null;
  return { sections, sharedIds: shared.map((s) => s.sharedId) };
}

// The notes of what was just installed, for one kind.
export function collectPostUpdateNotes(notes, options = {}) {
  const { kind, fromVersion, toVersion, seenSharedIds } = options;
  if ((kind !== 'console' && kind !== 'firmware') || !validRange(fromVersion, toVersion)) return null;
  const sections = kindSections(notes, kind, fromVersion, toVersion);
  const shared = sharedSections(notes, seenSharedIds, (note) => (
    inVersionRange(note[kind], fromVersion, toVersion) ? note[kind] : undefined));
  sections.push(...shared);
  if (!sections.length) return null;
  return {
    kind, fromVersion, toVersion, sections, sharedIds: shared.map((s) => s.sharedId), summary: sections[0].items[0] ?? '',
  };
}

function lastDistinct(values, keep) {
  const out = [];
  for (const v of values) if (!out.includes(v)) out.push(v);
  return out.slice(-keep);
}

// The seen state rebuilt from anything, keeping only its valid parts within their limits.
export function normalizeSeenState(value) {
  const v = isObject(value) ? value : {};
  const firmwareByDevice = {};
  const pairs = isObject(v.firmwareByDevice) ? Object.entries(v.firmwareByDevice) : [];
  const valid = pairs.filter(([id, version]) => DEVICE_ID.test(id) && baseSemver(version) !== null).slice(-DEVICES_KEPT);
  for (const [id, version] of valid) firmwareByDevice[id] = baseSemver(version);
  const ids = Array.isArray(v.seenSharedIds) ? v.seenSharedIds.filter((id) => typeof id === 'string' && NOTE_ID.test(id)) : [];
  return { consoleVersion: baseSemver(v.consoleVersion), firmwareByDevice, seenSharedIds: lastDistinct(ids, SHARED_IDS_KEPT) };
}

// The state after the user saw notes; the caller stores it under SEEN_STORAGE_KEY.
export function markNotesSeen(state, options = {}) {
  const { consoleVersion, deviceId, firmwareVersion, sharedIds } = options;
  const next = normalizeSeenState(state);
  const shown = baseSemver(consoleVersion);
  if (shown !== null && (next.consoleVersion === null || cmpSemver(shown, next.consoleVersion) > 0)) {
    next.consoleVersion = shown;
  }
  const firmware = baseSemver(firmwareVersion);
  if (typeof deviceId === 'string' && DEVICE_ID.test(deviceId) && firmware !== null) {
    // Re-inserted so that the device counts as the most recently updated one.
    const entries = Object.entries(next.firmwareByDevice).filter(([id]) => id !== deviceId);
    entries.push([deviceId, firmware]);
    next.firmwareByDevice = Object.fromEntries(entries.slice(-DEVICES_KEPT));
  }
  if (Array.isArray(sharedIds)) {
    const added = sharedIds.filter((id) => typeof id === 'string' && NOTE_ID.test(id));
    next.seenSharedIds = lastDistinct([...next.seenSharedIds, ...added], SHARED_IDS_KEPT);
  }
  return next;
}

export function formatSectionsText(sections) {
  const list = Array.isArray(sections) ? sections : [];
  return list.map((s) => [`[${s.badge}] ${s.title}`, ...s.items.map((item) => `• ${item}`)].join('\n')).join('\n\n');
}

function element(doc, tag, className, text) {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// Fills `container` with the sections; hidden and false when there are none. Without a document
// the container gets the plain text.
export function renderNotesSections(container, sections, doc) {
  const list = Array.isArray(sections) ? sections : [];
  container.textContent = '';
  if (!list.length) {
    container.hidden = true;
    return false;
  }
  container.hidden = false;
  if (!doc) {
    container.textContent = formatSectionsText(list);
    return true;
  }
  for (const s of list) {
    const block = element(doc, 'div', 'update-notes-section');
    const heading = element(doc, 'div', 'update-notes-heading');
    const badge = element(doc, 'span', 'update-notes-badge', String(s.badge));
    badge.dataset.kind = String(s.kind);
    heading.append(badge, element(doc, 'span', 'update-notes-title', String(s.title)));
    const items = element(doc, 'ul', 'update-notes-items');
    for (const item of s.items) items.append(element(doc, 'li', undefined, String(item)));
    block.append(heading, items);
    container.append(block);
  }
  return true;
}

export const releaseNotes = Object.freeze({
  SEEN_STORAGE_KEY,
  baseSemver,
  cmpSemver,
  inVersionRange,
  normalizeSeenState,
  markNotesSeen,
  collectPreUpdateNotes,
  collectPostUpdateNotes,
  formatSectionsText,
  renderNotesSections,
});

// Puts the module on the page's global scope once.
export function installReleaseNotes(win = globalThis) {
  if (!win.tovrenReleaseNotes) win.tovrenReleaseNotes = releaseNotes;
  return win.tovrenReleaseNotes;
}
