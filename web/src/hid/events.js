// Page events of the receiver layer that the layers above it follow.

// Raised (cancelable, detail: the device) when the selected receiver timed out; the connect flow
// takes it and drops the receiver its own way, else this layer drops it.
export const DEVICE_TIMEOUT_EVENT = 'tovren-receiver-timeout';
