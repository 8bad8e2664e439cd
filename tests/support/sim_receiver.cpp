/*
 * Simulates a USB HID receiver in memory, so that enumerate, open, get and send run without
 * hardware. A call passes the injected faults, then reaches the handler for its report id, which
 * reads or changes the byte images in that receiver's Firmware. Opened devices and the SimReceiver
 * share one State, and its mutex is held while a handler runs. Many writes follow one cycle: the
 * set starts a save, the next get still answers "saving" and the get after that shows the outcome.
 * Field positions come from compile-time table constants or, by field name, from a JSON table read
 * on first use.
 */
#include "support/sim_receiver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "hid/report_table.h"
#include "hid/report_table_source.h"
#include "support/receiver_defaults.h"

namespace test_support {
namespace {

// Stores v least significant byte first, whatever the host's byte order: 0x01020304 becomes 04 03
// 02 01 from r[at] on. The caller must leave room for four bytes, as nothing here checks the
// index.
void put_u32(Report& r, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const Report& r, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(r[at + i]) << (8 * i);
    return v;
}

// The answer once an interface is unplugged; its kind, Gone, sets it apart from a request that a
// present receiver turned down.
const hid::IoError kGone{hid::FailureKind::Gone, "No such device"};
// The answer of an interface that is still plugged but has no handler, no stored bytes or no write
// path for the report.
const hid::IoError kStall{hid::FailureKind::Other, "Broken pipe"};

}  // namespace

// Save reports of the working values (8, 11), defined with the stored settings below.
SimReceiver::Handler save_request_handler(std::uint8_t id);
Report save_request_report(std::uint8_t id);
// The four vibration gains (report 5), defined with the stored settings below.
SimReceiver::Handler four_gains_handler();
Report four_gains_report();
// Report byte and width of a named field of the pages' table (a get's field, or a set's).
std::size_t byte_of(std::uint8_t id, bool get, std::string_view name);
std::size_t width_of(std::uint8_t id, bool get, std::string_view name);

namespace rt = hid::report_table;
// Report byte of a payload offset.
constexpr std::size_t at(std::size_t payload_offset) { return 1 + payload_offset; }

// The version, payload length and kind bytes are fixed by the table; only the magic, capabilities,
// firmware text and extension bytes follow the caller's fields. Bytes that are not set stay zero.
Report identity_report(const IdentityFields& f) {
    Report r{};
    r[0] = hid::report_id::kIdentity;
    std::memcpy(&r[at(rt::kR1Get_QKCF_Magic)], f.magic, rt::kR1Get_QKCF_MagicSize);
    r[at(rt::kR1Get_QKCF_Version)] = rt::kR1Get_QKCF_VersionValue;
    r[at(rt::kR1Get_QKCF_PayloadLength)] = rt::kR1Get_QKCF_PayloadLengthValue;
    r[at(rt::kR1Get_QKCF_Kind)] = rt::kR1Get_QKCF_KindValue;
    r[at(rt::kR1Get_QKCF_Capabilities)] = f.capabilities;
    // Copies at most the field's size, so a longer text is cut without a terminator and a shorter
    // one is followed by the zeros from Report r{}.
    std::memcpy(&r[at(rt::kR1Get_QKCF_Firmware)], f.firmware.data(),
                std::min<std::size_t>(f.firmware.size(), rt::kR1Get_QKCF_FirmwareSize));
    // Or-ed in, so the other bits of this byte keep their value; without display_switch the bit
    // stays clear.
    if (f.display_switch) r[at(rt::kR1Get_QKCF_Ext47)] |= 0x04;
    r[at(rt::kR1Get_QKCF_Ext40)] = f.ext40;
    r[at(rt::kR1Get_QKCF_Ext41)] = f.ext41;
    r[at(rt::kR1Get_QKCF_Ext42)] = f.ext42;
    return r;
}

// Expects address as plain hex digits without separators, two for each address byte. A shorter
// string or a pair that does not start with a hex digit makes substr or stoi throw instead of
// giving a half-filled report.
Report address_report(const std::string& address, bool break_check) {
    Report r{};
    r[0] = hid::report_id::kAddress;
    r[at(rt::kR42Get_Format)] = rt::kR42Get_FormatValue;
    r[at(rt::kR42Get_AddressMarker1)] = 0x4D;
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < rt::kR42Get_AddressSize; ++i) {
        auto& b = r[at(rt::kR42Get_Address) + i];
        b = static_cast<std::uint8_t>(std::stoi(address.substr(2 * i, 2), nullptr, 16));
        x ^= b;
    }
    // The check byte is the xor of all address bytes, xored with 0xA5: if the bytes xor to 0x07,
    // the check is 0xA2.
    r[at(rt::kR42Get_AddressCheck)] = static_cast<std::uint8_t>(x ^ 0xA5);
    // Flipping one bit is enough to make the check disagree with an otherwise well-formed address:
    // 0xA2 becomes 0xA3.
    if (break_check) r[at(rt::kR42Get_AddressCheck)] ^= 0x01;
    return r;
}

Report runtime_status_report(std::uint8_t level, bool charging, bool full) {
    Report r{};
    r[0] = hid::report_id::kRuntimeStatus;
    r[at(rt::kR9Get_Schema)] = rt::kR9Get_SchemaValue;
    r[at(rt::kR9Get_Connected)] = 1;
    r[at(rt::kR9Get_LevelValid)] = 1;
    r[at(rt::kR9Get_Level)] = level;
    r[at(rt::kR9Get_ChargingKnown)] = charging ? 1 : 0;
    r[at(rt::kR9Get_Charging)] = charging ? 1 : 0;
    r[at(rt::kR9Get_ChargeComplete)] = full ? 1 : 0;
    put_u32(r, at(rt::kR9Get_LevelAgeMs), 0xFFFFFFFF);
    return r;
}

Report counters_report(std::uint8_t usb_mode, std::uint32_t uptime_ms) {
    Report r{};
    r[0] = hid::report_id::kStatusCounters;
    r[at(rt::kR22Get_Format)] = rt::kR22Get_FormatValue;
    r[at(rt::kR22Get_UsbModeCode)] = usb_mode;
    r[at(rt::kR22Get_ControllerConnected)] = 1;
    r[at(rt::kR22Get_Schema)] = 1;  // full record
    r[at(rt::kR22Get_UsbFlags)] = 0x01 | 0x04;  // usb mounted, configuration ready
    put_u32(r, at(rt::kR22Get_UptimeMs), uptime_ms);
    put_u32(r, at(rt::kR22Get_LastReportAgeMs), 0xFFFFFFFF);
    return r;
}

Report switch_event_report(std::uint32_t sequence, std::uint8_t action, std::uint8_t reason, std::uint32_t t1,
                           std::uint32_t t2) {
    Report r{};
    r[0] = hid::report_id::kSwitchEvents;
    r[at(rt::kR46Get_Schema)] = rt::kR46Get_SchemaValue;
    r[at(rt::kR46Get_Action)] = action;
    r[at(rt::kR46Get_Reason)] = reason;
    put_u32(r, at(rt::kR46Get_Sequence), sequence);
    put_u32(r, at(rt::kR46Get_T1), t1);
    put_u32(r, at(rt::kR46Get_T2), t2);
    return r;
}

namespace {
// Single vibration gain (report 3) of a receiver without the four-channel bit: a format-1 set with
// a total within 100 x the gain scale (scale 2 with payload byte 40 bit 1) is kept, any other is ignored.
constexpr std::uint8_t kSingleGainReport = 3;
constexpr std::uint8_t kDefaultSingleGain = receiver_defaults::kSingleGain;

// Used for the first state and for each accepted write, so a write rebuilds the whole report and
// no byte of the earlier one survives.
Report single_gain_report(std::uint8_t total) {
    Report r{};
    r[0] = kSingleGainReport;
    r[byte_of(kSingleGainReport, true, "format")] = 1;
    r[byte_of(kSingleGainReport, true, "total")] = total;
    return r;
}

// The gains' save state (report 6) reads "nothing saved"; a save request is not modelled and fails.
constexpr std::uint8_t kGainSaveReport = 6;

Report gain_save_report() {
    Report r{};
    r[0] = kGainSaveReport;
    r[byte_of(kGainSaveReport, true, "format")] = 1;
    return r;
}
}  // namespace

Report overlay_report(bool supported) {
    Report r{};
    r[0] = kOverlayReport;
    r[at(rt::kR41Get_Supported)] = supported ? 1 : 0;
    return r;
}

// Maps each report id to a get and a set function. The functions receive the Firmware as an
// argument, and those for the reports modelled here keep no receiver state of their own, so one
// table can serve several receivers that hold different values. A null member makes SimDevice
// answer a stall for that direction.
SimReceiver::HandlerTable SimReceiver::default_handlers() {
    // Returns a copy of the stored bytes; at() throws for an id without an entry, but SimDevice
    // checks for the entry before it calls a get handler.
    auto stored = [](Firmware& fw, const Report& asked) { return fw.reports.at(asked[0]); };
    // Fails the write itself, unlike handlers that return no error and merely ignore a request; a
    // failed write is also left out of the sent log.
    auto read_only = [](Firmware&, const Report&) -> std::optional<hid::IoError> { return kStall; };
    HandlerTable t;
    t[hid::report_id::kIdentity] = {stored, read_only};
    // Answers the last 63 bytes written, unless a spoilt round was asked for.
    t[hid::report_id::kLoopback] = {stored, [](Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        Report echo = sent;
        // A countdown over writes: 1 spoils the next echo, 3 lets two pass and spoils the third.
        // It stops at 0, so exactly one round is spoilt per request, and only the echo changes,
        // not the logged write.
        if (fw.loopback_corrupt_in > 0 && --fw.loopback_corrupt_in == 0) echo[1 + 17] ^= 0x5A;
        fw.reports[sent[0]] = echo;
        return std::nullopt;
    }};
    t[hid::report_id::kRuntimeStatus] = {stored, [](Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        // Only this one byte of the write lands in the status report; level, charging and the
        // other status bytes keep their values.
        fw.reports[hid::report_id::kRuntimeStatus][at(rt::kR9Get_AdaptiveTrigger)] = sent[at(rt::kR9Set_AdaptiveTrigger)];
        return std::nullopt;
    }};
    t[hid::report_id::kStatusCounters] = {stored, read_only};
    t[kSingleGainReport] = {stored, [](Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        static const std::size_t format = byte_of(kSingleGainReport, false, "format"),
                                 total = byte_of(kSingleGainReport, false, "total");
        // Read from the identity report at each write, so a test that changes payload byte 40
        // through set_report changes the accepted range at once: totals up to 100 without the bit,
        // up to 200 with it.
        const int scale = (fw.reports.at(hid::report_id::kIdentity)[at(rt::kR1Get_QKCF_Ext40)] & 0x02) ? 2 : 1;
        // An ignored write still returns success, so a caller learns of it only by reading the
        // report back and finding the old total.
        if (sent[format] == 1 && sent[total] <= 100 * scale) fw.reports[kSingleGainReport] = single_gain_report(sent[total]);
        return std::nullopt;
    }};
    t[kGainSaveReport] = {stored, read_only};
    // Report 42 carries firmware-transfer frames on a set; a get answers the address.
    t[hid::report_id::kAddress] = {stored, [](Firmware&, const Report&) -> std::optional<hid::IoError> {
        return std::nullopt;
    }};
    t[hid::report_id::kSwitchEvents] = {stored, read_only};
    // Stick calibration and input status: natively only read; a test puts their bytes in place.
    t[kCalibrationReport] = {stored, nullptr};
    // Once the input status shows live input (schema 1, both flag bits), its device clock and frame
    // counter move on at every read, as with a controller in use.
    t[kInputStatusReport] = {[](Firmware& fw, const Report& asked) {
                                 // Works on the stored report by reference, so the advance carries
                                 // over from read to read, and the answer is taken after it: a
                                 // clock put in place as 100 is first read as 108, then as 116.
                                 Report& r = fw.reports.at(asked[0]);
                                 // Both flag bits must be set: flags 0x01 or 0x02 alone leave the
                                 // clock and the counter standing still.
                                 if (r[kInputSchemaByte] == 1 && (r[kInputFlagsByte] & 0x03) == 0x03) {
                                     put_u32(r, kInputClockByte, get_u32(r, kInputClockByte) + 8);
                                     put_u32(r, kInputFramesByte, get_u32(r, kInputFramesByte) + 1);
                                 }
                                 return r;
                             },
                             nullptr};
    add_switch_handlers(t);
    add_host_switch_handler(t);
    add_usb_mode_handler(t);
    for (auto id : kStoredSettingReports) t[id] = stored_setting_handler(id);
    add_automation_handlers(t);
    add_full_config_handlers(t);
    // Button mapping and dead zones: working values like stored settings, each with its save report.
    t[kMappingReport] = stored_setting_handler(kMappingReport);
    t[kDeadzoneReport] = stored_setting_handler(kDeadzoneReport);
    t[kMappingSaveReport] = save_request_handler(kMappingSaveReport);
    t[kDeadzoneSaveReport] = save_request_handler(kDeadzoneSaveReport);
    t[kFourGainsReport] = four_gains_handler();
    t[kOverlayReport] = {stored, [](Firmware&, const Report&) -> std::optional<hid::IoError> { return std::nullopt; }};
    return t;
}

// Everything the receiver and its opened devices share. It is held by shared_ptr, so a device that
// outlives the SimReceiver still has its state. The mutex m guards the members, while the plugged
// flags are atomic because devices also test them without the lock.
struct SimReceiver::State {
    struct Iface {
        hid::InterfaceInfo info;
        // Copies of an Iface point at the same Firmware, which is how an opened device and a
        // replugged receiver see the same stored bytes.
        std::shared_ptr<Firmware> firmware;  // null for a decoy
        // One flag per plugging, shared with the devices opened on it. Unplugging clears it, and a
        // replug makes a new flag, so old devices stay gone.
        std::shared_ptr<std::atomic<bool>> plugged;
    };

    State(common::Clock& c, HandlerTable h) : clock(c), handlers(std::move(h)) {}

    // A reference, not a copy: the clock has to outlive every device that may still run a delay
    // fault.
    common::Clock& clock;
    HandlerTable handlers;
    mutable std::mutex m;
    // One condition variable serves hang releases, unplugging and interface changes. Waiters with
    // different conditions share it, so notify_all is needed and each wait checks its own
    // predicate.
    std::condition_variable cv;
    std::vector<Iface> ifaces;
    std::vector<Fault> faults;
    // A generation number, not a flag: a hanging call waits for it to differ from the value it saw
    // on entry, so a release frees the calls hanging now and leaves later hangs in place.
    std::uint64_t hang_release = 0;
    int hanging = 0;
    // Keyed by operation and report id, summed over all interfaces.
    std::map<std::pair<int, int>, int> calls;
    std::map<std::string, int> opens;
    int paths = 0;
    int enumerations = 0;
    std::optional<std::uint64_t> changes;  // counted once watched
    bool change_wake = false;
    int change_waits = 0;   // waits begun
    int change_waiting = 0; // waits in progress

    // Call with m held. Before watching starts this does nothing, so interfaces added earlier are
    // not in the count.
    void count_change() {
        if (!changes) return;
        ++*changes;
        cv.notify_all();
    }

    // Numbers go up and are not reused, so a path names one plugging: the first interface is
    // /dev/hidraw-sim0, and replugging it as the second gives /dev/hidraw-sim1.
    std::string new_path() { return "/dev/hidraw-sim" + std::to_string(paths++); }

    // Call with m held and drop the pointer before unlocking: adding an interface can move the
    // vector's elements. Unplugged entries stay in the list but are not found here.
    Iface* find(const std::string& path) {
        for (auto& i : ifaces)
            if (i.info.path == path && i.plugged->load()) return &i;
        return nullptr;
    }

    // Takes the first fault that matches this call (under the lock).
    std::optional<Fault> take_fault(const std::string& path, SimOp op, std::uint8_t report) {
        // Order of injection decides: the earliest fault that fits the call is used, and a call
        // gets at most one.
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->op != SimOp::Any && it->op != op) continue;
            // An open carries no report id, so a fault tied to a report does not fit an open, not
            // even with SimOp::Any.
            if (it->report && (op == SimOp::Open || *it->report != report)) continue;
            if (it->path && *it->path != path) continue;
            // A matching fault that still has skips uses one up and lets the call through without
            // trying later faults. With skip 2 the first two matching calls pass and the third is
            // hit.
            if (it->skip > 0) {
                --it->skip;
                return std::nullopt;
            }
            // Copied first, because the erase below destroys the list entry.
            Fault f = *it;
            // A count of 1 removes the fault after this use. A fault injected with times 0 is not
            // counted down and keeps applying until clear_faults.
            if (it->times > 0 && --it->times == 0) faults.erase(it);
            return f;
        }
        return std::nullopt;
    }

    // Runs a fault's delay or hang; gives the error it makes the call fail with, if any.
    std::optional<hid::IoError> before_call(const std::string& path, SimOp op, std::uint8_t report,
                                            const std::shared_ptr<std::atomic<bool>>& plugged,
                                            std::optional<Fault>& fault) {
        {
            std::lock_guard lock(m);
            fault = take_fault(path, op, report);
        }
        // Sleeps outside the lock, so other devices and the test's own queries go on while this
        // call is late.
        if (fault && fault->kind == Fault::Kind::Delay) clock.sleep_for(fault->delay);
        if (fault && fault->kind == Fault::Kind::Hang) {
            std::unique_lock lock(m);
            auto generation = hang_release;
            ++hanging;
            // Wakes the other waiters on cv so that they check their predicates again now that
            // `hanging` has changed.
            cv.notify_all();
            // Unplugging ends the hang as well as a release does, so a call cannot stay stuck on a
            // receiver that is gone.
            cv.wait(lock, [&] { return hang_release != generation || !plugged->load(); });
            --hanging;
        }
        // Checked after the delay or hang, and before the fault's own error: a receiver pulled out
        // in the meantime answers Gone whatever the fault says.
        if (!plugged->load()) return kGone;
        if (fault && fault->kind == Fault::Kind::Error) return fault->error;
        return std::nullopt;
    }
};

namespace {

// An opened handle. It keeps its own copy of the Iface, so changes to the interface list don't
// touch it, while the shared firmware and plugged flag keep it up to date. After an unplug its
// report calls answer Gone, and a replug does not revive it.
class SimDevice final : public hid::Device {
public:
    SimDevice(std::shared_ptr<SimReceiver::State> s, SimReceiver::State::Iface iface)
        : s_(std::move(s)), iface_(std::move(iface)) {}

    common::Expected<std::size_t, hid::IoError> get_feature_report(std::span<std::uint8_t> buffer) override {
        // The report id travels in the buffer's first byte, as with the platform's feature report
        // calls; an empty buffer is treated as report 0.
        std::uint8_t id = buffer.empty() ? 0 : buffer[0];
        std::optional<Fault> fault;
        if (auto e = s_->before_call(iface_.info.path, SimOp::Get, id, iface_.plugged, fault)) return common::Unexpected(*e);
        std::lock_guard lock(s_->m);
        // Counted only once the faults and the plugged check have let the call through; calls that
        // end in Gone or an injected error are not in the count, while those that stall below are.
        s_->calls[{static_cast<int>(SimOp::Get), id}]++;
        auto h = s_->handlers.find(id);
        // A get needs firmware, a handler and an entry in `reports`, even if the handler computes
        // its answer. A report that a test has yet to put in place, such as the stick calibration,
        // stalls here.
        if (!iface_.firmware || h == s_->handlers.end() || !h->second.get ||
            !iface_.firmware->reports.count(id))
            return common::Unexpected(kStall);
        Report asked{};
        std::copy_n(buffer.begin(), std::min(buffer.size(), asked.size()), asked.begin());
        Report answer = h->second.get(*iface_.firmware, asked);
        // Changes only the answer's copy of the id; the handler has already run, so any step it
        // takes on a read has happened.
        if (fault && fault->kind == Fault::Kind::WrongId) answer[0] = static_cast<std::uint8_t>(id + 1);
        std::size_t n = std::min(buffer.size(), answer.size());
        // Only the first `length` bytes are copied and reported, so the rest of the caller's
        // buffer keeps what it held before the call.
        if (fault && fault->kind == Fault::Kind::Short) n = std::min(n, fault->length);
        std::copy_n(answer.begin(), n, buffer.begin());
        return n;
    }

    common::Expected<void, hid::IoError> send_feature_report(std::span<const std::uint8_t> buffer) override {
        std::uint8_t id = buffer.empty() ? 0 : buffer[0];
        std::optional<Fault> fault;
        if (auto e = s_->before_call(iface_.info.path, SimOp::Send, id, iface_.plugged, fault)) return common::Unexpected(*e);
        std::lock_guard lock(s_->m);
        s_->calls[{static_cast<int>(SimOp::Send), id}]++;
        auto h = s_->handlers.find(id);
        // A write must have the full report size; a shorter or longer buffer stalls before the
        // handler sees it.
        if (!iface_.firmware || h == s_->handlers.end() || !h->second.set || buffer.size() != hid::kReportSize)
            return common::Unexpected(kStall);
        Report sent{};
        std::copy(buffer.begin(), buffer.end(), sent.begin());
        if (auto e = h->second.set(*iface_.firmware, sent)) return common::Unexpected(*e);
        // Logged after the handler returned without an error, so requests that a handler silently
        // ignored are in the log, while stalled and failed ones are not.
        iface_.firmware->sent.push_back(sent);
        return {};
    }

    // No input reports are simulated: a plugged device answers zero bytes at once, without
    // waiting, and only an unplugged one gives an error. Faults and call counts don't apply here.
    common::Expected<std::size_t, hid::IoError> read_input_report(std::span<std::uint8_t>) override {
        if (!iface_.plugged->load()) return common::Unexpected(kGone);
        return std::size_t{0};
    }
    std::uint16_t vendor_id() const override { return iface_.info.vendor_id; }
    std::uint16_t product_id() const override { return iface_.info.product_id; }
    std::optional<std::string> product_string() const override { return iface_.info.product; }
    std::optional<std::string> serial_number() const override { return iface_.info.serial_number; }
    std::optional<hid::ContainerId> container_id() const override { return std::nullopt; }

private:
    std::shared_ptr<SimReceiver::State> s_;
    SimReceiver::State::Iface iface_;
};

}  // namespace

SimReceiver::SimReceiver(common::Clock& clock, HandlerTable handlers)
    : state_(std::make_shared<State>(clock, std::move(handlers))) {}

// Frees calls that are still hanging, so that their threads can finish; the State itself lives on
// until the last device lets go of it.
SimReceiver::~SimReceiver() { release_hangs(); }

// Plugs in a receiver with fresh firmware and returns its new path, the handle for the other
// methods. Each report filled here can be read at once; one left out stalls until set_report
// supplies it.
std::string SimReceiver::add_receiver(const ReceiverSpec& spec) {
    std::lock_guard lock(state_->m);
    // Counted before the interface is listed, but under the same lock, so a woken waiter cannot
    // look until both are done.
    state_->count_change();
    State::Iface i;
    i.info.path = state_->new_path();
    i.info.vendor_id = spec.vendor_id;
    i.info.product_id = spec.product_id;
    i.info.usage_page = spec.usage_page;
    i.info.usage = spec.usage;
    i.info.serial_number = spec.usb_serial;
    i.info.product = spec.product;
    i.firmware = std::make_shared<Firmware>();
    auto& r = i.firmware->reports;
    r[hid::report_id::kIdentity] = identity_report(spec.identity);
    r[hid::report_id::kLoopback] = Report{hid::report_id::kLoopback};
    r[hid::report_id::kRuntimeStatus] = runtime_status_report(5);
    r[kSingleGainReport] = single_gain_report(kDefaultSingleGain);
    r[kFourGainsReport] = four_gains_report();
    r[kGainSaveReport] = gain_save_report();
    r[hid::report_id::kStatusCounters] = counters_report();
    r[hid::report_id::kAddress] = address_report(spec.address);
    r[hid::report_id::kSwitchEvents] = switch_event_report(0, 0, 0, 0, 0);
    // Only the id byte matters. The entry has to exist because SimDevice stalls on a report
    // without one, even though the handler builds the answer elsewhere.
    r[kFullConfigReport] = Report{kFullConfigReport};  // answered from the model
    // Held by shared_ptr with a mutex of its own, so a test can keep the model and turn its knobs
    // while devices use it.
    i.firmware->full_config = std::make_shared<FullConfigModel>();
    i.firmware->full_config->block = default_full_config_block();
    for (auto id : kStoredSettingReports) r[id] = stored_setting_report(id);
    // Turbo and macro reports answer from the firmware's automation state.
    r[kAutomationStatusReport] = Report{kAutomationStatusReport};
    r[kAutomationPageReport] = Report{kAutomationPageReport};
    r[kHostWakeReport] = host_wake_report();
    r[kReceiverHotkeysReport] = receiver_hotkeys_report();
    r[kHostSwitchReport] = host_switch_report();
    r[kUsbModeReport] = usb_mode_report();
    r[kMappingReport] = mapping_report(kDefaultMapping);
    r[kMappingSaveReport] = save_request_report(kMappingSaveReport);
    r[kDeadzoneReport] = deadzone_report(kDefaultDeadzone);
    r[kDeadzoneSaveReport] = save_request_report(kDeadzoneSaveReport);
    r[kOverlayReport] = overlay_report();
    i.plugged = std::make_shared<std::atomic<bool>>(true);
    state_->ifaces.push_back(i);
    return i.info.path;
}

// Adds an interface that is listed and can be opened but has no firmware, so each get and send on
// it stalls. It lets a test check that a caller picks the right interface among others.
std::string SimReceiver::add_decoy(std::uint16_t vendor_id, std::uint16_t usage_page, std::uint16_t usage) {
    std::lock_guard lock(state_->m);
    state_->count_change();
    State::Iface i;
    i.info.path = state_->new_path();
    i.info.vendor_id = vendor_id;
    i.info.product_id = 0x1234;
    i.info.usage_page = usage_page;
    i.info.usage = usage;
    i.plugged = std::make_shared<std::atomic<bool>>(true);
    state_->ifaces.push_back(i);
    return i.info.path;
}

void SimReceiver::unplug(const std::string& path) {
    std::lock_guard lock(state_->m);
    state_->count_change();
    // The entry stays in the list with its flag cleared, so a test can still read its stored
    // reports and sent log by the old path.
    for (auto& i : state_->ifaces)
        if (i.info.path == path) i.plugged->store(false);
    // Needed even when interface changes are not watched: calls hanging on this path wait on cv
    // and must see the cleared flag.
    state_->cv.notify_all();
}

// Moves a receiver to a new path with the same firmware, so stored settings, the sent log and
// saves in progress carry over. Handles on the old path answer Gone. An unknown path gives an
// empty string.
std::string SimReceiver::replug(const std::string& path) {
    std::lock_guard lock(state_->m);
    state_->count_change();
    for (auto& i : state_->ifaces) {
        if (i.info.path != path) continue;
        i.plugged->store(false);
        // A copy is required here, because push_back below may move the elements that `i` refers
        // to.
        State::Iface again = i;
        again.info.path = state_->new_path();
        // A new flag, since sharing the old one would bring back the devices opened before the
        // replug.
        again.plugged = std::make_shared<std::atomic<bool>>(true);
        state_->ifaces.push_back(again);
        state_->cv.notify_all();
        return again.info.path;
    }
    return {};
}

// Reads the stored bytes directly: no handler runs, so a save in progress does not advance. An
// unknown path or a decoy gives an all-zero report, while an id without an entry makes at() throw.
Report SimReceiver::report(const std::string& path, std::uint8_t id) const {
    std::lock_guard lock(state_->m);
    for (auto& i : state_->ifaces)
        if (i.info.path == path && i.firmware) return i.firmware->reports.at(id);
    return Report{};
}

// Puts bytes in place without a handler, so neither ranges nor generations are checked. It also
// creates the entry that a get needs for a report not filled by add_receiver.
void SimReceiver::set_report(const std::string& path, std::uint8_t id, const Report& bytes) {
    std::lock_guard lock(state_->m);
    for (auto& i : state_->ifaces)
        if (i.info.path == path && i.firmware) i.firmware->reports[id] = bytes;
}

// Round 1 is the next loopback write; 0 or a negative number turns spoiling off.
void SimReceiver::corrupt_loopback(const std::string& path, int round) {
    std::lock_guard lock(state_->m);
    for (auto& i : state_->ifaces)
        if (i.info.path == path && i.firmware) i.firmware->loopback_corrupt_in = std::max(0, round);
}

std::vector<Report> SimReceiver::sent(const std::string& path) const {
    std::lock_guard lock(state_->m);
    for (auto& i : state_->ifaces)
        if (i.info.path == path && i.firmware) return i.firmware->sent;
    return {};
}

// Armed until a write to report `id` is accepted and takes it; a refused write leaves it in place.
// The code then shows up as the save's error.
void SimReceiver::fail_next_save(const std::string& path, std::uint8_t id, std::uint32_t code) {
    std::lock_guard lock(state_->m);
    for (auto& i : state_->ifaces)
        if (i.info.path == path && i.firmware) i.firmware->saves[id].next_fail = code;
}

// Returns the receiver's own model, or null for an unknown path or a decoy. The model is not
// guarded by the lock taken here but by its own mutex, so use that when touching it while devices
// are active.
std::shared_ptr<FullConfigModel> SimReceiver::full_config(const std::string& path) const {
    std::lock_guard lock(state_->m);
    for (auto& i : state_->ifaces)
        if (i.info.path == path && i.firmware) return i.firmware->full_config;
    return nullptr;
}

void SimReceiver::inject(Fault fault) {
    std::lock_guard lock(state_->m);
    state_->faults.push_back(std::move(fault));
}

void SimReceiver::clear_faults() {
    std::lock_guard lock(state_->m);
    state_->faults.clear();
}

// Affects only calls that hang at this moment; the faults stay in the list, so a repeated hang
// fault catches the next call again.
void SimReceiver::release_hangs() {
    std::lock_guard lock(state_->m);
    ++state_->hang_release;
    state_->cv.notify_all();
}

int SimReceiver::hanging() const {
    std::lock_guard lock(state_->m);
    return state_->hanging;
}

// Answers 0 for a pair that was not called, and looks it up with find so that asking doesn't add
// an entry.
int SimReceiver::calls(SimOp op, std::uint8_t report) const {
    std::lock_guard lock(state_->m);
    auto it = state_->calls.find({static_cast<int>(op), report});
    return it == state_->calls.end() ? 0 : it->second;
}

int SimReceiver::opens(const std::string& path) const {
    std::lock_guard lock(state_->m);
    auto it = state_->opens.find(path);
    return it == state_->opens.end() ? 0 : it->second;
}

// Starts the count at 0; a second call keeps the running count, so values already handed to a
// waiter remain comparable.
void SimReceiver::watch_interface_changes() {
    std::lock_guard lock(state_->m);
    if (!state_->changes) state_->changes = 0;
}

std::optional<std::uint64_t> SimReceiver::interface_changes() {
    std::lock_guard lock(state_->m);
    return state_->changes;
}

// Blocks until the count differs from `seen` or wake_change_wait is called, and returns true for
// both, so the caller has to read the count to tell them apart. Returns false at once if watching
// was not started. Passing the count last read closes the gap between reading and waiting: if it
// went from 3 to 4 in between, the wait ends immediately.
bool SimReceiver::wait_for_interface_change(std::uint64_t seen) {
    std::unique_lock lock(state_->m);
    if (!state_->changes) return false;
    ++state_->change_waits;
    ++state_->change_waiting;
    // Lets other waiters on cv see the new counts before this thread goes to sleep.
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return state_->change_wake || *state_->changes != seen; });
    // Used up by the waiter that returns, so one wake does not also end the next wait.
    state_->change_wake = false;
    --state_->change_waiting;
    state_->cv.notify_all();
    return true;
}

// The wake is remembered: if nobody waits yet, the next wait returns at once instead of missing
// it.
void SimReceiver::wake_change_wait() {
    std::lock_guard lock(state_->m);
    state_->change_wake = true;
    state_->cv.notify_all();
}

int SimReceiver::change_waits() const {
    std::lock_guard lock(state_->m);
    return state_->change_waits;
}

int SimReceiver::change_waiting() const {
    std::lock_guard lock(state_->m);
    return state_->change_waiting;
}

int SimReceiver::enumerations() const {
    std::lock_guard lock(state_->m);
    return state_->enumerations;
}

// Lists plugged interfaces, decoys included, in the order they were added. A vendor or product id
// of 0 matches any. Faults don't apply here, so enumeration itself does not fail.
common::Expected<std::vector<hid::InterfaceInfo>, hid::IoError> SimReceiver::enumerate(std::uint16_t vendor_id,
                                                                       std::uint16_t product_id) {
    std::lock_guard lock(state_->m);
    ++state_->enumerations;
    std::vector<hid::InterfaceInfo> out;
    for (auto& i : state_->ifaces) {
        if (!i.plugged->load()) continue;
        if (vendor_id && i.info.vendor_id != vendor_id) continue;
        if (product_id && i.info.product_id != product_id) continue;
        out.push_back(i.info);
    }
    return out;
}

// Opens in two locked steps with the faults run in between, since a delay or hang must not hold
// the lock. A path that is unknown or already unplugged at the start fails before it uses up a
// fault.
common::Expected<std::unique_ptr<hid::Device>, hid::IoError> SimReceiver::open(const std::string& path) {
    std::shared_ptr<std::atomic<bool>> plugged;
    {
        std::lock_guard lock(state_->m);
        auto* i = state_->find(path);
        if (!i) return common::Unexpected(hid::IoError{hid::FailureKind::Gone, "No such file or directory"});
        // Copies the shared flag, not the pointer `i`, which may go stale once the lock is
        // released.
        plugged = i->plugged;
    }
    std::optional<Fault> fault;
    if (auto e = state_->before_call(path, SimOp::Open, 0, plugged, fault)) return common::Unexpected(*e);
    std::lock_guard lock(state_->m);
    // Looked up again: during a delay or hang the receiver may have been unplugged, or the vector
    // may have grown and moved its elements.
    auto* i = state_->find(path);
    if (!i) return common::Unexpected(kGone);
    // Counts successful opens only; those ended by a fault or an unplug don't reach this line.
    state_->opens[path]++;
    return std::unique_ptr<hid::Device>(std::make_unique<SimDevice>(state_, *i));
}

// ---- Host wake and board LED (30), receiver hotkeys (34) ----

namespace {
// One stored switch record inside a report, by report bytes (payload offset + 1).
struct SwitchRecord {
    // Byte 0 holds the report id and cannot be a record field, which leaves 0 free to mean "no
    // such byte".
    std::size_t present_at;  // 0: always present
    std::size_t value_at, value_width, save_at, token_at, generation_at, error_at;
    std::uint8_t save_key;  // this record's entry in Firmware::saves
};
// Host wake and the board LED share report 30, so the LED needs a key of its own: 0x80 | 30 is
// 0x9E. With one key, a write to one record would cancel the other's save.
constexpr std::uint8_t kLedSaveKey = 0x80 | kHostWakeReport;

// A record's fields by name: "save", "token"... or, with a prefix, "ledSave", "ledToken"...
SwitchRecord switch_record(std::uint8_t id, const std::string& prefix, const std::string& value, std::uint8_t save_key) {
    auto name = [&](std::string n) {
        if (prefix.empty()) return n;
        // Raises the first letter only, so prefix "led" with "token" gives "ledToken"; names are
        // expected to start with a lower-case letter.
        n[0] = static_cast<char>(n[0] - 'a' + 'A');
        return prefix + n;
    };
    return {prefix.empty() ? 0 : byte_of(id, true, name("present")), byte_of(id, true, value), width_of(id, true, value),
            byte_of(id, true, name("save")), byte_of(id, true, name("token")), byte_of(id, true, name("generation")),
            byte_of(id, true, name("error")), save_key};
}
const SwitchRecord& host_wake_record() {
    static const SwitchRecord r = switch_record(kHostWakeReport, "", "enabled", kHostWakeReport);
    return r;
}
const SwitchRecord& board_led_record() {
    static const SwitchRecord r = switch_record(kHostWakeReport, "led", "ledEnabled", kLedSaveKey);
    return r;
}
const SwitchRecord& hotkeys_record() {
    static const SwitchRecord r = switch_record(kReceiverHotkeysReport, "", "mask", kReceiverHotkeysReport);
    return r;
}

// Like get_u32 but with the width taken from the table; widths above 4 don't fit the result.
std::uint32_t read_le(const Report& r, std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(r[at + i]) << (8 * i);
    return v;
}

void write_le(Report& r, std::size_t at, std::size_t width, std::uint32_t v) {
    for (std::size_t i = 0; i < width; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// This read sees "saving"; the next one sees the outcome.
void finish_switch_save(SimReceiver::Firmware& fw, Report& r, const SwitchRecord& rec) {
    // Does nothing unless a write began a save, so further reads keep showing the last outcome, 2
    // for saved or 3 for failed.
    auto& save = fw.saves[rec.save_key];
    if (!save.saving) return;
    save.saving = false;
    r[rec.save_at] = save.fail ? 3 : 2;
    write_le(r, rec.error_at, 4, save.fail.value_or(0));
    save.fail.reset();
}

// A write of one record: token echoed, and with the generation last read and an allowed value,
// the value stored, generation +1 and a save begun (taking the report's injected failure).
void write_switch(SimReceiver::Firmware& fw, Report& r, const SwitchRecord& rec, std::uint32_t value,
                  std::uint8_t token, std::uint32_t generation, bool allowed) {
    // A record marked absent ignores the write altogether, with no token echo, so the caller sees
    // an unchanged report and not a refusal.
    if (rec.present_at && r[rec.present_at] != 1) return;  // nothing there to change or echo
    auto& save = fw.saves[rec.save_key];
    r[rec.token_at] = token;
    // A new write drops the save still in progress, even if the write is then refused; the outcome
    // of the earlier save is not shown.
    save.saving = false;
    save.fail.reset();
    // The generation guards against writing over a state the caller has not read. With 4 stored, a
    // write carrying 4 is taken and makes it 5; a second write still carrying 4 is refused. A
    // refusal leaves the value, the generation and any armed failure alone.
    if (!allowed || generation != read_le(r, rec.generation_at, 4)) {
        r[rec.save_at] = 3;
        write_le(r, rec.error_at, 4, kSettingRefusedCode);
        return;
    }
    write_le(r, rec.value_at, rec.value_width, value);
    write_le(r, rec.generation_at, 4, generation + 1);
    r[rec.save_at] = 1;
    write_le(r, rec.error_at, 4, 0);
    // Failures are armed under the report id, so for the LED this is a different entry from
    // `save`, and either record of report 30 takes the failure, whichever is written first. For
    // the other records both names mean the same entry, so next_fail is copied before it is
    // cleared.
    auto& injected = fw.saves[r[0]];
    save.saving = true;
    save.fail = injected.next_fail;
    injected.next_fail.reset();
}
}  // namespace

// Without led_record the LED's present byte stays 0, and LED writes are then ignored as on a
// receiver that lacks the record.
Report host_wake_report(bool led_record) {
    Report r{};
    r[0] = kHostWakeReport;
    r[byte_of(kHostWakeReport, true, "schema")] = 1;
    r[host_wake_record().value_at] = 1;  // host wake on
    if (led_record) {
        r[board_led_record().present_at] = 1;
        r[board_led_record().value_at] = 1;  // board LED on
    }
    return r;
}

Report receiver_hotkeys_report(std::uint16_t mask, std::uint16_t supported) {
    Report r{};
    r[0] = kReceiverHotkeysReport;
    r[byte_of(kReceiverHotkeysReport, true, "schema")] = 1;
    write_le(r, hotkeys_record().value_at, hotkeys_record().value_width, mask);
    write_le(r, byte_of(kReceiverHotkeysReport, true, "supported"), width_of(kReceiverHotkeysReport, true, "supported"),
             supported);
    return r;
}

void add_switch_handlers(SimReceiver::HandlerTable& t) {
    t[kHostWakeReport] = {
        [](SimReceiver::Firmware& fw, const Report& asked) {
            Report& r = fw.reports.at(asked[0]);
            // Copied before the saves are finished, which is what makes this read show "saving"
            // and the next one the result.
            Report answer = r;
            finish_switch_save(fw, r, host_wake_record());
            finish_switch_save(fw, r, board_led_record());
            return answer;
        },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            static const std::size_t kind = byte_of(kHostWakeReport, false, "kind"),
                                     value = byte_of(kHostWakeReport, false, "enabled"),
                                     token = byte_of(kHostWakeReport, false, "token"),
                                     generation = byte_of(kHostWakeReport, false, "generation");
            // The kind byte picks the record, 1 for host wake and 2 for the board LED; both take
            // their new value from the same "enabled" byte, and any other kind changes nothing.
            if (sent[kind] != 1 && sent[kind] != 2) return std::nullopt;
            const auto& rec = sent[kind] == 1 ? host_wake_record() : board_led_record();
            write_switch(fw, fw.reports.at(sent[0]), rec, sent[value], sent[token], read_le(sent, generation, 4),
                         sent[value] <= 1);
            return std::nullopt;
        }};
    t[kReceiverHotkeysReport] = {
        [](SimReceiver::Firmware& fw, const Report& asked) {
            Report& r = fw.reports.at(asked[0]);
            Report answer = r;
            finish_switch_save(fw, r, hotkeys_record());
            return answer;
        },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            static const std::size_t schema = byte_of(kReceiverHotkeysReport, false, "schema"),
                                     mask_at = byte_of(kReceiverHotkeysReport, false, "mask"),
                                     token = byte_of(kReceiverHotkeysReport, false, "token"),
                                     generation = byte_of(kReceiverHotkeysReport, false, "generation"),
                                     supported = byte_of(kReceiverHotkeysReport, true, "supported");
            Report& r = fw.reports.at(sent[0]);
            const std::uint32_t mask = read_le(sent, mask_at, 2);
            // Each requested bit must be among the supported ones: with 0x0003 supported, mask
            // 0x0002 passes and 0x0006 is refused because of bit 2.
            const bool allowed = sent[schema] == 1 && (mask & ~read_le(r, supported, 2)) == 0;
            write_switch(fw, r, hotkeys_record(), mask, sent[token], read_le(sent, generation, 4), allowed);
            return std::nullopt;
        }};
}

// ---- Controller pairing and host switching ----

namespace {
constexpr std::uint8_t kHostFlagPc = 0x01, kHostFlagConsole = 0x02, kHostFlagPairing = 0x04, kHostFlagPaused = 0x08,
                       kHostFlagDual = 0x10, kHostFlagReady = 0x40;
constexpr std::uint8_t kHostCmdRunning = 2, kHostCmdDone = 3, kHostCmdRejected = 4;

// Flags and result once `action` (1-6) has run; the result numbers are the receiver's.
std::pair<std::uint8_t, std::uint8_t> host_switch_outcome(std::uint8_t flags, std::uint8_t action) {
    switch (action) {
        case 1: return {static_cast<std::uint8_t>(flags | kHostFlagPairing), 5};
        case 2: return {static_cast<std::uint8_t>(flags & ~kHostFlagPairing), 6};
        case 3: return {static_cast<std::uint8_t>((flags | kHostFlagPaused) & ~kHostFlagReady), 0};
        case 4: return {static_cast<std::uint8_t>((flags & ~kHostFlagPaused) | kHostFlagReady), 0};
        case 5: return {static_cast<std::uint8_t>(flags & ~(kHostFlagPc | kHostFlagDual)), 8};
        default: return {static_cast<std::uint8_t>(flags & kHostFlagReady), 9};
    }
}
}  // namespace

namespace {
// Report 44's fields, by name from the table.
struct HostSwitchLayout {
    std::size_t schema, flags, result, state, action, token, generation, error;   // get
    std::size_t set_schema, set_action, set_token, set_confirm, set_generation;  // set
};
const HostSwitchLayout& host_switch_layout() {
    static const HostSwitchLayout l = [] {
        auto g = [](std::string_view n) { return byte_of(kHostSwitchReport, true, n); };
        auto s = [](std::string_view n) { return byte_of(kHostSwitchReport, false, n); };
        return HostSwitchLayout{g("schema"), g("flags"), g("result"), g("cmdState"), g("lastAction"), g("lastToken"),
                                g("generation"), g("error"), s("schema"), s("action"), s("token"), s("confirm"),
                                s("generation")};
    }();
    return l;
}
constexpr std::uint8_t kHostSwitchSchema = 2;
}  // namespace

Report host_switch_report(std::uint8_t flags, std::uint32_t generation) {
    const auto& l = host_switch_layout();
    Report r{};
    r[0] = kHostSwitchReport;
    r[l.schema] = kHostSwitchSchema;
    r[l.flags] = flags;
    write_le(r, l.generation, 4, generation);
    return r;
}

void add_host_switch_handler(SimReceiver::HandlerTable& t) {
    t[kHostSwitchReport] = {
        [](SimReceiver::Firmware& fw, const Report& asked) {
            const auto& l = host_switch_layout();
            Report& r = fw.reports.at(asked[0]);
            Report answer = r;
            // A running command finishes by the next read.
            if (r[l.state] == kHostCmdRunning) {
                auto [flags, result] = host_switch_outcome(r[l.flags], r[l.action]);
                r[l.flags] = flags;
                r[l.result] = result;
                r[l.state] = kHostCmdDone;
            }
            return answer;
        },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            const auto& l = host_switch_layout();
            Report& r = fw.reports.at(sent[0]);
            const std::uint8_t action = sent[l.set_action];
            // A request with a wrong schema, an unknown action or an old generation is dropped
            // without an echo or an error; the caller can tell only because its token does not
            // come back.
            if (sent[l.set_schema] != kHostSwitchSchema || action < 1 || action > 6 ||
                read_le(sent, l.set_generation, 4) != read_le(r, l.generation, 4))
                return std::nullopt;
            // Actions 5 and 6 need the confirm value; without it the command is shown as rejected
            // and the flags stay as they are.
            const bool refused = action >= 5 && sent[l.set_confirm] != kSimHostConfirm;
            r[l.state] = refused ? kHostCmdRejected : kHostCmdRunning;
            r[l.action] = action;
            r[l.token] = sent[l.set_token];
            // Moves on for a rejected command too, so the caller has to read the report again
            // before its next attempt.
            write_le(r, l.generation, 4, read_le(r, l.generation, 4) + 1);
            write_le(r, l.error, 4, refused ? kSettingRefusedCode : 0);
            return std::nullopt;
        }};
}

// ---- USB output mode ----

Report usb_mode_report(std::uint8_t mode) {
    Report r{};
    r[0] = kUsbModeReport;
    r[byte_of(kUsbModeReport, true, "schema")] = 1;
    r[byte_of(kUsbModeReport, true, "mode")] = mode;
    r[byte_of(kUsbModeReport, true, "pending")] = kNoPendingMode;
    r[byte_of(kUsbModeReport, true, "byte3")] = 15;
    return r;
}

void add_usb_mode_handler(SimReceiver::HandlerTable& t) {
    t[kUsbModeReport] = {
        [](SimReceiver::Firmware& fw, const Report& asked) { return fw.reports.at(asked[0]); },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            static const std::size_t schema = byte_of(kUsbModeReport, false, "schema"),
                                     target = byte_of(kUsbModeReport, false, "target"),
                                     token = byte_of(kUsbModeReport, false, "token"),
                                     pending = byte_of(kUsbModeReport, true, "pending"),
                                     echo = byte_of(kUsbModeReport, true, "token");
            // Targets 0 to 3 are taken; anything else is ignored and the token is not echoed.
            if (sent[schema] != 1 || sent[target] > 3) return std::nullopt;
            Report& r = fw.reports.at(sent[0]);
            // Only the pending mode changes. The current mode byte stays as it is, and a read does
            // not move it on either.
            r[pending] = sent[target];
            r[echo] = sent[token];
            return std::nullopt;
        }};
}

// ---- Receiver-stored settings ----

namespace {

// One field of a report as the JSON table describes it, with its place, width and allowed values.
// An array field is one Field with a count, so checks and copies cover all its elements.
struct Field {
    std::string name;
    std::size_t at = 0;  // report byte (payload offset + 1)
    int width = 1;
    std::size_t count = 1;  // repeated at consecutive offsets
    bool is_signed = false;
    // Limits are optional, and a missing one is not checked; long long holds both signed fields
    // and the full u32 range.
    std::optional<long long> eq, min, max, step;
    std::vector<long long> one_of;

    bool allows(long long v) const {
        if (eq && v != *eq) return false;
        if (min && v < *min) return false;
        if (max && v > *max) return false;
        // Steps are counted from min, or from 0 without one: with min 10 and step 5, 20 is allowed
        // and 22 is not.
        if (step && *step > 0 && (v - min.value_or(0)) % *step != 0) return false;
        return one_of.empty() || std::find(one_of.begin(), one_of.end(), v) != one_of.end();
    }
    // One element out of range is enough to fail the whole field.
    bool allows_in(const Report& r) const {
        for (std::size_t i = 0; i < count; ++i)
            if (!allows(read(r, i))) return false;
        return true;
    }
    long long read(const Report& r, std::size_t i = 0) const {
        const std::size_t from = at + i * static_cast<std::size_t>(width);
        std::uint64_t v = 0;
        for (int k = 0; k < width; ++k) v |= std::uint64_t{r[from + k]} << (8 * k);
        // Extends the sign by hand: a 16-bit 0xFF38 has its top bit set, so the bits above it are
        // filled with ones and the result is -200. The width check keeps the shift below 64.
        if (is_signed && width < 8 && (v >> (8 * width - 1)) & 1) v |= ~std::uint64_t{0} << (8 * width);
        return static_cast<long long>(v);
    }
    void write(Report& r, long long v, std::size_t i = 0) const {
        const std::size_t from = at + i * static_cast<std::size_t>(width);
        // Keeps the low `width` bytes without a range check; -200 in two bytes is stored as 38 FF.
        // Callers that take outside values test them with allows_in first.
        for (int k = 0; k < width; ++k) r[from + k] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * k));
    }
    void fill(Report& r, long long v) const {
        for (std::size_t i = 0; i < count; ++i) write(r, v, i);
    }
    // This field's values from `from` into `to` of report `r`.
    void copy_to(const Report& from, const Field& to, Report& r) const {
        // Bounded by the shorter of the two fields, and each element is written in the target's
        // own width.
        for (std::size_t i = 0; i < count && i < to.count; ++i) to.write(r, read(from, i), i);
    }
};

// The fields of one report for both directions. Get and set layouts may place the same field at
// different bytes, so values are matched by name and not copied by position.
struct SettingLayout {
    std::vector<Field> get, set;
    const Field* get_field(std::string_view name) const {
        for (auto& f : get)
            if (f.name == name) return &f;
        return nullptr;
    }
    const Field* set_field(std::string_view name) const {
        for (auto& f : set)
            if (f.name == name) return &f;
        return nullptr;
    }
    // Schema, token and generation steer a write and are handled on their own; the rest is data to
    // be copied.
    static bool is_value(const std::string& name) {
        return name != "schema" && name != "token" && name != "generation";
    }
};

std::vector<Field> read_fields(const nlohmann::json& layout) {
    static const std::map<std::string, std::pair<int, bool>> widths{
        {"u8", {1, false}}, {"u16", {2, false}}, {"u32", {4, false}}, {"i16", {2, true}}, {"i32", {4, true}}};
    std::vector<Field> out;
    for (const auto& f : layout.at("fields")) {
        const auto type = f.at("type").get<std::string>();
        // A "bytes" field is handled as u8 elements, with its length as the count; other types may
        // give a count and default to 1.
        auto w = widths.find(type == "bytes" ? "u8" : type);
        // Stops on a type it does not know, because guessing a width would place reads and writes
        // wrongly without a sign.
        if (w == widths.end()) throw std::runtime_error("stored setting field of unknown type");
        Field field;
        field.name = f.at("name").get<std::string>();
        // Table offsets count from the payload, after the id byte, so offset 0 is report byte 1.
        field.at = f.at("offset").get<std::size_t>() + 1;
        field.width = w->second.first;
        field.is_signed = w->second.second;
        field.count = type == "bytes" ? f.at("length").get<std::size_t>() : f.value("count", std::size_t{1});
        auto opt = [&](const char* key) -> std::optional<long long> {
            return f.contains(key) ? std::optional<long long>(f.at(key).get<long long>()) : std::nullopt;
        };
        field.eq = opt("eq");
        field.min = opt("min");
        field.max = opt("max");
        field.step = opt("step");
        if (f.contains("oneOf")) field.one_of = f.at("oneOf").get<std::vector<long long>>();
        out.push_back(std::move(field));
    }
    return out;
}

// Read once from the pages' table; only plain (unversioned) layouts can be modelled.
const SettingLayout& setting_layout(std::uint8_t id) {
    // A function-local static, built by the first caller and unchanged after that, so handlers may
    // keep pointers to layouts and fields. A missing or malformed table makes that first call
    // throw, as does asking for a report that is not added below.
    static const std::map<std::uint8_t, SettingLayout> layouts = [] {
        std::ifstream in(hid::report_table::kJsonFixturePath);
        auto table = nlohmann::json::parse(in);
        std::map<std::uint8_t, SettingLayout> out;
        auto add = [&](std::uint8_t id) {
            const auto& r = table.at("reports").at(std::to_string(id));
            out[id] = SettingLayout{read_fields(r.at("get")), read_fields(r.at("set"))};
        };
        // Reports with several forms: the format-1 form.
        auto add_format1 = [&](std::uint8_t id) {
            const auto& r = table.at("reports").at(std::to_string(id));
            out[id] = SettingLayout{read_fields(r.at("get").at("variants").at("1")), read_fields(r.at("set").at("variants").at("1"))};
        };
        add_format1(kGainSaveReport);
        for (auto id : kStoredSettingReports) add(id);
        for (auto id : {kMappingReport, kMappingSaveReport, kDeadzoneReport, kDeadzoneSaveReport, kUsbModeReport,
                        kHostWakeReport, kReceiverHotkeysReport, kHostSwitchReport, kAutomationStatusReport,
                        kAutomationPageReport, kSingleGainReport})
            add(id);
        // The four gains, in their 16-bit form (format 2) only.
        const auto& gains = table.at("reports").at(std::to_string(kFourGainsReport));
        out[kFourGainsReport] = SettingLayout{read_fields(gains.at("get").at("variants").at("2")),
                                              read_fields(gains.at("set").at("variants").at("2"))};
        return out;
    }();
    return layouts.at(id);
}

// Skips a field that the report does not have, so the save steps below also work for reports
// without a save or error field.
void set_if(const SettingLayout& l, Report& r, std::string_view name, long long v) {
    if (auto* f = l.get_field(name)) f->write(r, v);
}

const Field& named_field(std::uint8_t id, bool get, std::string_view name) {
    const auto& l = setting_layout(id);
    const Field* f = get ? l.get_field(name) : l.set_field(name);
    // A mistyped or renamed field fails loudly here with its name and report, where a default
    // offset would corrupt byte 0.
    if (!f) throw std::runtime_error("report table: no field " + std::string(name) + " in report " + std::to_string(id));
    return *f;
}

// The steps every save shares: a refused write shows state 3; an accepted one shows "saving",
// taking the injected failure; the next read ends it "done" (or 3 with that error). Answers
// whether this read finished a save that succeeded.
void refuse_write(const SettingLayout& l, Report& r) {
    set_if(l, r, "save", 3);
    set_if(l, r, "error", kSettingRefusedCode);
}
void begin_save(const SettingLayout& l, Report& r, SimReceiver::StoredSave& save) {
    set_if(l, r, "save", 1);
    set_if(l, r, "error", 0);
    save.saving = true;
    // Copies the armed failure but leaves next_fail set, so each caller has to clear it after
    // this, or the next save would fail as well.
    save.fail = save.next_fail;
}
bool finish_save(const SettingLayout& l, Report& r, SimReceiver::StoredSave& save) {
    // False covers both "no save was running" and "the save failed", so a caller that acts on true
    // does so once per successful save.
    if (!save.saving) return false;
    save.saving = false;
    set_if(l, r, "save", save.fail ? 3 : 2);
    set_if(l, r, "error", save.fail.value_or(0));
    const bool saved = !save.fail;
    save.fail.reset();
    return saved;
}

}  // namespace

std::size_t byte_of(std::uint8_t id, bool get, std::string_view name) { return named_field(id, get, name).at; }
std::size_t width_of(std::uint8_t id, bool get, std::string_view name) {
    const Field& f = named_field(id, get, name);
    // The whole size in bytes: a u16 field gives 2, a "bytes" field of length 12 gives 12.
    return static_cast<std::size_t>(f.width) * f.count;
}

Report four_gains_report() {
    const auto& l = setting_layout(kFourGainsReport);
    // The effective gains of the default block: HD and trigger take their high bytes from 996, 997.
    const auto& b = receiver_defaults::kFullBlock;
    constexpr std::size_t hd_high = 996, trigger_high = 997;
    Report r{};
    r[0] = kFourGainsReport;
    l.get_field("format")->write(r, 2);
    l.get_field("total")->write(r, b[0]);
    l.get_field("ordinary")->write(r, b[1]);
    // The block stores this gain in two separate bytes: a low byte of 44 with a high byte of 1
    // makes 44 + 256 = 300, which is why the report needs its 16-bit form.
    l.get_field("hd")->write(r, b[2] + 256 * b[hd_high]);
    l.get_field("trigger")->write(r, b[3] + 256 * b[trigger_high]);
    return r;
}

SimReceiver::Handler four_gains_handler() {
    const SettingLayout* l = &setting_layout(kFourGainsReport);
    SimReceiver::Handler h;
    h.get = [](SimReceiver::Firmware& fw, const Report& asked) { return fw.reports.at(asked[0]); };
    h.set = [l](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        if (l->set_field("format")->read(sent) != 2) return std::nullopt;
        // All fields are checked before any is stored, so a request with one bad gain leaves all
        // four as they were. It returns without an error, and only a read shows that nothing
        // changed.
        for (const auto& f : l->set)
            if (!f.allows_in(sent)) return std::nullopt;
        Report& stored = fw.reports.at(sent[0]);
        // Relies on the get layout having a field for each name in the set layout; the lookup is
        // not checked for null.
        for (const auto& f : l->set) f.copy_to(sent, *l->get_field(f.name), stored);
        return std::nullopt;
    };
    return h;
}

Report stored_setting_report(std::uint8_t id) {
    const auto& l = setting_layout(id);
    Report r{};
    r[0] = id;
    for (const auto& f : l.get) {
        if (f.eq) f.fill(r, *f.eq);
        else if (SettingLayout::is_value(f.name) && l.set_field(f.name) && f.min) f.fill(r, *f.min);
    }
    return r;
}

// Serves any report whose layout follows the token, generation and save pattern. Say generation 7
// is stored: a valid write carrying 7 stores the values, makes the generation 8 and shows save 1;
// the first read answers 1 and the second 2, or 3 if a failure was armed.
SimReceiver::Handler stored_setting_handler(std::uint8_t id) {
    const SettingLayout* l = &setting_layout(id);
    SimReceiver::Handler h;
    h.get = [l](SimReceiver::Firmware& fw, const Report& asked) {
        Report& stored = fw.reports.at(asked[0]);
        Report answer = stored;
        finish_save(*l, stored, fw.saves[asked[0]]);
        return answer;
    };
    h.set = [l](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        Report& stored = fw.reports.at(sent[0]);
        auto& save = fw.saves[sent[0]];
        bool accepted = true;
        // Goes through all fields before changing a value, so a refused write leaves the settings
        // whole. The token is exempt, since any value may be echoed, and the generation is
        // compared with the stored one instead of a range.
        for (const auto& f : l->set) {
            if (f.name == "token") continue;
            const Field* got = l->get_field(f.name);
            if (f.name == "generation") accepted = accepted && got && f.read(sent) == got->read(stored);
            else accepted = accepted && f.allows_in(sent);
        }
        // Echoed before the verdict, so a caller can match a refusal to its own request too.
        if (const Field* token = l->set_field("token")) set_if(*l, stored, "token", token->read(sent));
        save.saving = false;
        save.fail.reset();
        // A refusal is told through the save and error fields, not as a failed call, and an armed
        // failure stays armed for the next accepted write.
        if (!accepted) {
            refuse_write(*l, stored);
            return std::nullopt;
        }
        for (const auto& f : l->set)
            if (SettingLayout::is_value(f.name))
                if (auto* got = l->get_field(f.name)) f.copy_to(sent, *got, stored);
        // Wraps in 32 bits, so 0xFFFFFFFF is followed by 0.
        if (auto* g = l->get_field("generation")) g->write(stored, static_cast<std::uint32_t>(g->read(stored) + 1));
        if (l->get_field("save")) begin_save(*l, stored, save);
        // Cleared here and not only in begin_save's branch, so a report without a save field also
        // uses up an armed failure.
        save.next_fail.reset();
        return std::nullopt;
    };
    return h;
}

// ---- Save reports of the working values ----
// The request's values land in the fields named "requested" + name (or "requested" for one value
// field) and, once saved, in the "saved" ones.
namespace {
std::string capitalized(std::string name) {
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}
// Ties one request field to the two places it ends up in. The pointers refer into the static
// layouts, so the pairs may be kept as long as the handlers need them.
struct SavePair {
    const Field* sent;
    const Field* requested;
    const Field* saved;
};
std::vector<SavePair> save_pairs(const SettingLayout& l) {
    std::vector<SavePair> out;
    std::size_t values = 0;
    for (const auto& f : l.set) values += f.name != "schema" && f.name != "command" && f.name != "token";
    for (const auto& f : l.set) {
        if (f.name == "schema" || f.name == "command" || f.name == "token") continue;
        // With several value fields each gets its own suffix, for example "left" would go to
        // "requestedLeft" and "savedLeft"; a lone one uses the bare names.
        const std::string suffix = values == 1 ? "" : capitalized(f.name);
        out.push_back({&f, l.get_field("requested" + suffix), l.get_field("saved" + suffix)});
        // Fails while the handler table is built, so the handlers can use both pointers without
        // checking them.
        if (!out.back().requested || !out.back().saved) throw std::runtime_error("save report without its value fields");
    }
    return out;
}
}  // namespace

Report save_request_report(std::uint8_t id) {
    Report r{};
    r[0] = id;
    // Starts with only the schema filled: the requested, saved and savedValid bytes are zero until
    // a save has run.
    for (const auto& f : setting_layout(id).get)
        if (f.name == "schema" && f.eq) f.write(r, *f.eq);
    return r;
}

// Models a request to save values, where a write only records what was asked. The saved fields
// change when a read finishes the save with success; after a failure they keep the earlier values
// while the requested ones show the failed attempt.
SimReceiver::Handler save_request_handler(std::uint8_t id) {
    const SettingLayout* l = &setting_layout(id);
    auto pairs = std::make_shared<const std::vector<SavePair>>(save_pairs(*l));
    SimReceiver::Handler h;
    h.get = [l, pairs](SimReceiver::Firmware& fw, const Report& asked) {
        Report& r = fw.reports.at(asked[0]);
        Report answer = r;
        if (finish_save(*l, r, fw.saves[asked[0]])) {
            set_if(*l, r, "savedValid", 1);
            for (const auto& p : *pairs) p.requested->copy_to(r, *p.saved, r);
        }
        return answer;
    };
    h.set = [l, pairs](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        Report& r = fw.reports.at(sent[0]);
        auto& save = fw.saves[sent[0]];
        set_if(*l, r, "token", l->set_field("token")->read(sent));
        save.saving = false;
        save.fail.reset();
        bool accepted = true;
        for (const auto& f : l->set)
            if (f.name != "token") accepted = accepted && f.allows_in(sent);
        if (!accepted) {
            refuse_write(*l, r);
            return std::nullopt;
        }
        for (const auto& p : *pairs) p.sent->copy_to(sent, *p.requested, r);
        begin_save(*l, r, save);
        save.next_fail.reset();
        return std::nullopt;
    };
    return h;
}

Report mapping_report(const std::array<std::uint8_t, kMappingSources>& targets, std::uint32_t generation) {
    const auto& l = setting_layout(kMappingReport);
    Report r = stored_setting_report(kMappingReport);
    // Writes element by element into the one repeated "targets" field; the table has to give it at
    // least as many elements as there are sources.
    for (std::size_t i = 0; i < targets.size(); ++i) l.get_field("targets")->write(r, targets[i], i);
    l.get_field("generation")->write(r, generation);
    return r;
}

Report deadzone_report(const std::array<std::uint8_t, 5>& profile, std::uint32_t generation) {
    const auto& l = setting_layout(kDeadzoneReport);
    Report r = stored_setting_report(kDeadzoneReport);
    std::size_t i = 0;
    for (const auto& f : l.get)
        if (SettingLayout::is_value(f.name) && i < profile.size()) f.write(r, profile[i++]);
    l.get_field("generation")->write(r, generation);
    return r;
}

// ---- Turbo and macros ----
std::uint32_t automation_crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

namespace {
std::uint32_t le32(const Report& r, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(r[at + i]) << (8 * i);
    return v;
}

// A receiver that never saved a block holds the automation part of the default full block.
SimReceiver::Firmware::Automation& automation_of(SimReceiver::Firmware& fw) {
    auto& a = fw.automation;
    if (a.block.empty()) {
        static_assert(receiver_defaults::kAutomationLength == kAutomationBlockSize);
        const auto* from = receiver_defaults::kFullBlock.data() + receiver_defaults::kAutomationOffset;
        a.block.assign(from, from + kAutomationBlockSize);
        a.crc = automation_crc32(a.block.data(), a.block.size());
    }
    return a;
}

// Reports 27 and 28's fields, by name from the table.
struct AutomationLayout {
    std::size_t schema, state, token, generation, session, crc, saved_crc, capacity, running, saved, saving;  // 27 get
    std::size_t command, set_token, set_generation, set_session, set_crc;                                  // 27 set
    std::size_t direction, page_session, offset, length, data, data_length;                                // 28
};
const AutomationLayout& automation_layout() {
    static const AutomationLayout l = [] {
        auto g = [](std::string_view n) { return byte_of(kAutomationStatusReport, true, n); };
        auto s = [](std::string_view n) { return byte_of(kAutomationStatusReport, false, n); };
        // Page offsets come from the set layout, and the get handler uses them too, because its
        // answer begins with the header of the last page select.
        auto p = [](std::string_view n) { return byte_of(kAutomationPageReport, false, n); };
        return AutomationLayout{g("schema"), g("state"), g("token"), g("generation"), g("session"), g("crc"),
                                g("savedCrc"), g("capacity"), g("runningMask"), g("saved"), g("saving"), s("command"),
                                s("token"), s("generation"), s("session"), s("crc"), p("direction"), p("session"),
                                p("offset"), p("pageLength"), p("data"), width_of(kAutomationPageReport, false, "data")};
    }();
    return l;
}

// Builds the whole report from the model each time, so the stored copy of this report is only a
// mirror and editing it with set_report has no effect on the next read.
Report automation_status(SimReceiver::Firmware::Automation& a) {
    const auto& l = automation_layout();
    Report r{};
    r[0] = kAutomationStatusReport;
    r[l.schema] = 1;
    r[l.state] = a.state;
    r[l.token] = a.token;
    put_u32(r, l.generation, a.generation);
    put_u32(r, l.session, a.session);
    put_u32(r, l.crc, a.crc);
    put_u32(r, l.saved_crc, a.saved_crc);
    r[l.capacity] = kAutomationBlockSize & 0xFF;
    r[l.capacity + 1] = kAutomationBlockSize >> 8;
    r[l.running] = a.running;
    r[l.saved] = a.saved;
    r[l.saving] = a.saving ? 1 : 0;
    return r;
}
}  // namespace

void add_automation_handlers(SimReceiver::HandlerTable& t) {
    t[kAutomationStatusReport] = {
        [](SimReceiver::Firmware& fw, const Report&) {
            auto& a = automation_of(fw);
            Report answer = automation_status(a);
            if (a.saving) {  // this read saw "saving"; the next one sees the outcome
                a.saving = false;
                a.state = 4;
                a.saved = 1;
                a.saved_crc = a.crc;
            }
            fw.reports[kAutomationStatusReport] = automation_status(a);  // what a test reads back
            return answer;
        },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            const auto& l = automation_layout();
            auto& a = automation_of(fw);
            const std::uint8_t command = sent[l.command];
            const std::uint32_t generation = le32(sent, l.set_generation), session = le32(sent, l.set_session),
                                crc = le32(sent, l.set_crc);
            // Echoed for any command, even one that then does nothing, so an echoed token shows
            // only that the write arrived.
            a.token = sent[l.set_token];
            // Command 1 opens an upload into a zeroed buffer and binds it to a session; pages not
            // sent afterwards stay zero, and the CRC at commit tells whether the whole is what the
            // caller meant.
            if (command == 1) {
                a.upload.assign(kAutomationBlockSize, 0);
                a.upload_session = session;
            } else if (command == 2) {
                // A commit needs an open upload of the same session, the current generation and a
                // CRC that matches the bytes received. Otherwise the live block, its CRC and the
                // generation stay as they are.
                const bool ok = !a.upload.empty() && session == a.upload_session && generation == a.generation &&
                                automation_crc32(a.upload.data(), a.upload.size()) == crc;
                if (ok) {
                    a.block = a.upload;
                    a.crc = crc;
                    a.generation += 1;
                    a.session = session;
                    a.state = 0;
                }
                // Dropped after a refused commit as well, so the caller has to begin again and
                // send all pages.
                a.upload.clear();
            } else if (command == 3 && generation == a.generation && crc == a.crc) {
                a.state = 1;
                a.saving = true;
            } else if (command == 4) {
                a.running = 0;
            } else if (command == 5) {
                a.upload.clear();
            }
            fw.reports[kAutomationStatusReport] = automation_status(a);
            return std::nullopt;
        }};
    t[kAutomationPageReport] = {
        [](SimReceiver::Firmware& fw, const Report&) {
            const auto& l = automation_layout();
            auto& a = automation_of(fw);
            Report r = a.select;
            r[0] = kAutomationPageReport;
            // Two bytes, low one first: 0x2C and 0x01 give offset 300.
            const std::size_t offset = r[l.offset] | (r[l.offset + 1] << 8), length = r[l.length];
            // Stops at the requested length, the end of the block or the end of the report,
            // whichever comes first. Data comes from the live block, so pages of an unfinished
            // upload cannot be read back. Before any select the length is 0 and no data follows.
            for (std::size_t i = 0; i < length && offset + i < a.block.size() && l.data + i < r.size(); ++i)
                r[l.data + i] = a.block[offset + i];
            return r;
        },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            const auto& l = automation_layout();
            auto& a = automation_of(fw);
            const std::size_t offset = sent[l.offset] | (sent[l.offset + 1] << 8), length = sent[l.length];
            // Keeps the request's header for the next get and clears the bytes after it, so data
            // sent along with a select does not leak into the answer.
            if (sent[l.direction] == 2) {  // a page select: the header without data
                a.select = Report{};
                std::copy_n(sent.begin(), l.data, a.select.begin());
                return std::nullopt;
            }
            // A page is stored only while its session's upload is open and only if it fits both
            // the report and the block; otherwise it is dropped without an error, and the gap
            // shows up as a CRC mismatch at commit.
            if (sent[l.direction] != 1 || a.upload.empty() || le32(sent, l.page_session) != a.upload_session ||
                length > l.data_length || offset + length > kAutomationBlockSize)
                return std::nullopt;
            std::copy_n(sent.begin() + static_cast<std::ptrdiff_t>(l.data), length,
                        a.upload.begin() + static_cast<std::ptrdiff_t>(offset));
            return std::nullopt;
        }};
}

// ---- Full configuration block (report 25) ----

std::vector<std::uint8_t> default_full_config_block() {
    const auto& b = receiver_defaults::kFullBlock;
    return {b.begin(), b.end()};
}

namespace {
constexpr std::size_t kFullPageBytes = rt::kFullBlockPageBytes;
constexpr std::size_t kFullDataAt = 1 + rt::kR25Get_2_Data;  // report byte of the page data
// A block of this size is answered in the short form, any other size in the long one; the model
// has no separate switch for it.
constexpr std::size_t kShortBlockSize = rt::kFullBlockSizes[0];
static_assert(rt::kR25Set_Data == rt::kR25Get_2_Data && rt::kR25Get_2_DataSize == kFullPageBytes);

std::uint32_t full_u32(const Report& r, std::size_t at) {
    return static_cast<std::uint32_t>(r[at]) | static_cast<std::uint32_t>(r[at + 1]) << 8 |
           static_cast<std::uint32_t>(r[at + 2]) << 16 | static_cast<std::uint32_t>(r[at + 3]) << 24;
}
// Rounds up, so kFullPageBytes bytes take one page and a single byte more takes two.
std::size_t full_pages(std::size_t size) { return (size + kFullPageBytes - 1) / kFullPageBytes; }

// Both forms share the header offsets; only the size field is one byte in the short form.
static_assert(rt::kR25Get_1_State == rt::kR25Get_2_State && rt::kR25Get_1_Page == rt::kR25Get_2_Page &&
              rt::kR25Get_1_Revision == rt::kR25Get_2_Revision && rt::kR25Get_1_Data == rt::kR25Get_2_Data);
constexpr std::size_t kGet = 1, kSet = 1;  // report byte of payload offset 0

Report full_config_get(FullConfigModel& md) {
    // When reached through a SimDevice the State's lock is already held, so the order is State
    // first, then model; code that holds md.m must not call into the SimReceiver.
    std::lock_guard lock(md.m);
    // Runs before the answer is built, so changes it makes to the model show in this very read.
    // Both locks are held at this point, so the hook must not call the SimReceiver or a device.
    if (md.on_get) md.on_get();
    // A delayed page select: with lag 2 the next two reads still show the old page and the third
    // shows the new one.
    if (md.lag_left > 0) --md.lag_left;
    else md.page = md.pending_page;
    // Counted down before the answer is built, so with processing_reads 3 two reads show state 1
    // and the third already shows 2.
    if (md.state == 1 && md.processing_left > 0 && --md.processing_left == 0) md.state = 2;
    Report r{};
    const std::size_t size = md.block.size();
    const bool short_block = size == kShortBlockSize;
    r[0] = kFullConfigReport;
    r[kGet + rt::kR25Get_2_Format] = short_block ? rt::kR25Get_1_Variant : rt::kR25Get_2_Variant;
    r[kGet + rt::kR25Get_2_State] = md.state;
    r[kGet + rt::kR25Get_2_Mode] = md.mode;
    r[kGet + rt::kR25Get_2_Owner] = md.owner;
    r[kGet + rt::kR25Get_2_Page] = md.page;
    r[kGet + rt::kR25Get_2_Pages] = static_cast<std::uint8_t>(full_pages(size));
    r[kGet + rt::kR25Get_2_Size] = static_cast<std::uint8_t>(size);
    if (!short_block) r[kGet + rt::kR25Get_2_Size + 1] = static_cast<std::uint8_t>(size >> 8);
    put_u32(r, kGet + rt::kR25Get_2_Revision, md.revision);
    put_u32(r, kGet + rt::kR25Get_2_Error, static_cast<std::uint32_t>(md.error));
    const std::size_t from = std::size_t(md.page) * kFullPageBytes;
    // The last page may be partly filled; the bytes past the end of the block stay zero.
    for (std::size_t i = 0; i < kFullPageBytes && from + i < size; ++i) r[kFullDataAt + i] = md.block[from + i];
    return r;
}

std::optional<hid::IoError> full_config_set(FullConfigModel& md, const Report& sent) {
    std::lock_guard lock(md.m);
    const std::uint8_t op = sent[kSet + rt::kR25Set_Operation], request = sent[kSet + rt::kR25Set_Request],
                       index = sent[kSet + rt::kR25Set_Page];
    const std::uint32_t revision = full_u32(sent, kSet + rt::kR25Set_Revision);
    const std::size_t size = md.block.size();
    if (op == 0 || op == 1) {
        if (index >= full_pages(size)) return std::nullopt;
        // Only a select that changes the page can lag, so repeating one does not start the wait
        // over. A positive lagged_selects is used up one by one, while a negative one makes each
        // such select lag.
        if (index != md.pending_page && md.lagged_selects != 0) {
            md.lag_left = md.page_lag;
            if (md.lagged_selects > 0) --md.lagged_selects;
        }
        md.pending_page = index;
        return std::nullopt;
    }
    if (op == 2) {
        // Recorded before any check, so a test also sees the pages that the model then drops.
        md.chunks.push_back(sent);
        const std::size_t from = std::size_t(index) * kFullPageBytes;
        // Pages written for an older revision are dropped without an error, which leaves the
        // staged copy untouched.
        if (revision != md.revision || from >= size) return std::nullopt;
        // Staging starts from the current block, so a writer may send only the pages it changes.
        // The size test is also what tells an open staging from an empty one.
        if (md.staged.size() != size) md.staged = md.block;
        // Cut at the end of the block, so the padding of a last, partly used page is not stored.
        std::copy_n(sent.begin() + kFullDataAt, std::min(kFullPageBytes, size - from),
                    md.staged.begin() + static_cast<std::ptrdiff_t>(from));
        return std::nullopt;
    }
    if (op != 3 && op != 4) return std::nullopt;
    ++md.commits;
    // The page view stays where the last select left it: an ignored commit answers the very
    // header the writer read before it.
    auto apply = [&] {
        md.owner = request;
        // A commit is taken only with the current revision and mode and at least one staged page;
        // without a page the staged buffer is empty and its size does not match.
        const bool taken = !md.reject_commits && revision == md.revision &&
                           sent[kSet + rt::kR25Set_Mode] == md.mode && md.staged.size() == size;
        if (!taken) {
            md.state = 3;
            md.error = md.reject_commits ? static_cast<std::int32_t>(kSettingRefusedCode) : 1;
        } else {
            md.block = md.staged;
            // Flips a bit of the last byte while the state still reports success, so only a caller
            // that reads the block back and compares it notices.
            if (md.spoil_stored) md.block[size - 1] ^= 1;
            ++md.revision;
            md.error = 0;
            md.processing_left = md.processing_reads;
            md.state = md.processing_reads > 0 ? 1 : 2;
        }
        // Staged pages don't outlive a commit that was judged, taken or not; a retry has to send
        // its pages again.
        md.staged.clear();
    };
    // Makes the call itself fail, either with the commit carried out or without it, so a caller
    // cannot tell from the error alone whether the block was written.
    if (md.commit_error) {
        if (md.commit_error_applies) apply();
        return md.commit_error;
    }
    // An ignored commit reports success but changes neither state nor owner, and the staged pages
    // are kept; only the commit counter shows it.
    if (!md.ignore_commits) apply();
    return std::nullopt;
}
}  // namespace

void add_full_config_handlers(SimReceiver::HandlerTable& t) {
    t[kFullConfigReport] = {
        [](SimReceiver::Firmware& fw, const Report&) { return full_config_get(*fw.full_config); },
        [](SimReceiver::Firmware& fw, const Report& sent) { return full_config_set(*fw.full_config, sent); }};
}

// Replaces the full-block handlers with ones bound to a single model, which the caller gets back.
// Each receiver using this table then shares that model, and the one that SimReceiver::full_config
// returns for a path is no longer the one that answers.
std::shared_ptr<FullConfigModel> add_full_config_write_model(SimReceiver::HandlerTable& t, std::vector<std::uint8_t> block,
                                                             std::uint8_t mode) {
    auto model = std::make_shared<FullConfigModel>();
    model->block = std::move(block);
    model->mode = mode;
    t[kFullConfigReport] = {
        [model](SimReceiver::Firmware&, const Report&) { return full_config_get(*model); },
        [model](SimReceiver::Firmware&, const Report& sent) { return full_config_set(*model, sent); }};
    return model;
}

}  // namespace test_support
