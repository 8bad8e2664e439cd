// The report check every feature runs on a reply before looking at a field: right length and number,
// then (with decodeReply) the layout's limits. A refused reply is logged and never shown as a setting.
import { REPORTS, REPORT_LENGTH, PAYLOAD_LENGTH, lengthOrIdText } from './report-table.js';
import { ReportError, decodeReport, hex } from './report-codec.js';

const bytesOf = (view) => {
  if (!view) return new Uint8Array(0);
  if (ArrayBuffer.isView(view)) return new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
  if (view instanceof ArrayBuffer) return new Uint8Array(view);
  return Uint8Array.from(view);
};

// `log(line)` appends to the connection log; `diagnostics` is the page recorder.
export function createReportValidator({ diagnostics, log = () => {} } = {}) {
  function refuse(report, bytes, reason, message) {
    diagnostics?.protocol('error', report, bytes, reason);
    return new ReportError(report, reason, message, bytes);
  }

  // A 64-byte view starting with the report number; answers a view of the 63 payload bytes.
  function validate(view, report) {
    const bytes = bytesOf(view);
    if (bytes.length !== REPORT_LENGTH || bytes[0] !== report) {
      log(`收到原始数据 (${bytes.length} 字节): ${hex(bytes)}`);
      throw refuse(report, bytes, 'report_length_or_id', lengthOrIdText(report));
    }
    return new DataView(bytes.buffer, bytes.byteOffset + 1, PAYLOAD_LENGTH);
  }

  // Validate and decode; reports that may come back without their number accept 63 bytes too.
  // A report with a length text of its own is refused with that text, as its decoder would.
  function decodeReply(view, report, options = {}) {
    const bytes = bytesOf(view);
    if (!(REPORTS[report]?.short63 && bytes.length === PAYLOAD_LENGTH)) {
      try {
        validate(bytes, report);
      } catch (error) {
        const own = REPORTS[report]?.texts?.length;
        if (own && error instanceof ReportError) throw new ReportError(report, error.reason, own, bytes);
        throw error;
      }
    }
    try {
      return decodeReport(report, bytes, options);
    } catch (error) {
      if (error instanceof ReportError) diagnostics?.protocol('error', report, bytes, error.reason);
      throw error;
    }
  }

  return { validate, decodeReply };
}
