// The serial flasher's loader over the pages' serial bridge, for the smoke test's probe: opens
// the named port, connects the bootloader and answers its chip, the reset to the application and
// the close. `importFlasher()` resolves to the flasher the setup module loads
// ({ ESPLoader, Transport, resetToApplication(transport) }).

export function createSerialLoader({ layer, importFlasher }) {
  return async (portName, { baudRate, log = () => {} } = {}) => {
    const port = await layer.portNamed(portName);
    const { ESPLoader, Transport, resetToApplication } = await importFlasher();
    const transport = new Transport(port, false);
    const terminal = { clean() {}, writeLine: (line) => log(line), write: (text) => log(text) };
    const loader = new ESPLoader({ transport, baudrate: baudRate, romBaudrate: baudRate, terminal });
    try {
      await loader.main();
    } catch (error) {
      await transport.disconnect().catch(() => {});
      throw error;
    }
    return {
      chip: loader.chip?.CHIP_NAME ?? null,
      resetToApp: () => resetToApplication(transport),
      close: () => transport.disconnect(),
    };
  };
}
