#pragma once
// Finding the controllers and reading them: the receiver's HID input interfaces (through the HID
// backend's device seam) and the system's game controllers (through GamepadApi), the set they
// form, the one-slot channel from the scan thread to the hotkey loop, and the scan thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/expected.h"
#include "controller_hotkey/decode.h"
#include "controller_hotkey/service.h"
#include "hid/device_api.h"

namespace common {
class Runtime;
}

namespace controller_hotkey {

inline constexpr char kOpenFailedPrefix[] = "手柄输入接口无法共享读取：";
inline constexpr char kGamepadsUnavailablePrefix[] = "Windows 游戏输入不可用：";
inline constexpr char kNoGamepadInterfacePrefix[] = "Xbox 接收器未提供 Windows Gamepad 接口：";
inline constexpr char kInputGonePrefix[] = "手柄输入已断开：";
inline constexpr char kGamepadIdPrefix[] = "Xbox:";
inline constexpr std::uint16_t kGamepadVendorId = 0xCAFE;
inline constexpr std::uint16_t kGamepadProductId = 0x4037;
inline constexpr common::Millis kScanPeriod{1000};
inline constexpr common::Millis kSampleLife{90};  // older readings are not shown
inline constexpr int kReadsPerPass = 64;

// One game controller of the system, opened.
class Gamepad {
public:
    virtual ~Gamepad() = default;
    // The current state; none when it cannot be read.
    virtual std::optional<GamepadReading> reading() = 0;
};

// The system's game-controller interface.
class GamepadApi {
public:
    struct Listed {
        int index = 0;
        std::uint16_t vendor_id = 0;
        std::uint16_t product_id = 0;
        std::optional<std::string> id;  // the device's stable id; none when it cannot be read
    };
    virtual ~GamepadApi() = default;
    // Whether the interface could be set up at all.
    virtual bool available() const { return true; }
    // Every game controller present; the system's text when the interface is not available.
    virtual common::Expected<std::vector<Listed>> list() = 0;
    // Opens one as a gamepad of the standard layout; the system's text when it is none.
    virtual common::Expected<std::unique_ptr<Gamepad>> open(const Listed& entry) = 0;
    // Takes in what the controllers sent since the last call; once per pass, before reading.
    virtual void update() {}
};

struct HidInput {
    std::optional<ControllerSnapshot> sample;  // sample_age_ms unused
    common::SteadyTime last_sample_at;
    std::unique_ptr<hid::Device> device;
    InputLayout layout = InputLayout::Report5;
};

struct GamepadInput {
    std::string id;
    std::unique_ptr<Gamepad> gamepad;
};

struct ControllerSet {
    std::optional<std::set<std::string>> path_set;  // absent when HID enumeration failed
    std::map<std::string, HidInput> hid_inputs;     // ordered by path, byte-wise
    std::vector<GamepadInput> gamepads;
    std::optional<std::string> message;
};

// What discovery and reading use; the seams are shared with the rest of the program.
struct ControllerSources {
    hid::DeviceApi* devices = nullptr;  // null: no HID part
    GamepadApi* gamepads = nullptr;     // null: no gamepad part
    common::Clock* clock = &common::system_clock();
};

// Rebuilds `set` in place: the wanted HID interfaces (opened once each, kept when already open),
// the receiver's gamepads, and the last failure text of this scan.
void enumerate_controllers(ControllerSet& set, const ControllerSources& sources);

// Drains every input's pending reports without waiting (at most 64 per input), decodes them,
// and reads the gamepads: HID inputs in path order first, then gamepads in list order.
std::vector<ControllerSnapshot> read_controller_snapshots(ControllerSet& set, const ControllerSources& sources);

// The scan thread's result, with the monotonic time the scan began.
struct ScanResult {
    common::SteadyTime at;
    ControllerSet set;
};

// A channel with room for one result, one sender and one receiver.
class ScanChannel {
public:
    enum class Offer { Sent, Full, Closed };
    static std::shared_ptr<ScanChannel> make() { return std::make_shared<ScanChannel>(); }
    // Never waits. A full slot drops `result` (its interfaces are closed); Closed once the
    // receiver is gone.
    Offer offer(ScanResult result);
    std::optional<ScanResult> take();
    // Called (on the sender's thread) after each result that was put in the slot.
    void set_offer_listener(std::function<void()> listener);
    void close_receiver();
    void close_sender();
    bool sender_closed() const;

private:
    mutable std::mutex mutex_;
    std::optional<ScanResult> slot_;
    bool receiver_closed_ = false;
    bool sender_closed_ = false;
    std::function<void()> listener_;
};

// Whether a scan pass must enumerate again. While the last scans found nothing (no input, no
// gamepad, no failure) and the device seam saw no interface come or go, listing again would give
// the same empty set, so the pass offers that set again instead. Any change, a found controller,
// a failure, a seam that cannot watch for changes, the settle time after a change (the system's
// game-controller list can lag behind the HID nodes) and a full rescan every kRescanEvery keep
// the enumeration.
inline constexpr common::Millis kChangeSettle{5000};
inline constexpr common::Millis kRescanEvery{10000};
class ScanGate {
public:
    // `changes` is the seam's change count read before the pass.
    bool must_enumerate(std::optional<std::uint64_t> changes, common::SteadyTime now) const;
    // After an enumeration that began with `changes`.
    void enumerated(const ControllerSet& set, std::optional<std::uint64_t> changes, common::SteadyTime now);

private:
    bool empty_ = false;  // the last enumeration found nothing and failed nowhere
    std::optional<std::uint64_t> changes_;
    std::optional<common::SteadyTime> enumerated_at_;
    std::optional<common::SteadyTime> changed_at_;
};

// One scan a second until shutdown or until the receiver is gone.
void controller_scan_thread(common::Runtime& runtime, std::shared_ptr<ScanChannel> channel,
                            ControllerSources sources);

}  // namespace controller_hotkey
