#include "support/sim_receiver.h"

#include <algorithm>
#include <atomic>
#include <cstring>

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

SimReceiver::HandlerTable SimReceiver::default_handlers() {
    auto stored = [](Firmware& fw, const Report& asked) { return fw.reports.at(asked[0]); };
    auto store = [](Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        fw.reports[sent[0]] = sent;
        return std::nullopt;
    };
    auto read_only = [](Firmware&, const Report&) -> std::optional<hid::IoError> { return kStall; };
    HandlerTable t;
    t[hid::report_id::kIdentity] = {stored, read_only};
    t[hid::report_id::kLoopback] = {stored, store};  // answers the last 63 bytes written
    t[hid::report_id::kRuntimeStatus] = {stored, [](Firmware& fw, const Report& sent) -> std::optional<hid::IoError> {
        fw.reports[9][2] = sent[2];  // adaptive trigger switch
        return std::nullopt;
    }};
    t[hid::report_id::kStatusCounters] = {stored, read_only};
    // Report 42 carries firmware-transfer frames on a set; a get answers the address.
    t[hid::report_id::kAddress] = {stored, [](Firmware&, const Report&) -> std::optional<hid::IoError> {
        return std::nullopt;
    }};
    t[hid::report_id::kSwitchEvents] = {stored, read_only};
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
    r[hid::report_id::kStatusCounters] = counters_report();
    r[hid::report_id::kAddress] = address_report(spec.address);
    r[hid::report_id::kSwitchEvents] = switch_event_report(0, 0, 0, 0, 0);
    i.plugged = std::make_shared<std::atomic<bool>>(true);
    state_->ifaces.push_back(i);
    return i.info.path;
}

std::string SimReceiver::add_decoy(std::uint16_t vendor_id, std::uint16_t usage_page, std::uint16_t usage) {
    std::lock_guard lock(state_->m);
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
    for (auto& i : state_->ifaces)
        if (i.info.path == path) i.plugged->store(false);
    state_->cv.notify_all();
}

std::string SimReceiver::replug(const std::string& path) {
    std::lock_guard lock(state_->m);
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

std::vector<Report> SimReceiver::sent(const std::string& path) const {
    std::lock_guard lock(state_->m);
    for (auto& i : state_->ifaces)
        if (i.info.path == path && i.firmware) return i.firmware->sent;
    return {};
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

}  // namespace test_support
