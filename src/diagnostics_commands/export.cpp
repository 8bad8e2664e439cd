/*
 * Builds a diagnostics export and writes it to a file the user picks. The text is a JSON header
 * line, the log history and one last entry with a fresh receiver record, whose raw counters are
 * decoded here from fixed byte offsets. The backend lock covers only the choice of device and the
 * preparation of requests; the transfers run after it is released. The target is then checked
 * against the live log files and replaced through a temporary file and a rename. The same file
 * also shapes the status and device records as JSON.
 */
#include "diagnostics_commands/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "common/ascii.h"
#include "common/files_faults.h"
#include "common/json_write.h"
#include "common/utf8.h"
#include "diagnostics/redact.h"
#include "tovren_version.h"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Bounds resolve_target on link cycles: with a pointing to b and b to a, the walk ends in ELOOP
// instead of spinning.
constexpr int kMaxLinkHops = 40;

// Little-endian regardless of the host: bytes 34 12 read as 0x1234. The caller guarantees that at
// + 1 is inside the span.
std::uint16_t u16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not fit
// after shifting by 24.
std::uint32_t u32(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
           (static_cast<std::uint32_t>(p[at + 2]) << 16) | (static_cast<std::uint32_t>(p[at + 3]) << 24);
}
bool bit(std::uint8_t byte, int n) { return ((byte >> n) & 1) != 0; }

// Codes outside the table map to "unknown"; the decoder stores the raw number beside the name, so
// a newer code is not lost.
const char* usb_mode_name(std::uint8_t code) {
    switch (code) {
        case 0: return "ds5";
        case 1: return "ds5_edge";
        case 2: return "xinput";
        case 3: return "tovren";
        default: return "unknown";
    }
}

const char* ble_state_name(std::uint8_t code) {
    switch (code) {
        case 0: return "idle";
        case 1: return "scanning";
        case 2: return "connecting";
        case 3: return "connected";
        default: return "unknown";
    }
}

using common::ascii_iequal;

// Compares with the file name of every log generation, ignoring ASCII case, so a differently cased
// name also matches on a case-insensitive volume.
bool is_live_log_name(std::string_view name) {
    for (unsigned gen = 0; gen < kFileCount; ++gen) {
        if (ascii_iequal(name, log_file_path({}, gen).filename().string())) return true;
    }
    return false;
}

// Works only for paths that exist. On failure errno is left for the caller, and resolve_target
// reads it right after.
std::optional<fs::path> real_path(const fs::path& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return fs::path(buf);
}

// A bare "out.jsonl" has an empty parent, which realpath would reject, so it becomes the current
// folder.
fs::path folder_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// The entry the target finally names: its folder resolved, and links followed to their end
// (a dangling link resolves to the path it points at).
common::Expected<fs::path> resolve_target(fs::path p) {
    using R = common::Expected<fs::path>;
    // A path ending in a slash names a folder, not a file to write.
    if (!p.has_filename()) return common::Unexpected(common::system_error_text(EISDIR));
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        // Resolved anew on every hop, because a link may lead into another folder whose own path
        // contains links.
        auto folder = real_path(folder_of(p));
        if (!folder) return common::Unexpected(common::system_error_text(errno));
        p = *folder / p.filename();
        struct stat st {};
        // lstat looks at the link itself; stat would follow it and hide the hop.
        if (::lstat(p.c_str(), &st) != 0) {
            // Nothing there yet is a good result: the export will create this entry.
            if (errno == ENOENT) return R(std::move(p));
            return common::Unexpected(common::system_error_text(errno));
        }
        if (!S_ISLNK(st.st_mode)) return R(std::move(p));
        std::error_code ec;
        fs::path link = fs::read_symlink(p, ec);
        if (ec) return common::Unexpected(ec.message());
        // A relative link counts from the folder that holds it: /a/x pointing to ../b/y gives
        // /a/../b/y, which the next hop resolves to /b/y.
        p = link.is_absolute() ? link : *folder / link;
        if (!p.has_filename()) return common::Unexpected(common::system_error_text(EISDIR));
    }
    return common::Unexpected(common::system_error_text(ELOOP));
}

// Shared by all exports in the process, so two running at once get different temporary names; the
// process id separates processes.
std::atomic<std::uint64_t> g_temp_counter{0};

common::Status fail_errno(int err) { return common::Unexpected(common::system_error_text(err)); }

// Tries the backend lock every 10 ms for at most 300 ms; on failure `failure` names why.
std::optional<hid::SharedBackend::Lock> take_backend_lock(hid::SharedBackend& backend, common::Clock& clock,
                                                          const char** failure) {
    const auto started = clock.now();
    for (;;) {
        auto why = hid::SharedBackend::LockFailure::Busy;
        // The first attempt comes before any look at the budget, so a free lock is taken without
        // waiting.
        if (auto lock = backend.try_lock(&why)) return lock;
        // Waiting does not help a poisoned lock, so this returns at once; only Busy is retried.
        if (why == hid::SharedBackend::LockFailure::Poisoned) {
            *failure = kHidLockPoisoned;
            return std::nullopt;
        }
        const auto spent = std::chrono::duration_cast<common::Millis>(clock.now() - started);
        if (spent >= kHidLockBudget) {
            *failure = kHidLockBusy;
            return std::nullopt;
        }
        // The last sleep is cut to the time left: after 295 of 300 ms it waits 5 ms, then tries
        // once more before giving up.
        clock.sleep_for(std::min(kHidLockRetry, kHidLockBudget - spent));
    }
}

}  // namespace

common::FileDialogOptions export_dialog_options() {
    return {kExportTitle, kExportDefaultName, {{kExportFilterLabel, kExportFilterPattern}}, kExportExtension};
}

std::string export_header_line(std::uint64_t dropped) {
    const Json header = {{"dropped", dropped}, {"format", kExportFormat}, {"schema", kExportSchema},
                         {"version", tovren::kConsoleVersion}};
    return common::json::write_compact(header) + "\n";
}

// The dropped count and the text come from one history reply, so the header matches the lines
// below it.
common::Expected<std::string> render_diagnostics_export(Diagnostics& diagnostics) {
    HistoryReply reply = diagnostics.history();
    if (!reply.ok) return common::Unexpected(std::move(reply.text));
    return export_header_line(reply.dropped_at_send) + reply.text;
}

std::optional<Json> decode_receiver_counters(std::span<const std::uint8_t> bytes) {
    // Accepts the report with its leading id byte or the bare payload. Dropping the id here lets
    // all offsets below count from the payload start; the highest one read is 62.
    if (bytes.size() == hid::kReportSize && bytes[0] == hid::report_id::kStatusCounters) {
        bytes = bytes.subspan(1);
    } else if (bytes.size() != hid::kPayloadSize) {
        return std::nullopt;
    }
    const auto p = bytes;
    if (p[0] != kCountersFormat) return std::nullopt;
    const std::uint8_t mode = p[1];
    // Schema 0 carries only the mode and the connected flag, so nothing past byte 3 is
    // interpreted.
    if (p[3] == 0) {
        return Json{{"schema", 0}, {"legacy", true}, {"usb_mode", usb_mode_name(mode)}, {"usb_mode_code", mode},
                    {"controller_connected", p[2] != 0}};
    }
    const std::uint8_t usb = p[4];
    const std::uint8_t ble = p[5];
    // These bits feed two groups: bit 0 goes to "ble" and bit 1 to "usb".
    const std::uint8_t flags = p[6];
    // The low three bits are the state and the upper five are flags: 0x8B gives state 3
    // (connected) with host_ready and dual_host set.
    const std::uint8_t state_code = ble & 0x07;
    const std::uint32_t age = u32(p, 12);
    // Status codes are signed: bytes FF FF give -1, where u16 would give 65535.
    auto s16 = [&](std::size_t at) { return static_cast<std::int16_t>(u16(p, at)); };

    Json t;
    t["schema"] = p[3];
    t["usb_mode"] = usb_mode_name(mode);
    t["usb_mode_code"] = mode;
    t["controller_connected"] = p[2] != 0;
    t["uptime_ms"] = u32(p, 8);
    // All ones marks that there is no age to report; it becomes null so that it is not read as
    // about 49 days.
    t["last_report_age_ms"] = age == 0xFFFFFFFFu ? Json(nullptr) : Json(age);
    t["usb"] = {
        {"mounted", bit(usb, 0)},
        {"suspended", bit(usb, 1)},
        {"configuration_ready", bit(usb, 2)},
        {"host_input_polled", bit(usb, 3)},
        {"last_suspend_remote_wakeup_en", bit(usb, 4)},
        {"host_wake_enabled", bit(usb, 5)},
        {"idle_hide_active", bit(usb, 6)},
        {"tovren_hid_guard_active", bit(usb, 7)},
        {"idle_hide_enabled", bit(flags, 1)},
        {"mount_report_completed_capped", p[62]},
        {"suspend_count", u16(p, 16)},
        {"resume_count", u16(p, 18)},
        {"mount_count", u16(p, 20)},
        {"umount_count", u16(p, 22)},
        {"bus_reset_count", u16(p, 24)},
        {"usb_recovery_count", u16(p, 26)},
        {"hid_endpoint_kick_count", u16(p, 28)},
    };
    t["wake"] = {{"adv_count", u16(p, 30)}, {"req_count", u16(p, 32)}, {"accepted_count", u16(p, 34)},
                 {"rejected_count", u16(p, 36)}};
    t["tovren"] = {{"sleep_reattach_count", u16(p, 38)}, {"pause_reattach_count", u16(p, 40)},
                   {"host_init_count", u16(p, 42)}};
    // Bit 2 set means a code from 4 to 7, which has no name: 0x05 gives state "unknown" with
    // state_code 5.
    t["ble"] = {
        {"state", ble_state_name(bit(ble, 2) ? 4 : state_code)},
        {"state_code", state_code},
        {"host_ready", bit(ble, 3)},
        {"host_sleep_wake_only", bit(ble, 4)},
        {"host_usb_suspended", bit(ble, 5)},
        {"host_usb_remote_wake_armed", bit(ble, 6)},
        {"dual_host", bit(ble, 7)},
        {"host_switch_paused", bit(flags, 0)},
        {"scan_start_count", u16(p, 44)},
        {"scan_complete_count", u16(p, 46)},
        {"connect_success_count", u16(p, 48)},
        {"connect_failure_count", u16(p, 50)},
        {"disconnect_count", u16(p, 52)},
        {"stale_recovery_count", u16(p, 54)},
        {"last_scan_start_rc", s16(56)},
        {"last_connect_status", s16(58)},
        {"last_disconnect_reason", s16(60)},
    };
    return t;
}

std::optional<std::string> firmware_text(std::span<const std::uint8_t> reply) {
    // The text occupies bytes 9 to 40, so the minimum must be at least 41 for the subspan below to
    // be valid.
    if (reply.size() < kIdentityMinBytes) return std::nullopt;
    const auto raw = reply.subspan(9, 32);
    // The field is fixed at 32 bytes and padded with zeros; only trailing ones are removed, before
    // the text is redacted and cut to its limit.
    std::string text = common::utf8::make_valid(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return redact_text(text, kFirmwareTextLimit);
}

std::string hex_id(std::uint16_t id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(4, '0');
    // Fills from the right and keeps leading zeros: 0x00A7 becomes "00a7".
    for (int i = 3; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[id & 0xF];
        id = static_cast<std::uint16_t>(id >> 4);
    }
    return out;
}

// Returns an object with "connected" in every case and puts failures in "error", so an absent or
// busy receiver does not stop the export of the log.
Json read_receiver_record(hid::SharedBackend* backend, common::Clock& clock) {
    if (!backend) return Json{{"connected", false}};
    hid::DeviceInfo identity;
    std::optional<hid::Request> identity_request;
    std::optional<hid::Request> counters_request;
    {
        const char* failure = nullptr;
        auto lock = take_backend_lock(*backend, clock, &failure);
        if (!lock) return Json{{"connected", false}, {"error", failure}};
        const auto live = (*lock)->live_identity();
        if (!live) return Json{{"connected", false}};
        // Copied, because the ids are still needed once the lock is gone.
        identity = *live;
        if (identity.is_maintenance()) {
            // A receiver in maintenance mode only takes the firmware transfer: ask it nothing.
            return Json{{"connected", true},
                        {"maintenance", true},
                        {"vendor_id", hex_id(identity.vendor_id)},
                        {"product_id", hex_id(identity.product_id)},
                        {"info_available", false}};
        }
        // The counters are required, so failing to prepare this request ends the record. The
        // identity request is optional, and its failure only leaves "firmware" null.
        auto counters = (*lock)->make_read_request(identity.id, hid::report_id::kStatusCounters);
        if (!counters) return Json{{"connected", false}, {"error", redact_text(counters.error(), kErrorTextLimit)}};
        counters_request = std::move(counters.value());
        auto ident = (*lock)->make_read_request(identity.id, hid::report_id::kIdentity);
        if (ident) identity_request = std::move(ident.value());
    }  // the lock ends here: the reads run without it

    Json record{{"connected", true}, {"vendor_id", hex_id(identity.vendor_id)},
                {"product_id", hex_id(identity.product_id)}, {"firmware", nullptr}};
    // A failed or short identity reply is passed over, and the counters are still read.
    if (identity_request) {
        auto reply = hid::transact_read(*identity_request);
        if (reply) {
            if (auto fw = firmware_text(reply.value())) record["firmware"] = *fw;
        }
    }
    auto counters = hid::transact_read(*counters_request);
    if (!counters) {
        // The record so far is kept, so the ids and firmware text reach the export even without
        // telemetry.
        record["error"] = redact_text(counters.error(), kErrorTextLimit);
        return record;
    }
    auto telemetry = decode_receiver_counters(counters.value());
    if (!telemetry) {
        record["error"] = kInvalidCounters;
        return record;
    }
    record["telemetry"] = std::move(*telemetry);
    return record;
}

// Appends the record to the export text only, in the same line format as log entries, and does not
// add it to the log itself. It joins straight onto the text, which must therefore end with a
// newline.
void firmware_diagnostics_entry(std::string& text, const Json& record, std::uint64_t time_ms) {
    Entry e;
    e.time_ms = time_ms;
    e.session = kExportSession;
    e.level = std::string(level_text(Level::Info));
    e.event = kFirmwareDiagnosticsEvent;
    e.data = record;
    text += write_entry_line(e);
    text += '\n';
}

nlohmann::ordered_json diagnostics_status_json(const Status& status) {
    // Generic record: keys in byte order; the entry inside keeps its declared order.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so a new key has to be assigned at its sorted place.
    j["directory"] = status.directory.string();
    j["dropped"] = status.dropped;
    j["fileCount"] = kFileCount;
    j["fileLimit"] = kFileLimitBytes;
    j["lastError"] = status.last_error ? entry_json(*status.last_error) : nlohmann::ordered_json(nullptr);
    j["writeError"] = status.write_error ? nlohmann::ordered_json(*status.write_error) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json device_record_json(const std::optional<hid::DeviceInfo>& info) {
    if (!info) return nullptr;
    // The overrides below must follow this call: they replace the raw product name with a redacted
    // one and the serial number with null.
    nlohmann::ordered_json j = hid::device_info_json(*info);
    j["productName"] = redact_text(info->product_name, kProductNameLimit);
    j["serialNumber"] = nullptr;
    j["connectionKey"] = "";
    return j;
}

// Refuses a target that would overwrite a live log, with three tests: the picked name in its
// folder, the entry reached through links, and the identity of the file itself.
common::Status check_export_target(const fs::path& logs_dir, const fs::path& target) {
    const auto refuse = [] { return common::Unexpected(kRefuseLiveLog); };
    const auto logs = real_path(logs_dir);
    if (!logs) return common::Status{};  // no logs folder yet, so no live file either
    const std::string name = target.filename().string();
    if (auto folder = real_path(folder_of(target))) {
        if (ascii_iequal(folder->string(), logs->string()) && is_live_log_name(name)) return refuse();
    }
    // The name the user picked may lead to a live file by a link or be one under another name.
    auto resolved = resolve_target(target);
    if (!resolved) return common::Status{};  // the write reports why it cannot go there
    const fs::path& final_path = resolved.value();
    if (ascii_iequal(folder_of(final_path).string(), logs->string()) &&
        is_live_log_name(final_path.filename().string())) {
        return refuse();
    }
    // A hard link has another name but the same file behind it, which the name tests cannot see. A
    // target that does not exist yet cannot be one.
    struct stat target_st {};
    if (::stat(final_path.c_str(), &target_st) != 0) return common::Status{};
    for (unsigned gen = 0; gen < kFileCount; ++gen) {
        struct stat live {};
        if (::stat(log_file_path(*logs, gen).c_str(), &live) != 0) continue;
        // Inode numbers are unique only within one device, so both values must match.
        if (live.st_dev == target_st.st_dev && live.st_ino == target_st.st_ino) return refuse();
    }
    return common::Status{};
}

// Writes a complete temporary file beside the target and renames it over it, so a reader sees the
// old export or the new one, not a half-written mix. The order matters: set mode, write, sync,
// close, rename, sync the folder.
common::Status write_export_file(const fs::path& target, std::string_view text) {
    auto resolved = resolve_target(target);
    if (!resolved) return common::Unexpected(resolved.error());
    const fs::path path = std::move(resolved).value();
    const fs::path folder = folder_of(path);

    // A new export is readable and writable by its owner only.
    mode_t mode = 0600;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return common::Unexpected(kExportNotRegularFile);
        mode = st.st_mode & 07777;  // an overwritten export keeps its permissions
    }

    common::UniqueFd fd;
    fs::path temp;
    for (int attempt = 0;; ++attempt) {
        // Stays in the target's folder because rename cannot cross file systems. For out.jsonl,
        // process 4242 and counter 7 the name is .out.jsonl.4242-7.tmp.
        temp = folder / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                         std::to_string(g_temp_counter.fetch_add(1)) + ".tmp");
        int err = common::injected_fault(common::FileStep::TempCreate, temp);
        if (!err) {
            // O_EXCL makes the open fail if anything, even a link, already has this name, so no
            // existing file is written through it.
            int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
            if (raw >= 0) {
                fd = common::UniqueFd(raw);
                break;
            }
            err = errno;
        }
        // A taken name is retried with the next counter value, up to 17 tries in all; other errors
        // end the export at once.
        if (err == EEXIST && attempt < 16) continue;
        return fail_errno(err);
    }

    // Takes the error by value, as closing and unlinking may change errno before it is reported.
    const auto discard = [&](int err) {
        fd.reset();
        ::unlink(temp.c_str());
        return fail_errno(err);
    };
    // The mode given to open is reduced by the umask: 0664 under umask 022 creates 0644. This sets
    // the exact bits.
    if (::fchmod(fd.get(), mode) != 0) return discard(errno);
    if (int err = common::injected_fault(common::FileStep::Write, temp)) return discard(err);
    // write may take only part of the data: if 60 of 100 bytes go out, the loop continues with the
    // other 40. An interrupted call is repeated with the same rest.
    for (std::string_view rest = text; !rest.empty();) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return discard(errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (int err = common::injected_fault(common::FileStep::Fsync, temp)) return discard(err);
    // Must come before the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (::fsync(fd.get()) != 0) return discard(errno);
    // Closing can still report a write error, so its result is checked while the old target is
    // untouched.
    if (int err = fd.reset()) {
        ::unlink(temp.c_str());
        return fail_errno(err);
    }
    int err = common::injected_fault(common::FileStep::Rename, path);
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(temp.c_str());
        return fail_errno(err);
    }
    // From here on the new file is in place under its final name, so an error is reported without
    // anything to unlink.
    if (int dir_err = common::injected_fault(common::FileStep::DirFsync, folder)) return fail_errno(dir_err);
    common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes the rename itself durable. A folder that cannot be opened for reading skips this step
    // and does not fail the export.
    if (dir.valid() && ::fsync(dir.get()) != 0) return fail_errno(errno);
    return common::Status{};
}

// The dialog comes first, so a cancel costs no history read and no device traffic. Cancelling
// returns an empty optional, distinct from an error.
common::Expected<std::optional<std::string>> export_diagnostics(Diagnostics& diagnostics, hid::SharedBackend* backend,
                                                               common::FileDialog& dialog, common::Clock& clock) {
    using R = common::Expected<std::optional<std::string>>;
    const common::FileDialogAnswer answer = dialog.save_file(export_dialog_options());
    if (answer.kind == common::FileDialogAnswer::Kind::Failed) return common::Unexpected(answer.error);
    if (answer.kind == common::FileDialogAnswer::Kind::Cancelled) return R(std::nullopt);

    auto rendered = render_diagnostics_export(diagnostics);
    if (!rendered) return common::Unexpected(rendered.error());
    std::string text = std::move(rendered).value();
    const long long now = common::unix_now_ms();
    // A clock set before 1970 gives a negative time, which the unsigned cast would turn into a
    // huge one; it is clamped to 0.
    firmware_diagnostics_entry(text, read_receiver_record(backend, clock), now < 0 ? 0 : static_cast<std::uint64_t>(now));

    // Runs before write_export_file, which itself knows nothing of the log files and would replace
    // one.
    if (auto s = check_export_target(diagnostics.logs_dir(), answer.path); !s) return common::Unexpected(s.error());
    if (auto s = write_export_file(answer.path, text); !s) return common::Unexpected(s.error());
    // Returns the path as the user picked it, not the one reached through links.
    return R(std::optional<std::string>(answer.path.string()));
}

}  // namespace diagnostics
