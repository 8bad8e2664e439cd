// Leaves the serial bootloader for the installed application: with DTR released, a pulse on RTS
// (the board's EN line) restarts the chip while IO0 stays high.
const PULSE_MS = 150;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function resetToApplication(transport, sleep = pause) {
  await transport.setDTR(false);
  await transport.setRTS(true);
  await sleep(PULSE_MS);
  await transport.setRTS(false);
  await sleep(PULSE_MS);
}
