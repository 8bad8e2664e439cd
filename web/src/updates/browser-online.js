// `tovrenOnlineUpdates` of a plain browser: what the receiver update dialog asks of the update
// service, answered by the page's own update client. The desktop host never uses it; there the
// update cards own that global.
export function browserOnlineUpdates(client) {
  return Object.freeze({
    firmware: (options) => client.firmware(options),
    assertFirmwareCurrent: (receipt, expected) => client.assertFirmwareCurrent(receipt, expected),
    journal: client.journal,
    notes: () => client.notes(),
    // Opened before a receiver is known, the dialog's preview can only refresh the channel.
    preview: async (options) => {
      if (options?.deviceId === undefined) {
        await client.check();
        return null;
      }
      return client.deviceCheck(options);
    },
    // A plain browser keeps no native update record: the page's journal alone holds the attempt,
    // so these resolve without recording an intent (and `beginTransfer` answers no transaction id).
    beginTransfer: async () => null,
    rejectTransfer: async () => {},
    completeTransfer: async () => {},
    activity: async () => {},
  });
}

// One client per page in a plain browser, told about other pages' changes of its storage.
export function installBrowserUpdates({ window, host, create }) {
  if (host || window.tovrenOnlineUpdates) return null;
  const client = create();
  window.addEventListener('storage', (event) => client.storageChanged(event));
  window.tovrenOnlineUpdates = browserOnlineUpdates(client);
  return client;
}
