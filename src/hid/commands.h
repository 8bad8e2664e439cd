#pragma once
// The pages' hid commands: status, inventory, reads, session-bound writes, the interface
// session and guard. Each body builds its requests under the backend lock and runs them after.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/commands.h"
#include "hid/backend.h"
#include "hid/device_api.h"
#include "hid/sessions.h"

namespace hid {

namespace text {
inline constexpr char kTwoDriverTasksPending[] =
    "两条 HID 驱动任务尚未返回，暂时无法重新识别设备。请保留未决写入记录";
inline constexpr char kBadBatchCount[] = "无效批量读取数量";
inline constexpr char kWallClockUnavailable[] = "系统时间不可用，未执行接收器写入";
inline constexpr char kWriteRequestExpired[] = "接收器写入请求已过期，未执行";
inline constexpr char kConsoleUpdating[] = "控制台正在更新";
}  // namespace text

inline constexpr std::size_t kMaxBatchReads = 16;
inline constexpr common::Millis kWriteOperationCap{4000};

// Milliseconds since the Unix epoch; negative when the system time lies before 1970.
using WallClock = std::function<long long()>;

// The steady deadline of a write that expires at `expires_at_ms` (Unix ms), at most 4 s ahead.
common::Expected<common::SteadyTime> write_deadline(common::SteadyTime steady_now, long long wall_now_ms,
                                            double expires_at_ms);

struct WriteCall {
    std::uint64_t device_id = 0;
    std::uint8_t report = 0;
    std::vector<std::uint8_t> data;
    std::uint64_t session_token = 0;
    std::optional<double> expires_at_ms;
};

class HidCommands {
public:
    // `console_update_running` answers whether a console update runs (report 42 is refused then).
    HidCommands(std::shared_ptr<SharedBackend> backend, DeviceApi& api, common::Clock& clock,
                std::function<bool()> console_update_running, WallClock wall_clock = common::unix_now_ms);

    common::Expected<nlohmann::ordered_json> status();
    common::Expected<nlohmann::ordered_json> inventory();
    common::Expected<Report> read(std::uint64_t device_id, std::uint8_t report);
    common::Expected<std::vector<Report>> read_batch(std::uint64_t device_id, const std::vector<std::uint8_t>& reports);
    common::Status write(const WriteCall& call);
    common::Expected<std::uint64_t> open_session(std::uint64_t device_id);
    common::Status close_session(std::uint64_t device_id, std::uint64_t token);
    common::Status guard(bool active);

private:
    common::Expected<SharedBackend::Lock> lock(common::Millis budget, bool wait_for_apply_token);

    std::shared_ptr<SharedBackend> backend_;
    DeviceApi& api_;
    common::Clock& clock_;
    std::function<bool()> console_update_running_;
    WallClock wall_clock_;
};

// Registers hid_status, hid_inventory, hid_read, hid_read_batch, hid_write, hid_ui_session,
// hid_ui_guard and host_wake_usb_set as tasks. `clock` must be the one the backend runs on.
void register_commands(common::CommandTable& table, std::shared_ptr<SharedBackend> backend, DeviceApi& api,
                       common::Clock& clock, std::function<bool()> console_update_running,
                       WallClock wall_clock = common::unix_now_ms);

}  // namespace hid
