#pragma once
// The pages' hold on the receiver: the lock wait of the hid commands, the interface session
// that ties page writes to one connection, and the guard lease that keeps background users off.
#include <cstdint>
#include <span>

#include "common/clock.h"
#include "hid/backend.h"

namespace hid {

namespace text {
inline constexpr char kInterfaceBusy[] = "接收器接口繁忙，当前请求未执行，请稍后重试";
inline constexpr char kStateUnavailable[] = "接收器状态不可用";
inline constexpr char kPresetCheckRunning[] = "正在核对游戏预设，请稍后重试";
inline constexpr char kSessionEnded[] = "接收器界面会话已结束，当前写入未执行，请重新连接";
inline constexpr char kSessionExhausted[] = "UI session exhausted";
}  // namespace text

inline constexpr common::Millis kCommandLockBudget{750};
inline constexpr common::Millis kSessionOpenLockBudget{2000};
inline constexpr common::Millis kSessionLifetime{30'000};
inline constexpr common::Millis kGuardLease{4000};
// Tokens stay exact as JSON numbers in the pages.
inline constexpr std::uint64_t kLastSessionTokenBase = (std::uint64_t{1} << 53) - 2;

// Tries the lock every 5 ms until `budget` from now. With `wait_for_apply_token`, a lock taken
// while the preset engine holds its apply token is let go and tried again; at the deadline the
// lock is handed over anyway, so the caller refuses with its own text.
common::Expected<SharedBackend::Lock> acquire_backend(SharedBackend& shared, common::Clock& clock, common::Millis budget,
                                              bool wait_for_apply_token);

// Opening: ends any earlier session and answers the new token.
common::Expected<std::uint64_t> open_ui_session(Backend& backend, std::uint64_t device_id);
// Ends the session only when both device and token match; otherwise nothing changes.
void close_ui_session(Backend& backend, std::uint64_t device_id, std::uint64_t token);
// A write's claim on the session (an expired one still counts); a match renews it.
common::Expected<UiSession> accept_session_write(Backend& backend, std::uint64_t device_id, std::uint64_t token);

void set_ui_guard(Backend& backend, bool active);

// Whether a page write changes the receiver's configuration; `data` is the 63-byte payload.
bool is_ui_mutating(std::uint8_t report, std::span<const std::uint8_t> data);

}  // namespace hid
