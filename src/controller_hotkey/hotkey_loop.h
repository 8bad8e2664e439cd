#pragma once
// The hotkey loop: every 4 ms it takes over the scan thread's controller sets, reads every
// controller, watches for the chosen combination being held, shows or hides the console through
// the event-loop thread and gives the foreground back, keeps the status line current, and sends
// the readings to the pages while the console is in front. With no controller open there is
// nothing to read: it sleeps until a scan result, a saved setting, a change of the console window
// or shutdown wakes it, or the next repeat of the empty reading is due.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "controller_hotkey/discovery.h"
#include "controller_hotkey/service.h"
#include "controller_hotkey/state.h"

namespace common {
class EventSink;
class Runtime;
}  // namespace common

namespace controller_hotkey {

inline constexpr char kInputEvent[] = "controller-native-input";
inline constexpr char kToggleLogEvent[] = "controller.hotkey.toggle";
inline constexpr char kRequestExpired[] = "快捷键请求已过期";
inline constexpr char kSettingsChanged[] = "快捷键设置已变化";
inline constexpr char kNoConsoleWindow[] = "控制台窗口不存在";
inline constexpr char kForegroundRefused[] = "Windows 限制了前台窗口切换，请点击任务栏中的控制台或原游戏窗口";
inline constexpr char kReplyTimedOut[] = "timed out waiting on channel";
inline constexpr char kReplyClosed[] = "channel is empty and sending half is closed";
inline constexpr char kReady[] = "已就绪 · 共享读取输入，按住所选组合键唤出 / 收起";
inline constexpr char kWaitingForReceiver[] = "等待接收器的手柄输入接口…";
inline constexpr common::Millis kPassPeriod{4};
inline constexpr common::Millis kInputEventPeriod{8};
// With no controller the empty reading is repeated this often while the console is in front; the
// pages hold an empty reading for longer than that, so they keep to the native source.
inline constexpr common::Millis kEmptyInputRepeat{1000};
// The longest sleep with no controller open; below the clock-jump limit, so an idle sleep never
// reads as a jump.
inline constexpr common::Millis kIdlePassLimit{1000};
inline constexpr common::Millis kStaleInput{2000};
inline constexpr std::chrono::seconds kClockJump{2};
inline constexpr int kFocusChecks = 10;
inline constexpr common::Millis kFocusCheckPause{20};

// The desktop's windows, asked from the hotkey loop's thread (X11 with EWMH in linux/).
class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;
    virtual std::optional<WindowHandle> foreground() = 0;
    // None when the window no longer exists; else its process id (0 when it does not tell).
    virtual std::optional<std::uint32_t> window_process(WindowHandle window) = 0;
    // Restores and raises the window and asks for it to get the focus.
    virtual void activate(WindowHandle window) = 0;
    // Marks the window as wanting attention (the task bar flashes it).
    virtual void demand_attention(WindowHandle window) = 0;
    // The desktop's own window; none when the desktop has none.
    virtual std::optional<WindowHandle> shell_window() = 0;
};

// Ends the loop's sleep early. A ring while nobody waits is kept for the next wait.
class LoopWake {
public:
    void ring();
    // Sleeps up to `timeout` of the system's steady clock; true when rung.
    bool wait_for(common::Millis timeout);

private:
    std::mutex mutex_;
    std::condition_variable rung_cv_;
    bool rung_ = false;
};

// Activates the window and checks up to 10 times, 20 ms apart, that it came to the front; else
// flags it for attention and answers kForegroundRefused.
std::optional<std::string> restore_foreground_window(DesktopWindows& desktop, common::Clock& clock,
                                                     WindowHandle window);

// The receiving end of one window task's answer.
class HotkeyReplyReceiver {
public:
    explicit HotkeyReplyReceiver(std::shared_ptr<HotkeyReplySender::Slot> slot) : slot_(std::move(slot)) {}
    HotkeyReplyReceiver(HotkeyReplyReceiver&&) noexcept = default;
    ~HotkeyReplyReceiver();
    struct Answer {
        enum class Kind { Ok, Failed, TimedOut, Closed } kind = Kind::TimedOut;
        std::string text;  // Failed: the task's text
    };
    // Waits until `deadline` of `clock` (polling the clock every millisecond of its own).
    Answer wait_until(common::Clock& clock, common::SteadyTime deadline);

private:
    std::shared_ptr<HotkeyReplySender::Slot> slot_;
};
std::pair<HotkeyReplySender, HotkeyReplyReceiver> make_hotkey_reply_channel();

// The loop's own check of a request (the same test as hotkey_request_is_current).
bool request_is_current(const HotkeyRequest& request, const common::Runtime& runtime, ControllerHotkey& hotkey,
                        const common::Clock& clock);

struct HoldState {
    std::optional<common::SteadyTime> start;
    bool armed = false;
    bool fired = false;
};

struct LoopDeps {
    common::Runtime* runtime = nullptr;
    std::shared_ptr<ControllerHotkey> hotkey;
    std::shared_ptr<ScanChannel> channel;
    ControllerSources sources;
    ConsoleWindow* window = nullptr;
    DesktopWindows* desktop = nullptr;  // null: the desktop tells no foreground window
    common::EventSink* events = nullptr;
    common::Clock* clock = &common::system_clock();
    std::function<std::chrono::system_clock::time_point()> wall_clock;  // default: the system's
    // The toggle's log entry; default: the diagnostics log.
    std::function<void(bool warn, const nlohmann::json& data)> log;
};

class HotkeyLoop {
public:
    explicit HotkeyLoop(LoopDeps deps);
    ~HotkeyLoop();
    // One pass: scans taken over, controllers read, the hold rule, status and input event.
    void pass();
    // How long the loop may sleep after the pass just run: 4 ms while a controller is open; else
    // until the empty reading is due again (console in front) or kIdlePassLimit.
    common::Millis pause() const;
    // Passes until shutdown, `pause()` apart; the idle sleep ends early when `wake()` rings.
    void run();
    // Rung by a scan result, a saved setting, a change of the console window and shutdown.
    const std::shared_ptr<LoopWake>& wake() const { return wake_; }

    // For tests: what the loop holds.
    const ControllerSet& current_set() const { return set_; }
    const std::map<std::string, HoldState>& holds() const { return holds_; }
    const std::optional<std::string>& pending_message() const { return pending_; }

private:
    void take_over_scans();
    void hold_rule(const std::vector<ControllerSnapshot>& snapshots, const Status& status, bool& fired);
    void toggle();
    void update_status(const std::vector<ControllerSnapshot>& snapshots);
    void send_input(const std::vector<ControllerSnapshot>& snapshots);
    std::optional<std::string> finish(bool hide);
    void log_toggle(bool hide, const std::optional<std::string>& outcome);

    LoopDeps d_;
    ControllerSet set_;
    common::SteadyTime accept_after_;
    std::chrono::system_clock::time_point previous_wall_;
    std::optional<std::uint64_t> last_generation_;
    std::map<std::string, HoldState> holds_;
    std::optional<std::string> pending_;
    struct PreviousWindow {
        WindowHandle handle;
        std::uint32_t pid;
    };
    std::optional<PreviousWindow> previous_window_;
    bool shown_by_hotkey_ = false;
    common::SteadyTime next_emit_;
    // The last reading sent while the console was in front was empty, at this time.
    std::optional<common::SteadyTime> empty_sent_at_;
    // The last event carried controllers' readings.
    bool readings_sent_ = false;
    // The pass came too soon after such an event: the next one may go out then.
    std::optional<common::SteadyTime> input_due_;
    std::shared_ptr<LoopWake> wake_ = std::make_shared<LoopWake>();
};

// The thread body: runs the loop until shutdown.
void controller_hotkey_thread(LoopDeps deps);

}  // namespace controller_hotkey
