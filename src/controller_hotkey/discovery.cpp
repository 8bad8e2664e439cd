/*
 * Opens the controllers, reads them and hands scan results from one thread to another.
 * controller_scan_thread asks a ScanGate whether a pass must enumerate, fills a fresh
 * ControllerSet and offers it to the one-slot ScanChannel, where the receiver takes it.
 * read_controller_snapshots works on the set its caller holds and removes HID inputs whose read
 * fails. The channel's fields are guarded by its mutex; the gate has no lock because it is local
 * to the scan thread.
 */
#include "controller_hotkey/discovery.h"

#include <algorithm>
#include <array>

#include "common/runtime.h"
#include "common/utf8.h"

namespace controller_hotkey {
namespace {

struct Wanted {
    std::string id;        // the path as text: the controller's identity
    std::string raw_path;  // what the device is opened by
    InputLayout layout;
};

// HID: the enumeration itself is serialised process-wide inside the device seam, so the scan
// thread and the receiver's own discovery never enumerate at once.
void enumerate_hid(ControllerSet& set, hid::DeviceApi& devices, common::Clock& clock) {
    auto listed = devices.enumerate();
    if (!listed) {
        // Returning here leaves path_set absent and the open inputs untouched, so a failed listing
        // is not mistaken for one that found no devices.
        set.message = listed.error().text;
        return;
    }
    std::vector<Wanted> wanted;
    for (const hid::InterfaceInfo& info : listed.value()) {
        auto layout = select_interface(info.vendor_id, info.product_id, info.usage_page, info.usage);
        if (layout) wanted.push_back({common::utf8::make_valid(info.path), info.path, *layout});
    }
    // The sort must be stable: equal ids stay in enumeration order, which is what lets the
    // overwrite below keep the later one.
    std::stable_sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) { return a.id < b.id; });
    // Of equal paths the later enumeration entry wins.
    std::vector<Wanted> unique;
    for (Wanted& w : wanted) {
        if (!unique.empty() && unique.back().id == w.id) {
            unique.back() = std::move(w);
        } else {
            unique.push_back(std::move(w));
        }
    }
    std::set<std::string> paths;
    for (const Wanted& w : unique) paths.insert(w.id);
    std::erase_if(set.hid_inputs, [&](const auto& entry) { return !paths.contains(entry.first); });
    for (const Wanted& w : unique) {
        if (set.hid_inputs.contains(w.id)) continue;
        auto opened = devices.open(w.raw_path);
        if (!opened) {
            // The path stays in path_set although it could not be opened, so a receiver that
            // already has this input open does not drop it. A later failure in the same scan
            // replaces this text.
            set.message = kOpenFailedPrefix + opened.error().text;
            continue;
        }
        // With no sample yet, the time starts at the opening, so a new input is not taken for a
        // stale one at once.
        set.hid_inputs.emplace(w.id, HidInput{std::nullopt, clock.now(), std::move(opened.value()), w.layout});
    }
    set.path_set = std::move(paths);
}

void enumerate_gamepads(ControllerSet& set, GamepadApi& api) {
    // Gamepads are opened anew in each enumeration, unlike HID inputs, which are kept by path.
    set.gamepads.clear();
    auto listed = api.list();
    if (!listed) {
        set.message = kGamepadsUnavailablePrefix + listed.error();
        return;
    }
    for (const GamepadApi::Listed& entry : listed.value()) {
        if (entry.vendor_id != kGamepadVendorId || entry.product_id != kGamepadProductId) continue;
        auto opened = api.open(entry);
        if (!opened || !opened.value()) {
            set.message = kNoGamepadInterfacePrefix + (opened ? std::string() : opened.error());
            continue;
        }
        set.gamepads.push_back({kGamepadIdPrefix + entry.id.value_or(""), std::move(opened.value())});
    }
}

}  // namespace

void enumerate_controllers(ControllerSet& set, const ControllerSources& sources) {
    // Results of an earlier scan must not survive into this one. Gamepads come second, so their
    // failure text replaces one from HID.
    set.message.reset();
    set.path_set.reset();
    if (sources.devices) enumerate_hid(set, *sources.devices, *sources.clock);
    if (sources.gamepads) enumerate_gamepads(set, *sources.gamepads);
}

std::vector<ControllerSnapshot> read_controller_snapshots(ControllerSet& set, const ControllerSources& sources) {
    std::vector<ControllerSnapshot> out;
    for (auto it = set.hid_inputs.begin(); it != set.hid_inputs.end();) {
        HidInput& input = it->second;
        std::array<std::uint8_t, 128> buffer{};
        bool gone = false;
        // Reads until nothing is pending, so the newest decodable report wins. The limit keeps a
        // device that sends without a break from holding up the pass; reports that do not decode
        // count towards it too.
        for (int read = 0; read < kReadsPerPass; ++read) {
            auto got = input.device->read_input_report(buffer);
            if (!got) {
                set.message = kInputGonePrefix + got.error().text;
                gone = true;
                break;
            }
            if (got.value() == 0) break;
            // The span is cut to the bytes received, so a short report fails the size check
            // instead of being decoded with the buffer's zeros.
            auto decoded = decode_input_report(input.layout, std::span(buffer.data(), got.value()));
            if (!decoded) continue;
            decoded->id = it->first;
            input.sample = std::move(*decoded);
            input.last_sample_at = sources.clock->now();
        }
        if (gone) {
            it = set.hid_inputs.erase(it);
            continue;
        }
        if (input.sample) {
            const auto age = sources.clock->now() - input.last_sample_at;
            // At 89 ms the sample is still shown, at 90 ms it is not. The input itself stays open
            // and shows again with its next report.
            if (age < kSampleLife) {
                ControllerSnapshot s = *input.sample;
                s.sample_age_ms = static_cast<std::uint64_t>(
                    std::max<long long>(0, std::chrono::duration_cast<common::Millis>(age).count()));
                out.push_back(std::move(s));
            }
        }
        ++it;
    }
    // Has to run before the readings below, which otherwise would not include what arrived since
    // the last pass.
    if (sources.gamepads && !set.gamepads.empty()) sources.gamepads->update();
    for (GamepadInput& pad : set.gamepads) {
        auto reading = pad.gamepad->reading();
        // A failed reading leaves the gamepad out of this pass but keeps it in the set.
        if (!reading) continue;
        ControllerSnapshot s = decode_gamepad(*reading);
        s.id = pad.id;
        out.push_back(std::move(s));
    }
    return out;
}

ScanChannel::Offer ScanChannel::offer(ScanResult result) {
    std::unique_lock lock(mutex_);
    if (receiver_closed_) return Offer::Closed;
    if (slot_) {
        lock.unlock();  // the dropped result closes its interfaces outside the lock
        return Offer::Full;
    }
    slot_ = std::move(result);
    // The listener is copied under the lock and called after unlocking, so it may use the channel
    // itself without a deadlock.
    const std::function<void()> listener = listener_;
    lock.unlock();
    if (listener) listener();
    return Offer::Sent;
}

void ScanChannel::set_offer_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

std::optional<ScanResult> ScanChannel::take() {
    std::lock_guard lock(mutex_);
    // The exchange empties the slot; a plain move would leave it engaged, and later offers would
    // be answered Full.
    return std::exchange(slot_, std::nullopt);
}

void ScanChannel::close_receiver() {
    // Declared before the lock, so it is destroyed after the mutex is released and its interfaces
    // close outside the lock.
    std::optional<ScanResult> dropped;
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    dropped = std::exchange(slot_, std::nullopt);
}

void ScanChannel::close_sender() {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
}

bool ScanChannel::sender_closed() const {
    std::lock_guard lock(mutex_);
    return sender_closed_;
}

// With a pass each second, a steady change count and nothing found, enumerations run at 0 to 4 s,
// the empty set is reused from 5 s, and the next enumeration comes at 14 s, ten seconds after the
// last.
bool ScanGate::must_enumerate(std::optional<std::uint64_t> changes, common::SteadyTime now) const {
    if (!changes || !changes_ || !enumerated_at_ || !empty_ || *changes != *changes_) return true;
    if (changed_at_ && now - *changed_at_ < kChangeSettle) return true;
    return now - *enumerated_at_ >= kRescanEvery;
}

void ScanGate::enumerated(const ControllerSet& set, std::optional<std::uint64_t> changes, common::SteadyTime now) {
    // Read before empty_ is overwritten, because the test below needs the previous result.
    const bool was_empty = empty_;
    // An absent path_set does not count as empty: the HID part failed or was not there.
    empty_ = set.hid_inputs.empty() && set.gamepads.empty() && !set.message && set.path_set && set.path_set->empty();
    // The first enumeration and the one that first finds nothing count as changes: the lists may
    // still be filling in or emptying.
    if (!changes_ || changes != changes_ || !was_empty) changed_at_ = now;
    changes_ = changes;
    enumerated_at_ = now;
}

void controller_scan_thread(common::Runtime& runtime, std::shared_ptr<ScanChannel> channel,
                            ControllerSources sources) {
    ScanGate gate;
    while (!runtime.shutting_down()) {
        ScanResult result{sources.clock->now(), {}};
        // The count is taken before enumerating. A device that arrives meanwhile changes the next
        // count and so forces another enumeration.
        const auto changes = sources.devices ? sources.devices->interface_changes() : std::nullopt;
        if (gate.must_enumerate(changes, result.at)) {
            enumerate_controllers(result.set, sources);
            gate.enumerated(result.set, changes, result.at);
        } else {
            // The set must be present though empty: that tells the receiver to drop its HID
            // inputs, while an absent one tells it to keep them.
            result.set.path_set.emplace();  // the same empty set as the last enumeration
        }
        // Full is no reason to stop: this result is dropped, and the next pass offers a newer one.
        if (channel->offer(std::move(result)) == ScanChannel::Offer::Closed) break;
        if (!runtime.wait_for(kScanPeriod)) break;
    }
    channel->close_sender();
}

}  // namespace controller_hotkey
