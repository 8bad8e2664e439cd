// Puts the pairing protocol (`tovrenHostProtocol`) and the host-switch panel (`tovrenHostSwitch`) on the page.
import * as P from './protocol.js';
import { installHostSwitch } from './host-switch.js';

export function installPairing({ window: win = globalThis, timers, random } = {}) {
  const install = (options = {}) => installHostSwitch({ window: win, timers, random, ...options });
  if (!win.tovrenHostProtocol) {
    win.tovrenHostProtocol = Object.freeze({
      REPORT_ID: P.REPORT_ID, SCHEMA: P.SCHEMA, CONFIRM_MAGIC: P.CONFIRM_MAGIC, ACTIONS: P.ACTIONS, RESULTS: P.RESULTS,
      CMD_STATES: P.CMD_STATES, payload: P.payload, decode: P.decode, matchesCommand: P.matchesCommand, encode: P.encode,
      describeState: P.describeState, describeResult: P.describeResult, fingerprint: P.fingerprint,
      commandActive: P.commandActive, install,
    });
  }
  return install();
}
