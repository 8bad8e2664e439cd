#pragma once
// What the receiver status thread and the shell use of the display switch: its managed state,
// one cycle of the receiver's switch events, and its stop.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace display_switch {

inline constexpr int kRequestSlots = 16;
inline constexpr std::uint8_t kSwitchEventReport = 46;

// The receiver as the status thread sees it in one cycle, after its backend poll.
struct ReceiverView {
    bool present = false;          // a receiver identity is known
    std::uint64_t connection = 0;  // the identity's `id`
    bool connection_live = false;  // live and not declared void
    bool maintenance = false;      // vendor id 0xCAFE with product id 0x4041
    bool switch_events = false;    // the identity's `displaySwitchSupported`
    std::optional<std::string> board_key;  // from the receiver address, when it has one
};

// Reads report 46 of `connection` with the backend's 1.5 s deadline; nothing when the read failed.
using ReadSwitchReport = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t connection)>;

// Managed state, built by setup; owns the worker ("display-switch-ddc") and the PC-wake watcher
// ("display-switch-wake"), neither tracked by Runtime.
class DisplaySwitch {
public:
    virtual ~DisplaySwitch() = default;
    // Runs on the receiver status thread every cycle: the receiver status, then report 46 when the
    // settings and the receiver allow it, turned into at most one switch request. Never waits on
    // the worker.
    virtual void handle_switch_event_cycle(const ReceiverView& receiver, const ReadSwitchReport& read) = 0;
    // Stops the worker and the watcher, drops the pending request and the resume notices.
    virtual void shutdown() = 0;
};

}  // namespace display_switch
