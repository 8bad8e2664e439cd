#pragma once
// The simulated receiver: a hid::DeviceApi holding simulated interfaces (receivers and
// decoys). Each receiver keeps its reports as raw 64-byte values; a table of report handlers
// says how a get or a set of each number behaves. Faults are injected per report or per call.
// Every report is laid out by the pages' report table (web/src/hid/report-table.json, through the
// generated hid/report_table.h or the JSON itself); a fresh receiver's values come from
// tests/support/receiver-defaults.json, which the page tests' fake receivers share.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "hid/device_api.h"
#include "hid/report.h"
#include "support/receiver_defaults.h"

namespace test_support {

using hid::Report;

// Report builders, in report bytes (byte 0 = report number).
struct IdentityFields {
    const char* magic = "QKCF";
    std::uint8_t capabilities = 0x01;  // configuration interface present
    bool display_switch = false;
    std::string firmware = "1.0.0-sim";
    std::uint8_t ext40 = 0, ext41 = 0, ext42 = 0;  // further capability bytes (payload 40-42)
};
Report identity_report(const IdentityFields& f = {});
// Capability bits the pages' connection test looks at.
inline constexpr std::uint8_t kCapConfigInterface = 0x01;  // payload byte 7 bit 0
inline constexpr std::uint8_t kCapGains = 0x02;            // payload byte 7 bit 1: a selectable receiver
inline constexpr std::uint8_t kExt42FullConfig = 0x04;     // payload byte 42 bit 2: report 25

// Reports a receiver answers only once a test has set their bytes (set_report).
inline constexpr std::uint8_t kCalibrationReport = 12;
inline constexpr std::uint8_t kInputStatusReport = 13;
// Input status bytes (report bytes): schema, flags (bits 0 and 1: input live), the device clock
// and the frame counter (u32 little-endian), the age of the last input in ms (u32).
inline constexpr std::size_t kInputSchemaByte = 1, kInputFlagsByte = 2, kInputClockByte = 5, kInputFramesByte = 9,
                             kInputAgeByte = 17;
// Stick calibration bytes the setup checks read (report bytes): schema, phase, valid, session and
// generation (u32), the four stick centers (u16 each from byte 29), the sector count.
inline constexpr std::size_t kCalibrationSchemaByte = 1, kCalibrationPhaseByte = 2, kCalibrationValidByte = 3,
                             kCalibrationSessionByte = 9, kCalibrationGenerationByte = 13, kCalibrationCentersByte = 29,
                             kCalibrationSectorsByte = 45;
// `address` is 12 hex digits; `break_check` spoils the check byte.
Report address_report(const std::string& address, bool break_check = false);
Report runtime_status_report(std::uint8_t level, bool charging = false, bool full = false);
Report counters_report(std::uint8_t usb_mode = 0, std::uint32_t uptime_ms = 12345);
Report switch_event_report(std::uint32_t sequence, std::uint8_t action, std::uint8_t reason,
                           std::uint32_t t1, std::uint32_t t2);

struct ReceiverSpec {
    std::uint16_t vendor_id = 0x054C;
    std::uint16_t product_id = 0x0CE6;
    std::uint16_t usage_page = 0xFF00;
    std::uint16_t usage = 1;
    std::optional<std::string> product = std::string("Tovren Receiver Sim");
    std::optional<std::string> usb_serial;      // as the USB descriptor says it
    std::string address = "a4c1385e7d20";       // what report 42 says
    IdentityFields identity;
};

enum class SimOp { Open, Get, Send, Any };

struct Fault {
    enum class Kind { Delay, Hang, Error, Short, WrongId };
    Kind kind = Kind::Error;
    SimOp op = SimOp::Any;
    std::optional<std::uint8_t> report;  // any report when empty
    std::optional<std::string> path;     // any interface when empty
    common::Millis delay{0};             // Delay: on the injected clock
    hid::IoError error{hid::FailureKind::Other, "Broken pipe"};
    std::size_t length = 10;             // Short
    int times = 1;                       // < 0: every call
    int skip = 0;                        // matching calls let through before it applies
};

struct FullConfigModel;

class SimReceiver final : public hid::DeviceApi {
public:
    // What a receiver does with a get or set of one report number. A get answers the bytes
    // to return; a set may refuse with an error.
    struct Firmware;
    struct Handler {
        std::function<Report(Firmware&, const Report& asked)> get;
        std::function<std::optional<hid::IoError>(Firmware&, const Report& sent)> set;
    };
    using HandlerTable = std::map<std::uint8_t, Handler>;
    struct StoredSave {
        bool saving = false;                     // the next get finishes the save
        std::optional<std::uint32_t> fail;       // the save in progress ends with state 3 and this
        std::optional<std::uint32_t> next_fail;  // taken by the next accepted change
    };
    struct Firmware {
        std::map<std::uint8_t, Report> reports;  // raw bytes by report number
        std::vector<Report> sent;                // every accepted set, in order
        std::map<std::uint8_t, StoredSave> saves;  // stored settings' save progress by report
        int loopback_corrupt_in = 0;  // > 0: the echo of that many-th next report-2 write is spoilt
        // Turbo and macros: the active block, the upload in progress and the status fields.
        struct Automation {
            std::vector<std::uint8_t> block, upload;
            std::uint32_t generation = 1, session = 0, crc = 0, saved_crc = 0, upload_session = 0;
            std::uint8_t state = 0, token = 0, saved = 0, running = 0;
            bool saving = false;
            Report select{};  // the last page select, answered by the next get of report 28
        } automation;
        // Report 25's model (see add_full_config_handlers).
        std::shared_ptr<FullConfigModel> full_config;
    };
    static HandlerTable default_handlers();

    explicit SimReceiver(common::Clock& clock, HandlerTable handlers = default_handlers());
    ~SimReceiver() override;

    // Interfaces. Each returns the new interface's path.
    std::string add_receiver(const ReceiverSpec& spec = {});
    std::string add_decoy(std::uint16_t vendor_id, std::uint16_t usage_page, std::uint16_t usage);
    void unplug(const std::string& path);
    std::string replug(const std::string& path);  // the same receiver under a new path

    // Raw access to a receiver's reports.
    Report report(const std::string& path, std::uint8_t id) const;
    void set_report(const std::string& path, std::uint8_t id, const Report& bytes);
    std::vector<Report> sent(const std::string& path) const;

    // The echo of the `round`-th report-2 write from now differs from what was written (one byte
    // flipped), as a broken link would answer; 0 switches it off.
    void corrupt_loopback(const std::string& path, int round);

    // The next accepted change of stored-setting report `id` ends its save failed with `code`.
    void fail_next_save(const std::string& path, std::uint8_t id, std::uint32_t code);

    // A receiver's own report-25 model (the one the default handlers use); null for no receiver.
    std::shared_ptr<FullConfigModel> full_config(const std::string& path) const;

    void inject(Fault fault);
    void clear_faults();
    void release_hangs();
    int hanging() const;  // calls now parked in a hang

    // Calls that reached a receiver (after faults), per operation and report number.
    int calls(SimOp op, std::uint8_t report) const;
    int opens(const std::string& path) const;
    int enumerations() const;
    // From now on the sim counts interface changes (each add, unplug or replug) as a system
    // watcher would; until then it reports that it cannot watch.
    void watch_interface_changes();
    std::optional<std::uint64_t> interface_changes() override;
    // Once watched, a wait ends on the next change or wake; until then it cannot wait.
    bool wait_for_interface_change(std::uint64_t seen) override;
    void wake_change_wait() override;
    int change_waits() const;    // waits begun
    int change_waiting() const;  // waits in progress

    common::Expected<std::vector<hid::InterfaceInfo>, hid::IoError> enumerate(std::uint16_t vendor_id,
                                                              std::uint16_t product_id) override;
    common::Expected<std::unique_ptr<hid::Device>, hid::IoError> open(const std::string& path) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// ---- Game-audio vibration overlay (report 41) ----
// A get answers the support byte (payload byte 20, 1 = the firmware has the overlay); every set is
// accepted and kept in `sent`, where a test reads the on/off commands.
inline constexpr std::uint8_t kOverlayReport = 41;
Report overlay_report(bool supported = true);

// ---- Receiver-stored settings ----
// One model for every setting the receiver keeps in storage, laid out by the pages' report table
// (web/src/hid/report-table.json): the set's value fields within their limits, the writer's token
// echoed, generation +1 per accepted change, save state 1 and then 2 on the next read (3 with the
// injected error). A refused write (wrong schema, stale generation, a value out of range) changes
// no value and no generation; it echoes the token and, where the report has them, shows save
// state 3 with kSettingRefusedCode.
inline constexpr std::uint32_t kSettingRefusedCode = 0x16;
inline constexpr std::uint8_t kStoredSettingReports[] = {29, 32, 33, 45};

SimReceiver::Handler stored_setting_handler(std::uint8_t id);
// The report as a fresh receiver answers it: schema set, each value at its lowest allowed.
Report stored_setting_report(std::uint8_t id);


// ---- Host wake and board LED (report 30), receiver hotkeys (report 34) ----
// Each record as the stored-setting model above: token echoed, generation +1 per accepted change,
// "saving" once and then "done" (3 with the error `fail_next_save` injects for the report). Report
// 30 holds two records chosen by the set's kind byte (1 host wake, 2 board LED); a receiver without
// the LED record ignores LED writes. A hotkey mask with a bit outside `supported` is refused.
inline constexpr std::uint8_t kHostWakeReport = 30;
inline constexpr std::uint8_t kReceiverHotkeysReport = 34;
inline constexpr std::uint16_t kSimHotkeyGroups = 0x03FF;  // the ten hotkey groups
Report host_wake_report(bool led_record = true);
Report receiver_hotkeys_report(std::uint16_t mask = kSimHotkeyGroups, std::uint16_t supported = kSimHotkeyGroups);
void add_switch_handlers(SimReceiver::HandlerTable& t);

// ---- Controller pairing and host switching (report 44) ----
// A command with the generation last read is taken at once: action and token echoed, generation
// +1, "running" on the next read and then "done" with the binding flags and result the action
// leads to. An unbinding action without kSimHostConfirm is "rejected" with kSettingRefusedCode; a
// stale generation, a wrong schema or an unknown action is ignored. Flags as the receiver sends
// them (bit 0 PC, 1 console, 2 pairing, 3 paused, 4 dual, 5 busy, 6 controller ready).
inline constexpr std::uint8_t kHostSwitchReport = 44;
inline constexpr std::uint8_t kSimHostConfirm = 0xC3;  // the pages' confirmation byte
inline constexpr std::uint8_t kSimHostDualReady = 0x01 | 0x02 | 0x10 | 0x40;
Report host_switch_report(std::uint8_t flags = kSimHostDualReady, std::uint32_t generation = 1);
void add_host_switch_handler(SimReceiver::HandlerTable& t);

// ---- USB output mode (report 16) ----
// A switch request with a mode 0-3 becomes the pending target with its token echoed; the simulated
// receiver never restarts, so the pending target stays (a switch that did not happen).
inline constexpr std::uint8_t kUsbModeReport = 16;
inline constexpr std::uint8_t kNoPendingMode = 255;
Report usb_mode_report(std::uint8_t mode = 0);
void add_usb_mode_handler(SimReceiver::HandlerTable& t);

// ---- Button mapping and dead zones ----
// A working value (reports 7 and 10) written with the generation last read, and its save report
// (8 and 11): token and request echoed, "saving" once, then "done" with the request saved. A stale
// or out-of-range write changes nothing; a refused save request shows state 3.
// Four vibration gains, 16-bit form (format 2): a set within the channel limits replaces them.
inline constexpr std::uint8_t kFourGainsReport = 5;
inline constexpr std::uint8_t kMappingReport = 7;
inline constexpr std::uint8_t kMappingSaveReport = 8;
inline constexpr std::uint8_t kDeadzoneReport = 10;
inline constexpr std::uint8_t kDeadzoneSaveReport = 11;
inline constexpr std::size_t kMappingSources = 21;
inline constexpr std::uint8_t kMappingTargetLimit = 141;
// A fresh receiver's values, from tests/support/receiver-defaults.json.
inline constexpr std::array<std::uint8_t, kMappingSources> kDefaultMapping = receiver_defaults::kMapping;
inline constexpr std::array<std::uint8_t, 5> kDefaultDeadzone = receiver_defaults::kDeadzone;
Report mapping_report(const std::array<std::uint8_t, kMappingSources>& targets, std::uint32_t generation = 1);
Report deadzone_report(const std::array<std::uint8_t, 5>& profile, std::uint32_t generation = 1);

// ---- Turbo and macros (reports 27 and 28) ----
// The active 920-byte block and its status: an upload (begin, pages, activate) under one session
// replaces the block when its checksum matches, generation +1; a save reads "saving" once and then
// state 4 with the saved checksum; stop clears the running masks; abort drops the upload. A fresh
// receiver holds the never-saved block with generation 1.
inline constexpr std::uint8_t kAutomationStatusReport = 27;
inline constexpr std::uint8_t kAutomationPageReport = 28;
inline constexpr std::size_t kAutomationBlockSize = 920;
std::uint32_t automation_crc32(const std::uint8_t* data, std::size_t size);
void add_automation_handlers(SimReceiver::HandlerTable& t);

// ---- Full configuration block (report 25) ----
// One model, laid out by the pages' report table. A get answers the header (format by block size,
// state, mode, owner, page, pages, size, revision, error) and the selected page. A page select
// switches the page the next get shows (after `page_lag` stale gets, for the next `lagged_selects`
// selects, every one when negative). Chunks carrying the stored revision are staged, and every chunk
// sent is kept in `chunks`. A commit (operation 3 or 4) leaves the page view as it is and takes the
// request as owner; one that carries the stored revision and the status mode after chunks were staged
// stores them under revision +1 and shows "processing" until the `processing_reads`-th get,
// which shows "committed"; any other ends in state 3 with error 1. The knobs make a commit rejected (state 3 with
// kSettingRefusedCode), lost (nothing changes), fail on the link (applied or not), or leave one stored
// byte spoilt. `on_get` runs on every get under `m`, which a test takes to read or change the model.
inline constexpr std::uint8_t kFullConfigReport = 25;
inline constexpr std::size_t kFullConfigBlockSize = 998;
struct FullConfigModel {
    std::mutex m;
    std::vector<std::uint8_t> block;
    std::uint8_t mode = 0, owner = 0, state = 0, page = 0;  // state: 0 idle, 1 processing, 2 committed, 3 failed
    std::uint32_t revision = 1;
    std::int32_t error = 0;
    int processing_reads = 1;
    bool reject_commits = false;
    bool ignore_commits = false;
    std::optional<hid::IoError> commit_error;
    bool commit_error_applies = false;
    int page_lag = 0;
    int lagged_selects = -1;
    bool spoil_stored = false;
    std::function<void()> on_get;
    // What was sent.
    std::vector<Report> chunks;
    int commits = 0;

    // internal
    std::vector<std::uint8_t> staged;
    std::uint8_t pending_page = 0;
    int lag_left = 0, processing_left = 0;
};
// The block of a fresh receiver (tests/support/receiver-defaults.json laid out by the report table).
std::vector<std::uint8_t> default_full_config_block();
// Each receiver answers from its own model, holding the default block.
void add_full_config_handlers(SimReceiver::HandlerTable& t);
// The receivers of this table answer from one model holding `block`, which the test keeps.
std::shared_ptr<FullConfigModel> add_full_config_write_model(SimReceiver::HandlerTable& t, std::vector<std::uint8_t> block,
                                                             std::uint8_t mode = 0);

}  // namespace test_support
