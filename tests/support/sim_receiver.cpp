#include "support/sim_receiver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "hid/report_table_source.h"

namespace test_support {
namespace {

void put_u32(Report& r, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

const hid::IoError kGone{hid::FailureKind::Gone, "No such device"};
const hid::IoError kStall{hid::FailureKind::Other, "Broken pipe"};

}  // namespace

Report identity_report(const IdentityFields& f) {
    Report r{};
    r[0] = hid::report_id::kIdentity;
    std::memcpy(&r[1], f.magic, 4);
    r[5] = 1;   // protocol version
    r[6] = 63;  // payload length
    r[7] = 1;
    r[8] = f.capabilities;
    std::memcpy(&r[9], f.firmware.data(), std::min<std::size_t>(f.firmware.size(), 32));
    if (f.display_switch) r[48] |= 0x04;
    r[41] = f.ext40;
    r[42] = f.ext41;
    r[43] = f.ext42;
    return r;
}

Report full_config_status_report(const FullConfigStatus& s) {
    Report r{};
    r[0] = kFullConfigReport;
    r[1] = s.schema;
    r[2] = s.state;
    r[3] = s.mode;
    put_u32(r, 13, static_cast<std::uint32_t>(s.error));
    return r;
}

Report address_report(const std::string& address, bool break_check) {
    Report r{};
    r[0] = hid::report_id::kAddress;
    r[1] = 1;
    r[56] = 0x4D;
    std::uint8_t x = 0;
    for (int i = 0; i < 6; ++i) {
        r[58 + i] = static_cast<std::uint8_t>(std::stoi(address.substr(2 * i, 2), nullptr, 16));
        x ^= r[58 + i];
    }
    r[57] = static_cast<std::uint8_t>(x ^ 0xA5);
    if (break_check) r[57] ^= 0x01;
    return r;
}

Report runtime_status_report(std::uint8_t level, bool charging, bool full) {
    Report r{};
    r[0] = hid::report_id::kRuntimeStatus;
    r[1] = 1;
    r[3] = 1;  // controller connected
    r[4] = 1;  // level valid
    r[5] = level;
    r[6] = charging ? 1 : 0;
    r[7] = charging ? 1 : 0;
    r[8] = full ? 1 : 0;
    put_u32(r, 9, 0xFFFFFFFF);
    return r;
}

Report counters_report(std::uint8_t usb_mode, std::uint32_t uptime_ms) {
    Report r{};
    r[0] = hid::report_id::kStatusCounters;
    r[1] = 1;  // format
    r[2] = usb_mode;
    r[3] = 1;  // controller linked
    r[4] = 1;  // full record
    r[5] = 0x01 | 0x04;  // usb mounted, configuration ready
    put_u32(r, 9, uptime_ms);
    put_u32(r, 13, 0xFFFFFFFF);
    return r;
}

Report switch_event_report(std::uint32_t sequence, std::uint8_t action, std::uint8_t reason, std::uint32_t t1,
                           std::uint32_t t2) {
    Report r{};
    r[0] = hid::report_id::kSwitchEvents;
    r[1] = 1;
    r[2] = action;
    r[3] = reason;
    put_u32(r, 5, sequence);
    put_u32(r, 9, t1);
    put_u32(r, 13, t2);
    return r;
}

namespace {
// ---- Working values with a save report of their own: button mapping (7, 8), dead zones (10, 11) ----
// The value report takes a write carrying the generation last read (a stale one, or a value out of
// range, is ignored) and counts +1; the save report echoes the token and the request, reads "saving"
// once and then "done" with the request as the saved value (3 with the injected error).
struct PairedSetting {
    std::uint8_t value_report;
    std::uint8_t save_report;
    std::size_t value_at;       // report bytes of the value in the value report (and its set)
    std::size_t value_length;
    std::size_t generation_at;
    std::size_t request_at;     // the value in a save request
    std::size_t saved_at;       // saved and requested values in the save report
    std::size_t requested_at;
    std::size_t error_at;       // 0: the save report has no error field
    std::function<bool(const Report&, std::size_t at)> allows;
};

bool mapping_allows(const Report& r, std::size_t at) {
    for (std::size_t i = 0; i < kMappingSources; ++i)
        if (r[at + i] > kMappingTargetLimit) return false;
    return true;
}

bool deadzone_allows(const Report& r, std::size_t at) {
    auto in = [](std::uint8_t v, int lo, int hi) { return v >= lo && v <= hi; };
    return r[at] <= 3 && in(r[at + 1], 0, 50) && in(r[at + 2], 55, 100) && in(r[at + 3], 0, 50) && in(r[at + 4], 55, 100);
}

const PairedSetting& paired_setting(std::uint8_t id) {
    static const PairedSetting mapping{kMappingReport, kMappingSaveReport, 7, kMappingSources, 3, 4, 9, 30, 5,
                                       mapping_allows};
    static const PairedSetting deadzone{kDeadzoneReport, kDeadzoneSaveReport, 2, 5, 7, 4, 9, 14, 0, deadzone_allows};
    return id == kMappingReport || id == kMappingSaveReport ? mapping : deadzone;
}

std::uint32_t get_u32(const Report& r, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(r[at + i]) << (8 * i);
    return v;
}

void add_paired_handlers(SimReceiver::HandlerTable& t, const PairedSetting& l) {
    auto stored = [](SimReceiver::Firmware& fw, const Report& asked) { return fw.reports.at(asked[0]); };
    t[l.value_report] = {stored, [&l](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        Report& r = fw.reports.at(sent[0]);
        const bool header = sent[1] == 1 && (l.value_report != kMappingReport || sent[2] == kMappingSources);
        if (!header || get_u32(sent, l.generation_at) != get_u32(r, l.generation_at) || !l.allows(sent, l.value_at))
            return std::nullopt;
        std::copy_n(sent.begin() + l.value_at, l.value_length, r.begin() + l.value_at);
        put_u32(r, l.generation_at, get_u32(r, l.generation_at) + 1);
        return std::nullopt;
    }};
    t[l.save_report] = {
        [&l](SimReceiver::Firmware& fw, const Report& asked) {
            Report& r = fw.reports.at(asked[0]);
            Report answer = r;
            auto& save = fw.saves[asked[0]];
            if (save.saving) {  // this read saw "saving"; the next one sees the outcome
                save.saving = false;
                r[2] = save.fail ? 3 : 2;
                if (l.error_at) put_u32(r, l.error_at, save.fail.value_or(0));
                if (!save.fail) {
                    r[4] = 1;
                    std::copy_n(r.begin() + l.requested_at, l.value_length, r.begin() + l.saved_at);
                }
                save.fail.reset();
            }
            return answer;
        },
        [&l](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            Report& r = fw.reports.at(sent[0]);
            auto& save = fw.saves[sent[0]];
            r[3] = sent[3];  // token
            save.saving = false;
            save.fail.reset();
            if (sent[1] != 1 || sent[2] != 1 || !l.allows(sent, l.request_at)) {
                r[2] = 3;
                if (l.error_at) put_u32(r, l.error_at, kSettingRefusedCode);
                return std::nullopt;
            }
            std::copy_n(sent.begin() + l.request_at, l.value_length, r.begin() + l.requested_at);
            r[2] = 1;
            if (l.error_at) put_u32(r, l.error_at, 0);
            save.saving = true;
            save.fail = save.next_fail;
            save.next_fail.reset();
            return std::nullopt;
        }};
}

}  // namespace

Report mapping_report(const std::array<std::uint8_t, kMappingSources>& targets, std::uint32_t generation) {
    Report r{};
    r[0] = kMappingReport;
    r[1] = 1;
    r[2] = kMappingSources;
    put_u32(r, 3, generation);
    std::copy(targets.begin(), targets.end(), r.begin() + 7);
    return r;
}

Report deadzone_report(const std::array<std::uint8_t, 5>& profile, std::uint32_t generation) {
    Report r{};
    r[0] = kDeadzoneReport;
    r[1] = 1;
    std::copy(profile.begin(), profile.end(), r.begin() + 2);
    put_u32(r, 7, generation);
    return r;
}

namespace {
// Single vibration gain (report 3) of a receiver without the four-channel bit: a format-1 set with
// a total within 100 x the gain scale (scale 2 with payload byte 40 bit 1) is kept, any other is ignored.
constexpr std::uint8_t kSingleGainReport = 3;
constexpr std::uint8_t kDefaultSingleGain = 100;

Report single_gain_report(std::uint8_t total) {
    Report r{};
    r[0] = kSingleGainReport;
    r[1] = 1;
    r[2] = total;
    return r;
}

Report empty_save_report(std::uint8_t id) {
    Report r{};
    r[0] = id;
    r[1] = 1;
    return r;
}
}  // namespace

SimReceiver::HandlerTable SimReceiver::default_handlers() {
    auto stored = [](Firmware& fw, const Report& asked) { return fw.reports.at(asked[0]); };
    auto read_only = [](Firmware&, const Report&) -> std::optional<hid::IoError> { return kStall; };
    HandlerTable t;
    t[hid::report_id::kIdentity] = {stored, read_only};
    // Answers the last 63 bytes written, unless a spoilt round was asked for.
    t[hid::report_id::kLoopback] = {stored, [](Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        Report echo = sent;
        if (fw.loopback_corrupt_in > 0 && --fw.loopback_corrupt_in == 0) echo[1 + 17] ^= 0x5A;
        fw.reports[sent[0]] = echo;
        return std::nullopt;
    }};
    // Report 25 starts as its status; add_full_config_handlers below pages the block as well.
    t[kFullConfigReport] = {stored, nullptr};
    t[hid::report_id::kRuntimeStatus] = {stored, [](Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        fw.reports[9][2] = sent[2];  // adaptive trigger switch
        return std::nullopt;
    }};
    t[hid::report_id::kStatusCounters] = {stored, read_only};
    t[kSingleGainReport] = {stored, [](Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        const int scale = (fw.reports.at(hid::report_id::kIdentity)[1 + 40] & 0x02) ? 2 : 1;
        if (sent[1] == 1 && sent[2] <= 100 * scale) fw.reports[kSingleGainReport] = single_gain_report(sent[2]);
        return std::nullopt;
    }};
    // Report 42 carries firmware-transfer frames on a set; a get answers the address.
    t[hid::report_id::kAddress] = {stored, [](Firmware&, const Report&) -> std::optional<hid::IoError> {
        return std::nullopt;
    }};
    t[hid::report_id::kSwitchEvents] = {stored, read_only};
    // Stick calibration and input status: natively only read; a test puts their bytes in place.
    t[kCalibrationReport] = {stored, nullptr};
    t[kInputStatusReport] = {stored, nullptr};
    add_switch_handlers(t);
    add_host_switch_handler(t);
    add_usb_mode_handler(t);
    for (auto id : kStoredSettingReports) t[id] = stored_setting_handler(id);
    add_automation_handlers(t);
    add_full_config_handlers(t);
    add_paired_handlers(t, paired_setting(kMappingReport));
    add_paired_handlers(t, paired_setting(kDeadzoneReport));
    return t;
}

struct SimReceiver::State {
    struct Iface {
        hid::InterfaceInfo info;
        std::shared_ptr<Firmware> firmware;  // null for a decoy
        std::shared_ptr<std::atomic<bool>> plugged;
    };

    State(common::Clock& c, HandlerTable h) : clock(c), handlers(std::move(h)) {}

    common::Clock& clock;
    HandlerTable handlers;
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<Iface> ifaces;
    std::vector<Fault> faults;
    std::uint64_t hang_release = 0;
    int hanging = 0;
    std::map<std::pair<int, int>, int> calls;
    std::map<std::string, int> opens;
    int paths = 0;
    int enumerations = 0;
    std::optional<std::uint64_t> changes;  // counted once watched

    std::string new_path() { return "/dev/hidraw-sim" + std::to_string(paths++); }

    Iface* find(const std::string& path) {
        for (auto& i : ifaces)
            if (i.info.path == path && i.plugged->load()) return &i;
        return nullptr;
    }

    // Takes the first fault that matches this call (under the lock).
    std::optional<Fault> take_fault(const std::string& path, SimOp op, std::uint8_t report) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->op != SimOp::Any && it->op != op) continue;
            if (it->report && (op == SimOp::Open || *it->report != report)) continue;
            if (it->path && *it->path != path) continue;
            Fault f = *it;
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
        if (fault && fault->kind == Fault::Kind::Delay) clock.sleep_for(fault->delay);
        if (fault && fault->kind == Fault::Kind::Hang) {
            std::unique_lock lock(m);
            auto generation = hang_release;
            ++hanging;
            cv.notify_all();
            cv.wait(lock, [&] { return hang_release != generation || !plugged->load(); });
            --hanging;
        }
        if (!plugged->load()) return kGone;
        if (fault && fault->kind == Fault::Kind::Error) return fault->error;
        return std::nullopt;
    }
};

namespace {

class SimDevice final : public hid::Device {
public:
    SimDevice(std::shared_ptr<SimReceiver::State> s, SimReceiver::State::Iface iface)
        : s_(std::move(s)), iface_(std::move(iface)) {}

    hid::IoResult<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) override {
        std::uint8_t id = buffer.empty() ? 0 : buffer[0];
        std::optional<Fault> fault;
        if (auto e = s_->before_call(iface_.info.path, SimOp::Get, id, iface_.plugged, fault)) return *e;
        std::lock_guard lock(s_->m);
        s_->calls[{static_cast<int>(SimOp::Get), id}]++;
        auto h = s_->handlers.find(id);
        if (!iface_.firmware || h == s_->handlers.end() || !h->second.get ||
            !iface_.firmware->reports.count(id))
            return kStall;
        Report asked{};
        std::copy_n(buffer.begin(), std::min(buffer.size(), asked.size()), asked.begin());
        Report answer = h->second.get(*iface_.firmware, asked);
        if (fault && fault->kind == Fault::Kind::WrongId) answer[0] = static_cast<std::uint8_t>(id + 1);
        std::size_t n = std::min(buffer.size(), answer.size());
        if (fault && fault->kind == Fault::Kind::Short) n = std::min(n, fault->length);
        std::copy_n(answer.begin(), n, buffer.begin());
        return n;
    }

    hid::IoStatus send_feature_report(std::span<const std::uint8_t> buffer) override {
        std::uint8_t id = buffer.empty() ? 0 : buffer[0];
        std::optional<Fault> fault;
        if (auto e = s_->before_call(iface_.info.path, SimOp::Send, id, iface_.plugged, fault)) return *e;
        std::lock_guard lock(s_->m);
        s_->calls[{static_cast<int>(SimOp::Send), id}]++;
        auto h = s_->handlers.find(id);
        if (!iface_.firmware || h == s_->handlers.end() || !h->second.set || buffer.size() != hid::kReportSize)
            return kStall;
        Report sent{};
        std::copy(buffer.begin(), buffer.end(), sent.begin());
        if (auto e = h->second.set(*iface_.firmware, sent)) return *e;
        iface_.firmware->sent.push_back(sent);
        return hid::Unit{};
    }

    hid::IoResult<std::size_t> read_input_report(std::span<std::uint8_t>) override {
        if (!iface_.plugged->load()) return kGone;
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

SimReceiver::~SimReceiver() { release_hangs(); }

std::string SimReceiver::add_receiver(const ReceiverSpec& spec) {
    std::lock_guard lock(state_->m);
    if (state_->changes) ++*state_->changes;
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
    r[hid::report_id::kStatusCounters] = counters_report();
    r[hid::report_id::kAddress] = address_report(spec.address);
    r[hid::report_id::kSwitchEvents] = switch_event_report(0, 0, 0, 0, 0);
    r[kFullConfigReport] = full_config_status_report();
    for (auto id : kStoredSettingReports) r[id] = stored_setting_report(id);
    // Turbo and macro reports answer from the firmware's automation state.
    r[kAutomationStatusReport] = Report{kAutomationStatusReport};
    r[kAutomationPageReport] = Report{kAutomationPageReport};
    r[kHostWakeReport] = host_wake_report();
    r[kReceiverHotkeysReport] = receiver_hotkeys_report();
    r[kHostSwitchReport] = host_switch_report();
    r[kUsbModeReport] = usb_mode_report();
    r[kMappingReport] = mapping_report(kDefaultMapping);
    r[kMappingSaveReport] = empty_save_report(kMappingSaveReport);
    r[kDeadzoneReport] = deadzone_report(kDefaultDeadzone);
    r[kDeadzoneSaveReport] = empty_save_report(kDeadzoneSaveReport);
    i.plugged = std::make_shared<std::atomic<bool>>(true);
    state_->ifaces.push_back(i);
    return i.info.path;
}

std::string SimReceiver::add_decoy(std::uint16_t vendor_id, std::uint16_t usage_page, std::uint16_t usage) {
    std::lock_guard lock(state_->m);
    if (state_->changes) ++*state_->changes;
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
    if (state_->changes) ++*state_->changes;
    for (auto& i : state_->ifaces)
        if (i.info.path == path) i.plugged->store(false);
    state_->cv.notify_all();
}

std::string SimReceiver::replug(const std::string& path) {
    std::lock_guard lock(state_->m);
    if (state_->changes) ++*state_->changes;
    for (auto& i : state_->ifaces) {
        if (i.info.path != path) continue;
        i.plugged->store(false);
        State::Iface again = i;
        again.info.path = state_->new_path();
        again.plugged = std::make_shared<std::atomic<bool>>(true);
        state_->ifaces.push_back(again);
        state_->cv.notify_all();
        return again.info.path;
    }
    return {};
}

Report SimReceiver::report(const std::string& path, std::uint8_t id) const {
    std::lock_guard lock(state_->m);
    for (auto& i : state_->ifaces)
        if (i.info.path == path && i.firmware) return i.firmware->reports.at(id);
    return Report{};
}

void SimReceiver::set_report(const std::string& path, std::uint8_t id, const Report& bytes) {
    std::lock_guard lock(state_->m);
    for (auto& i : state_->ifaces)
        if (i.info.path == path && i.firmware) i.firmware->reports[id] = bytes;
}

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

void SimReceiver::fail_next_save(const std::string& path, std::uint8_t id, std::uint32_t code) {
    std::lock_guard lock(state_->m);
    for (auto& i : state_->ifaces)
        if (i.info.path == path && i.firmware) i.firmware->saves[id].next_fail = code;
}

void SimReceiver::inject(Fault fault) {
    std::lock_guard lock(state_->m);
    state_->faults.push_back(std::move(fault));
}

void SimReceiver::clear_faults() {
    std::lock_guard lock(state_->m);
    state_->faults.clear();
}

void SimReceiver::release_hangs() {
    std::lock_guard lock(state_->m);
    ++state_->hang_release;
    state_->cv.notify_all();
}

int SimReceiver::hanging() const {
    std::lock_guard lock(state_->m);
    return state_->hanging;
}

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

void SimReceiver::watch_interface_changes() {
    std::lock_guard lock(state_->m);
    if (!state_->changes) state_->changes = 0;
}

std::optional<std::uint64_t> SimReceiver::interface_changes() {
    std::lock_guard lock(state_->m);
    return state_->changes;
}

int SimReceiver::enumerations() const {
    std::lock_guard lock(state_->m);
    return state_->enumerations;
}

hid::IoResult<std::vector<hid::InterfaceInfo>> SimReceiver::enumerate(std::uint16_t vendor_id,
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

hid::IoResult<std::unique_ptr<hid::Device>> SimReceiver::open(const std::string& path) {
    std::shared_ptr<std::atomic<bool>> plugged;
    {
        std::lock_guard lock(state_->m);
        auto* i = state_->find(path);
        if (!i) return hid::IoError{hid::FailureKind::Gone, "No such file or directory"};
        plugged = i->plugged;
    }
    std::optional<Fault> fault;
    if (auto e = state_->before_call(path, SimOp::Open, 0, plugged, fault)) return *e;
    std::lock_guard lock(state_->m);
    auto* i = state_->find(path);
    if (!i) return kGone;
    state_->opens[path]++;
    return std::unique_ptr<hid::Device>(std::make_unique<SimDevice>(state_, *i));
}

// ---- Host wake and board LED (30), receiver hotkeys (34) ----

namespace {
// One stored switch record inside a report, by report bytes (payload offset + 1).
struct SwitchRecord {
    std::size_t present_at;  // 0: always present
    std::size_t value_at, value_width, save_at, token_at, generation_at, error_at;
    std::uint8_t save_key;  // this record's entry in Firmware::saves
};
constexpr std::uint8_t kLedSaveKey = 0x80 | kHostWakeReport;
constexpr SwitchRecord kHostWakeRecord{0, 2, 1, 3, 4, 5, 9, kHostWakeReport};
constexpr SwitchRecord kBoardLedRecord{13, 14, 1, 15, 16, 17, 21, kLedSaveKey};
constexpr SwitchRecord kHotkeysRecord{0, 13, 2, 2, 3, 5, 9, kReceiverHotkeysReport};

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
    if (rec.present_at && r[rec.present_at] != 1) return;  // nothing there to change or echo
    auto& save = fw.saves[rec.save_key];
    r[rec.token_at] = token;
    save.saving = false;
    save.fail.reset();
    if (!allowed || generation != read_le(r, rec.generation_at, 4)) {
        r[rec.save_at] = 3;
        write_le(r, rec.error_at, 4, kSettingRefusedCode);
        return;
    }
    write_le(r, rec.value_at, rec.value_width, value);
    write_le(r, rec.generation_at, 4, generation + 1);
    r[rec.save_at] = 1;
    write_le(r, rec.error_at, 4, 0);
    auto& injected = fw.saves[r[0]];
    save.saving = true;
    save.fail = injected.next_fail;
    injected.next_fail.reset();
}
}  // namespace

Report host_wake_report(bool led_record) {
    Report r{};
    r[0] = kHostWakeReport;
    r[1] = 1;
    r[2] = 1;  // host wake on
    if (led_record) {
        r[13] = 1;
        r[14] = 1;  // board LED on
    }
    return r;
}

Report receiver_hotkeys_report(std::uint16_t mask, std::uint16_t supported) {
    Report r{};
    r[0] = kReceiverHotkeysReport;
    r[1] = 1;
    write_le(r, 13, 2, mask);
    write_le(r, 15, 2, supported);
    return r;
}

void add_switch_handlers(SimReceiver::HandlerTable& t) {
    t[kHostWakeReport] = {
        [](SimReceiver::Firmware& fw, const Report& asked) {
            Report& r = fw.reports.at(asked[0]);
            Report answer = r;
            finish_switch_save(fw, r, kHostWakeRecord);
            finish_switch_save(fw, r, kBoardLedRecord);
            return answer;
        },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            if (sent[1] != 1 && sent[1] != 2) return std::nullopt;
            const auto& rec = sent[1] == 1 ? kHostWakeRecord : kBoardLedRecord;
            write_switch(fw, fw.reports.at(sent[0]), rec, sent[2], sent[3], read_le(sent, 4, 4), sent[2] <= 1);
            return std::nullopt;
        }};
    t[kReceiverHotkeysReport] = {
        [](SimReceiver::Firmware& fw, const Report& asked) {
            Report& r = fw.reports.at(asked[0]);
            Report answer = r;
            finish_switch_save(fw, r, kHotkeysRecord);
            return answer;
        },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            Report& r = fw.reports.at(sent[0]);
            const std::uint32_t mask = read_le(sent, 2, 2);
            const bool allowed = sent[1] == 1 && (mask & ~read_le(r, 15, 2)) == 0;
            write_switch(fw, r, kHotkeysRecord, mask, sent[4], read_le(sent, 5, 4), allowed);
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

Report host_switch_report(std::uint8_t flags, std::uint32_t generation) {
    Report r{};
    r[0] = kHostSwitchReport;
    r[1] = 2;
    r[2] = flags;
    write_le(r, 9, 4, generation);
    return r;
}

void add_host_switch_handler(SimReceiver::HandlerTable& t) {
    t[kHostSwitchReport] = {
        [](SimReceiver::Firmware& fw, const Report& asked) {
            Report& r = fw.reports.at(asked[0]);
            Report answer = r;
            // A running command finishes by the next read; the action is kept in byte 6.
            if (r[5] == kHostCmdRunning) {
                auto [flags, result] = host_switch_outcome(r[2], r[6]);
                r[2] = flags;
                r[4] = result;
                r[5] = kHostCmdDone;
            }
            return answer;
        },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            Report& r = fw.reports.at(sent[0]);
            const std::uint8_t action = sent[2];
            if (sent[1] != 2 || action < 1 || action > 6 || read_le(sent, 5, 4) != read_le(r, 9, 4)) return std::nullopt;
            const bool refused = action >= 5 && sent[4] != kSimHostConfirm;
            r[5] = refused ? kHostCmdRejected : kHostCmdRunning;
            r[6] = action;
            r[7] = sent[3];
            write_le(r, 9, 4, read_le(r, 9, 4) + 1);
            write_le(r, 13, 4, refused ? kSettingRefusedCode : 0);
            return std::nullopt;
        }};
}

// ---- USB output mode ----

Report usb_mode_report(std::uint8_t mode) {
    Report r{};
    r[0] = kUsbModeReport;
    r[1] = 1;
    r[2] = mode;
    r[3] = kNoPendingMode;
    r[4] = 15;
    return r;
}

void add_usb_mode_handler(SimReceiver::HandlerTable& t) {
    t[kUsbModeReport] = {
        [](SimReceiver::Firmware& fw, const Report& asked) { return fw.reports.at(asked[0]); },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            if (sent[1] != 1 || sent[2] > 3) return std::nullopt;
            Report& r = fw.reports.at(sent[0]);
            r[3] = sent[2];
            r[6] = sent[3];
            return std::nullopt;
        }};
}

// ---- Receiver-stored settings ----

namespace {

struct Field {
    std::string name;
    std::size_t at = 0;  // report byte (payload offset + 1)
    int width = 1;
    bool is_signed = false;
    std::optional<long long> eq, min, max, step;
    std::vector<long long> one_of;

    bool allows(long long v) const {
        if (eq && v != *eq) return false;
        if (min && v < *min) return false;
        if (max && v > *max) return false;
        if (step && *step > 0 && (v - min.value_or(0)) % *step != 0) return false;
        return one_of.empty() || std::find(one_of.begin(), one_of.end(), v) != one_of.end();
    }
    long long read(const Report& r) const {
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) v |= std::uint64_t{r[at + i]} << (8 * i);
        if (is_signed && width < 8 && (v >> (8 * width - 1)) & 1) v |= ~std::uint64_t{0} << (8 * width);
        return static_cast<long long>(v);
    }
    void write(Report& r, long long v) const {
        for (int i = 0; i < width; ++i) r[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
    }
};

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
    static bool is_value(const std::string& name) {
        return name != "schema" && name != "token" && name != "generation";
    }
};

std::vector<Field> read_fields(const nlohmann::json& layout) {
    static const std::map<std::string, std::pair<int, bool>> widths{
        {"u8", {1, false}}, {"u16", {2, false}}, {"u32", {4, false}}, {"i16", {2, true}}, {"i32", {4, true}}};
    std::vector<Field> out;
    for (const auto& f : layout.at("fields")) {
        auto w = widths.find(f.at("type").get<std::string>());
        if (w == widths.end()) throw std::runtime_error("stored setting field of unknown type");
        Field field;
        field.name = f.at("name").get<std::string>();
        field.at = f.at("offset").get<std::size_t>() + 1;
        field.width = w->second.first;
        field.is_signed = w->second.second;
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
    static const std::map<std::uint8_t, SettingLayout> layouts = [] {
        std::ifstream in(hid::report_table::kJsonFixturePath);
        auto table = nlohmann::json::parse(in);
        std::map<std::uint8_t, SettingLayout> out;
        for (auto id : kStoredSettingReports) {
            const auto& r = table.at("reports").at(std::to_string(id));
            out[id] = SettingLayout{read_fields(r.at("get")), read_fields(r.at("set"))};
        }
        return out;
    }();
    return layouts.at(id);
}

void set_if(const SettingLayout& l, Report& r, std::string_view name, long long v) {
    if (auto* f = l.get_field(name)) f->write(r, v);
}

}  // namespace

Report stored_setting_report(std::uint8_t id) {
    const auto& l = setting_layout(id);
    Report r{};
    r[0] = id;
    for (const auto& f : l.get) {
        if (f.eq) f.write(r, *f.eq);
        else if (SettingLayout::is_value(f.name) && l.set_field(f.name) && f.min) f.write(r, *f.min);
    }
    return r;
}

SimReceiver::Handler stored_setting_handler(std::uint8_t id) {
    const SettingLayout* l = &setting_layout(id);
    SimReceiver::Handler h;
    h.get = [l](SimReceiver::Firmware& fw, const Report& asked) {
        Report& stored = fw.reports.at(asked[0]);
        Report answer = stored;
        auto& save = fw.saves[asked[0]];
        if (save.saving) {  // this read saw "saving"; the next one sees the outcome
            save.saving = false;
            set_if(*l, stored, "save", save.fail ? 3 : 2);
            set_if(*l, stored, "error", save.fail.value_or(0));
            save.fail.reset();
        }
        return answer;
    };
    h.set = [l](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        Report& stored = fw.reports.at(sent[0]);
        auto& save = fw.saves[sent[0]];
        bool accepted = true;
        for (const auto& f : l->set) {
            if (f.name == "token") continue;
            const Field* got = l->get_field(f.name);
            if (f.name == "generation") accepted = accepted && got && f.read(sent) == got->read(stored);
            else accepted = accepted && f.allows(f.read(sent));
        }
        set_if(*l, stored, "token", l->set_field("token")->read(sent));
        save.saving = false;
        save.fail.reset();
        if (!accepted) {
            set_if(*l, stored, "save", 3);
            set_if(*l, stored, "error", kSettingRefusedCode);
            return std::nullopt;
        }
        for (const auto& f : l->set)
            if (SettingLayout::is_value(f.name))
                if (auto* got = l->get_field(f.name)) got->write(stored, f.read(sent));
        if (auto* g = l->get_field("generation")) g->write(stored, static_cast<std::uint32_t>(g->read(stored) + 1));
        if (l->get_field("save")) {
            set_if(*l, stored, "save", 1);
            set_if(*l, stored, "error", 0);
            save.saving = true;
            save.fail = save.next_fail;
        }
        save.next_fail.reset();
        return std::nullopt;
    };
    return h;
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

// The block a receiver that never saved one holds: version 1, rate 10, hold, no trigger anywhere.
SimReceiver::Firmware::Automation& automation_of(SimReceiver::Firmware& fw) {
    auto& a = fw.automation;
    if (a.block.empty()) {
        a.block.assign(kAutomationBlockSize, 0);
        a.block[0] = 1;
        a.block[1] = 10;
        for (std::size_t m = 0; m < 4; ++m) a.block[8 + 228 * m] = 255;
        a.crc = automation_crc32(a.block.data(), a.block.size());
    }
    return a;
}

Report automation_status(SimReceiver::Firmware::Automation& a) {
    Report r{};
    r[0] = kAutomationStatusReport;
    r[1] = 1;
    r[2] = a.state;
    r[3] = a.token;
    put_u32(r, 5, a.generation);
    put_u32(r, 9, a.session);
    put_u32(r, 13, a.crc);
    put_u32(r, 17, a.saved_crc);
    r[21] = kAutomationBlockSize & 0xFF;
    r[22] = kAutomationBlockSize >> 8;
    r[23] = a.running;
    r[24] = a.saved;
    r[25] = a.saving ? 1 : 0;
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
            auto& a = automation_of(fw);
            const std::uint8_t command = sent[2];
            const std::uint32_t generation = le32(sent, 4), session = le32(sent, 8), crc = le32(sent, 12);
            a.token = sent[3];
            if (command == 1) {
                a.upload.assign(kAutomationBlockSize, 0);
                a.upload_session = session;
            } else if (command == 2) {
                const bool ok = !a.upload.empty() && session == a.upload_session && generation == a.generation &&
                                automation_crc32(a.upload.data(), a.upload.size()) == crc;
                if (ok) {
                    a.block = a.upload;
                    a.crc = crc;
                    a.generation += 1;
                    a.session = session;
                    a.state = 0;
                }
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
            auto& a = automation_of(fw);
            Report r = a.select;
            r[0] = kAutomationPageReport;
            const std::size_t offset = r[12] | (r[13] << 8), length = r[14];
            for (std::size_t i = 0; i < length && offset + i < a.block.size() && 15 + i < r.size(); ++i)
                r[15 + i] = a.block[offset + i];
            return r;
        },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            auto& a = automation_of(fw);
            const std::size_t offset = sent[12] | (sent[13] << 8), length = sent[14];
            if (sent[2] == 2) {
                a.select = Report{};
                std::copy_n(sent.begin(), 15, a.select.begin());
                return std::nullopt;
            }
            if (sent[2] != 1 || a.upload.empty() || le32(sent, 8) != a.upload_session || length > 49 ||
                offset + length > kAutomationBlockSize)
                return std::nullopt;
            std::copy_n(sent.begin() + 15, length, a.upload.begin() + offset);
            return std::nullopt;
        }};
}

// ---- Full configuration block (report 25) ----

namespace {
constexpr std::size_t kFullPageBytes = 47;
constexpr std::size_t kFullDataAt = 17;  // report byte of the page data (payload offset 16 + 1)
// Custom algorithm parameters start at their minimum, which is always allowed.
constexpr std::array<std::uint8_t, 28> kCustomParameterMinimum = {
    0, 0, 0, 0, 50, 50, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1};

std::uint32_t full_u32(const Report& r, std::size_t at) {
    return static_cast<std::uint32_t>(r[at]) | static_cast<std::uint32_t>(r[at + 1]) << 8 |
           static_cast<std::uint32_t>(r[at + 2]) << 16 | static_cast<std::uint32_t>(r[at + 3]) << 24;
}
void put_full_u32(Report& r, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::size_t full_pages(std::size_t size) { return (size + kFullPageBytes - 1) / kFullPageBytes; }
}  // namespace

std::vector<std::uint8_t> default_full_config_block() {
    std::vector<std::uint8_t> b(kFullConfigBlockSize, 0);
    for (std::size_t i = 0; i < 4; ++i) b[i] = 100;            // gains
    for (std::size_t i = 0; i < 21; ++i) b[4 + i] = static_cast<std::uint8_t>(i);  // mapping
    const std::uint8_t deadzone[] = {0, 5, 95, 5, 95};
    std::copy(std::begin(deadzone), std::end(deadzone), b.begin() + 25);
    std::copy(kCustomParameterMinimum.begin(), kCustomParameterMinimum.end(), b.begin() + 34);
    const std::uint8_t tuning[] = {100, 100, 100, 100, 70, 0, 4};  // 62..68, BLE code 4
    std::copy(std::begin(tuning), std::end(tuning), b.begin() + 62);
    b[69] = 1;   // automation block version
    b[70] = 10;  // turbo rate
    for (std::size_t m = 0; m < 4; ++m) b[69 + 8 + 228 * m] = 255;  // macros without trigger
    b[990] = 50;
    const std::uint8_t extras[] = {1, 1, 0, 16, 16};  // 991..995
    std::copy(std::begin(extras), std::end(extras), b.begin() + 991);
    return b;
}

void add_full_config_handlers(SimReceiver::HandlerTable& t) {
    t[kFullConfigReport] = {
        [](SimReceiver::Firmware& fw, const Report& asked) {
            Report r = fw.reports.at(asked[0]);
            auto& fc = fw.full_config;
            if (fc.block.empty()) fc.block = default_full_config_block();
            const std::size_t size = fc.block.size();
            r[1] = size == 69 ? 1 : 2;
            r[4] = fc.owner;
            r[5] = fc.page;
            r[6] = static_cast<std::uint8_t>(full_pages(size));
            r[7] = static_cast<std::uint8_t>(size & 0xff);
            r[8] = size == 69 ? 0 : static_cast<std::uint8_t>(size >> 8);
            put_full_u32(r, 9, fc.revision);
            std::fill(r.begin() + kFullDataAt, r.end(), 0);
            const std::size_t from = fc.page * kFullPageBytes;
            if (from < size) {
                const std::size_t n = std::min(kFullPageBytes, size - from);
                std::copy_n(fc.block.begin() + static_cast<std::ptrdiff_t>(from), n, r.begin() + kFullDataAt);
            }
            return r;
        },
        [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
            auto& fc = fw.full_config;
            if (fc.block.empty()) fc.block = default_full_config_block();
            Report& status = fw.reports.at(kFullConfigReport);
            const std::size_t size = fc.block.size();
            const std::uint8_t op = sent[2];
            if (op == 0 || op == 1) {
                if (sent[5] < full_pages(size)) fc.page = sent[5];
                return std::nullopt;
            }
            if (op == 2) {
                const std::size_t from = sent[5] * kFullPageBytes;
                if (full_u32(sent, 9) != fc.revision || from >= size) return std::nullopt;
                if (fc.pending.size() != size) fc.pending.assign(size, 0);
                std::copy_n(sent.begin() + kFullDataAt, std::min(kFullPageBytes, size - from),
                            fc.pending.begin() + static_cast<std::ptrdiff_t>(from));
                return std::nullopt;
            }
            if (op != 3 && op != 4) return std::nullopt;
            fc.owner = sent[4];
            fc.page = 0;
            const bool ok = full_u32(sent, 9) == fc.revision && sent[3] == status[3] && fc.pending.size() == size;
            if (ok) {
                fc.block = fc.pending;
                ++fc.revision;
            }
            fc.pending.clear();
            status[2] = ok ? 2 : 3;
            put_full_u32(status, 13, ok ? 0 : 1);
            return std::nullopt;
        }};
}


std::shared_ptr<FullConfigModel> add_full_config_write_model(SimReceiver::HandlerTable& t, std::vector<std::uint8_t> block,
                                                         std::uint8_t mode) {
    auto model = std::make_shared<FullConfigModel>();
    model->block = std::move(block);
    model->mode = mode;
    constexpr std::size_t kPage = 47, kData = 1 + 16;
    t[kFullConfigReport].get = [model](SimReceiver::Firmware&, const Report&) {
        std::lock_guard lock(model->m);
        if (model->on_get) model->on_get();
        auto& md = *model;
        if (md.lag_left > 0) {
            --md.lag_left;
        } else {
            md.page = md.pending_page;
        }
        if (md.state == 1 && md.processing_left > 0 && --md.processing_left == 0) md.state = 2;
        Report r{};
        const std::size_t size = md.block.size();
        const bool short_block = size == 69;
        r[0] = kFullConfigReport;
        r[1] = short_block ? 1 : 2;
        r[2] = md.state;
        r[3] = md.mode;
        r[4] = md.owner;
        r[5] = md.page;
        r[6] = static_cast<std::uint8_t>((size + kPage - 1) / kPage);
        r[7] = static_cast<std::uint8_t>(size);
        if (!short_block) r[8] = static_cast<std::uint8_t>(size >> 8);
        for (int i = 0; i < 4; ++i) {
            r[9 + i] = static_cast<std::uint8_t>(md.revision >> (8 * i));
            r[13 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(md.error) >> (8 * i));
        }
        const std::size_t from = std::size_t(md.page) * kPage;
        for (std::size_t i = 0; i < kPage && from + i < size; ++i) r[kData + i] = md.block[from + i];
        return r;
    };
    t[kFullConfigReport].set = [model](SimReceiver::Firmware&, const Report& sent) -> std::optional<hid::IoError> {
        std::lock_guard lock(model->m);
        auto& md = *model;
        const std::uint8_t op = sent[2], request = sent[4], index = sent[5];
        if (op <= 1) {
            if (index != md.pending_page && md.lagged_selects != 0) {
                md.lag_left = md.page_lag;
                if (md.lagged_selects > 0) --md.lagged_selects;
            }
            md.pending_page = index;
            return std::nullopt;
        }
        if (op == 2) {
            md.chunks.push_back(sent);
            if (md.staged.size() != md.block.size()) md.staged = md.block;
            for (std::size_t i = 0; i < kPage && index * kPage + i < md.staged.size(); ++i)
                md.staged[index * kPage + i] = sent[kData + i];
            return std::nullopt;
        }
        if (op != 3) return std::nullopt;
        ++md.commits;
        md.pending_page = md.page = 0;
        md.lag_left = 0;
        auto apply = [&] {
            if (md.reject_commits) {
                md.owner = request;
                md.state = 3;
                md.error = 0x16;
                return;
            }
            if (md.staged.size() == md.block.size()) md.block = md.staged;
            if (md.spoil_stored) md.block[md.block.size() - 1] ^= 1;
            md.owner = request;
            ++md.revision;
            md.error = 0;
            md.processing_left = md.processing_reads;
            md.state = md.processing_reads > 0 ? 1 : 2;
        };
        if (md.commit_error) {
            if (md.commit_error_applies) apply();
            return md.commit_error;
        }
        if (!md.ignore_commits) apply();
        return std::nullopt;
    };
    return model;
}

}  // namespace test_support
