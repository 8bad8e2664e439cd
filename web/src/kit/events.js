// Page events that one feature raises and others follow.

// detail: { mode } — the receiver's USB mode as last read or set.
export const MODE_EVENT = 'tovren-usb-mode';
