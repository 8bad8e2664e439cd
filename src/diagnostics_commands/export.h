#pragma once
// The log export: header line, history, the receiver's status counters (report 22) and identity,
// the refusal to overwrite the live log, and the atomic write of the chosen file. Also the status
// and device records the commands and the diagnostics probe answer with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/file_dialog.h"
#include "common/files.h"
#include "diagnostics/diagnostics.h"
#include "hid/backend.h"
#include "hid/identity.h"

namespace diagnostics {

inline constexpr const char* kExportFormat = "tovren-diagnostics";
inline constexpr int kExportSchema = 1;
inline constexpr const char* kExportSession = "export";
inline constexpr const char* kFirmwareDiagnosticsEvent = "receiver.firmware_diagnostics";

// The save dialog of the export.
inline constexpr const char* kExportTitle = "导出诊断日志";
inline constexpr const char* kExportDefaultName = "Tovren-diagnostics.log";
inline constexpr const char* kExportFilterLabel = "诊断日志 (*.log)";
inline constexpr const char* kExportFilterPattern = "*.log";
inline constexpr const char* kExportExtension = "log";

inline constexpr const char* kRefuseLiveLog = "请导出到其他文件，不能覆盖正在记录的日志";
inline constexpr const char* kExportNotRegularFile = "导出目标不是普通文件";

// The receiver record's error words.
inline constexpr const char* kHidLockBusy = "hid_lock_busy";
inline constexpr const char* kHidLockPoisoned = "hid_lock_poisoned";
inline constexpr const char* kInvalidCounters = "invalid_report_0x16";

inline constexpr common::Millis kHidLockBudget{300};
inline constexpr common::Millis kHidLockRetry{10};
inline constexpr std::size_t kFirmwareTextLimit = 32;
inline constexpr std::size_t kProductNameLimit = 100;
inline constexpr std::size_t kIdentityMinBytes = 41;  // report id, 8 payload bytes, 32 firmware bytes
inline constexpr std::uint8_t kCountersFormat = 1;

common::FileDialogOptions export_dialog_options();

// {"dropped":N,"format":"tovren-diagnostics","schema":1,"version":"…"} and LF.
std::string export_header_line(std::uint64_t dropped);
// Header line plus the writer's history text, or the history's error text.
common::Expected<std::string> render_diagnostics_export(Diagnostics& diagnostics);

// Report 22 as 64 report bytes (first byte 22) or its 63 payload bytes; none when not valid.
std::optional<nlohmann::json> decode_receiver_counters(std::span<const std::uint8_t> bytes);
// The firmware text of a report-1 reply; none when the reply is too short.
std::optional<std::string> firmware_text(std::span<const std::uint8_t> identity_reply);
// "054c": four lower-case hex digits.
std::string hex_id(std::uint16_t id);

// Reads the receiver for the export: identity and report 22, never failing. The backend lock is
// tried for at most 300 ms on `clock` and held only while the requests are built. A null backend
// counts as no receiver.
nlohmann::json read_receiver_record(hid::SharedBackend* backend, common::Clock& clock);
// Appends the firmware-diagnostics line (with LF) for `record` to `text`.
void firmware_diagnostics_entry(std::string& text, const nlohmann::json& record, std::uint64_t time_ms);

nlohmann::ordered_json diagnostics_status_json(const Status& status);
nlohmann::ordered_json device_record_json(const std::optional<hid::DeviceInfo>& info);

// Refuses a target that is, or resolves to, one of the live log files of `logs_dir`: the same
// folder and name (ASCII case ignored), a link to one, or the same file under another name.
common::Status check_export_target(const std::filesystem::path& logs_dir, const std::filesystem::path& target);
// Writes `text` to the target (a link is followed to its file) through a temporary file beside
// it and a rename: a failure leaves the old content and no temporary file behind.
common::Status write_export_file(const std::filesystem::path& target, std::string_view text);

// The whole export: dialog, history, receiver, refusal check, write. The chosen path, none when
// the user cancelled, or the error text.
common::Expected<std::optional<std::string>> export_diagnostics(Diagnostics& diagnostics, hid::SharedBackend* backend,
                                                               common::FileDialog& dialog, common::Clock& clock);

}  // namespace diagnostics
