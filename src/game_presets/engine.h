#pragma once
// The automatic preset switch: a watcher round every 2 s that matches running programs to the
// game rules of the receiver's mode, writes the rule's preset with read-back confirmation, and
// restores or keeps the parameters when the game exits.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/runtime.h"
#include "game_presets/games.h"
#include "game_presets/preset_write.h"
#include "game_presets/process_list.h"
#include "hid/backend.h"
#include "hid/device_api.h"

namespace serial {
class Serial;
}

namespace game_presets {

inline constexpr common::Millis kWatchPeriod{2000};
inline constexpr common::Millis kStabilityDelay{2000};
inline constexpr std::uint8_t kStickCalibrationReport = 12;
inline constexpr std::uint8_t kAddressReport = 42;

namespace engine_text {
inline constexpr char kListFailed[] = "游戏识别暂不可用，保留当前参数：";
inline constexpr char kSessionLocked[] = "等待 Windows 会话解锁后再应用游戏关联";
inline constexpr char kReceiverChanged[] = "接收器已变化，等待重新核对";
inline constexpr char kManyReceivers[] = "检测到多个接收器，已暂停自动预设，请只连接目标接收器";
inline constexpr char kReceiverReplaced[] = "接收器已变化，等待重新识别";
inline constexpr char kRefusedTail[] = "。已暂停自动写入，请核对接收器和参数后点击恢复自动。";
inline constexpr char kDisconnectedInGame[] = "接收器暂时断开，重连后核对参数再继续游戏关联";
inline constexpr char kWaitReceiver[] = "等待接收器连接";
inline constexpr char kNotSameReceiver[] = "无法确认重连的是原接收器";
inline constexpr char kWaitUi[] = "等待界面操作、校准或烧录结束";
inline constexpr char kModeChanged[] = "接收器 USB 模式已变化";
inline constexpr char kModeOff[] = "当前模式未开启游戏关联";
inline constexpr char kManualDuringReconnect[] = "重连期间检测到手动配置";
inline constexpr char kProcessUnreadable[] = "暂时无法确认游戏进程，保留当前参数";
inline constexpr char kReconnectMismatch[] = "回读参数与断开前的参数不一致";
inline constexpr char kSlotUnknown[] = "设备参数发生变化，无法确认当前灯位，已暂停本次自动控制";
inline constexpr char kExitUnconfirmed[] = "退出恢复未确认：";
inline constexpr char kWaitGame[] = "等待当前模式关联的游戏启动";
inline constexpr char kAutoApplied[] = "已自动应用：";
inline constexpr char kKeptManual[] = " · 已保留手动设置，退出按关联规则处理";
inline constexpr char kSlotPrefix[] = " · 已切换到灯位 ";
inline constexpr char kSlotSuffix[] = "，退出按关联规则处理";
inline constexpr char kDetectedPrefix[] = "已识别 ";
inline constexpr char kDetectedSuffix[] = "，等待稳定后加载";
inline constexpr char kLoadFailed[] = " 加载失败：";
inline constexpr char kRestoreUnavailable[] = "退出预设不可用，未切换：";
inline constexpr char kChangedBeforeSwitch[] = "预设切换前设备参数已变化";
inline constexpr char kArrow[] = " → ";
inline constexpr char kVerifiedTail[] = "，参数回读一致";
inline constexpr char kApplyUnconfirmed[] = " 加载未确认，已暂停本次自动控制：";
inline constexpr char kExitPresetUnavailable[] = "退出预设不可用，已保留当前参数：";
inline constexpr char kExitPresetPrefix[] = "游戏已退出，已应用预设「";
inline constexpr char kExitPresetSuffix[] = "」";
inline constexpr char kExitRestored[] = "上次游戏退出后，已恢复首次自动切换前的接收器参数";
inline constexpr char kExitKeptPreset[] = "上次游戏退出后，已按规则保留游戏预设";
inline constexpr char kExitKeptAdjusted[] = "游戏已退出，已按规则保留调整后的参数";
inline constexpr char kExitManual[] = "检测到手动修改，已保留手动参数，未执行退出切换";
}  // namespace engine_text

// What a step works on: copies taken under the Games lock.
struct WorkingCopy {
    Config config;
    std::optional<std::string> load_error;
    EngineStatus engine;
};

// The receiver as the round saw it at its start.
struct ReceiverView {
    std::uint64_t device_id = 0;
    std::optional<std::string> board;
    std::uint64_t write_count = 0;  // second configuration-write count
};

// One matching and apply step on `w`. `receiver` is none without a receiver; `transport` is none
// as well when this round holds no preset-apply token (then `refusal` is set).
void evaluate_game_presets(WorkingCopy& w, const ProcessList& list, PresetTransport* transport,
                           const std::optional<ReceiverView>& receiver, common::SteadyTime now, bool refusal);

// The exit action of the active game's rule: its status text, or the error text.
common::Expected<std::string> restore_after_game_exit(WorkingCopy& w, PresetTransport& t, std::uint8_t mode);
void keep_manual_change(WorkingCopy& w, const IgnoredProcess& process, const std::string& text);
// Success, or one of the two receiver texts (or an enumeration error).
common::Status check_single_receiver(hid::DeviceApi& api, const std::string& current_path);

// The status object: stage, mode, revision, generation, length, outcome, error, reason.
nlohmann::json engine_status_object(const WorkingCopy& w, const std::optional<std::string>& refusal);

struct WatcherDeps {
    common::Runtime* runtime = nullptr;
    hid::SharedBackend* backend = nullptr;
    hid::DeviceApi* devices = nullptr;
    serial::Serial* serial = nullptr;  // none: no serial port can be open
    Games* games = nullptr;
    ProcessTable* processes = nullptr;
    common::Clock* clock = nullptr;
    std::function<bool()> session_unlocked;
};

// Whether the running step may still write: session unlocked, not shutting down, and the Games
// lock free at this instant with the step still marked and no pause asked for or in force.
bool watcher_step_ready(const WatcherDeps& deps);
// Whether a round has anything to match running programs against: an enabled rule in any mode,
// an active or pending game, or an ignored process.
bool round_needs_process_list(Games& games);
// One watcher round.
void run_watcher_round(const WatcherDeps& deps);
// The watcher body: rounds until the program shuts down, parked 2 s between them.
void game_preset_scan_thread(const WatcherDeps& deps);

}  // namespace game_presets
