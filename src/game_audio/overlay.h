#pragma once
// The receiver's ordinary-vibration overlay (report 41), which holds only while it is renewed: a
// thread ("ordinary-mix") keeps it in step with the wanted state, never waiting for the backend.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/expected.h"
#include "hid/backend.h"

namespace game_audio {

inline constexpr std::uint8_t kOverlayReport = 41;
inline constexpr std::size_t kOverlaySupportByte = 21;  // counting the report number
inline constexpr common::Millis kOverlayRenew{50};
inline constexpr common::Millis kOverlayPark{10};
inline constexpr char kOverlayFirmwareTooOld[] = "叠加普通震动需要更新配套固件";
inline constexpr char kReceiverStateUnavailable[] = "接收器状态不可用";
inline constexpr char kOverlayThreadEnded[] = "普通震动续期线程已退出";
inline constexpr char kOverlayThreadName[] = "ordinary-mix";

// The 63 bytes after the report number: 4, then 1 (on) or 0 (off).
std::array<std::uint8_t, hid::kPayloadSize> overlay_report(bool on);

class Overlay {
public:
    // Starts the thread for the session's receiver connection; the system's text when it cannot.
    static common::Expected<std::unique_ptr<Overlay>> start(std::shared_ptr<hid::SharedBackend> backend,
                                                            std::uint64_t connection,
                                                            common::Clock& clock = common::system_clock());
    // Stops the thread, which switches a live overlay off once (unless the backend is busy then).
    ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // Stores the wanted state; answers the thread's failure, or that it ended without one.
    std::optional<std::string> update(bool desired);

    struct Shared;

private:
    explicit Overlay(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace game_audio
