#pragma once
// The one-time start-up of the windowed run: settings store, module settings, managed state,
// threads, diagnostics, tray and main window, in one fixed order. Subsystems that are not part
// of this build leave their hook empty and their step does nothing.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "common/clock.h"
#include "controller_hotkey/service.h"
#include "display_switch/service.h"
#include "game_audio/service.h"
#include "hid/status_thread.h"

namespace common {
class EventSink;
class Runtime;
class StateRegistry;
}  // namespace common

namespace app {

inline constexpr char kAudioSettingsFile[] = "game-audio-v2.json";
inline constexpr char kHotkeySettingsFile[] = "controller-hotkey-v1.json";
inline constexpr char kDisplaySettingsFile[] = "display-switch-v1.json";
inline constexpr char kGamesSettingsFile[] = "game-presets-v1.json";
inline constexpr char kAutostartMarker[] = "autostart-initialized";
inline constexpr char kAutostartMarkerContent[] = "1";
inline constexpr char kSignedUpdatesDir[] = "signed-updates";
inline constexpr char kLogsDir[] = "logs";

inline constexpr char kAudioInvalidPrefix[] = "音频转换参数读取失败，原文件保留：";
inline constexpr char kHotkeyDefaultStatus[] = "已关闭 · 可选择按键和长按时间后开启";
inline constexpr char kHotkeyUnreadablePrefix[] = "读取快捷键设置失败：";
inline constexpr char kHotkeyInvalidPrefix[] = "读取快捷键设置失败，原文件已保留：";
inline constexpr char kDisplayUnreadablePrefix[] = "读取显示器切换设置失败：";
inline constexpr char kDisplayInvalidPrefix[] = "读取显示器切换设置失败，原文件已保留：";
inline constexpr char kGamesInvalidPrefix[] = "读取游戏关联失败，原文件保留：";
inline constexpr char kNotificationFailedPrefix[] = "通知注册失败：";

// A failed setup ends the start abnormally (app::kAbnormalExit) after its text on standard error.

// Where each subsystem plugs into the start. Parsers throw std::runtime_error with the refusal
// text; hooks returning an optional text report a failure with it.
struct SetupHooks {
    // Step 4: builds and registers signed_updates::Service from `signed-updates` (never fails).
    std::function<void(const std::filesystem::path& dir, common::StateRegistry&)> signed_updates;
    // Step 5: reads and checks a `Params` record.
    std::function<game_audio::Params(std::string_view bytes)> parse_audio_params;
    // Step 6: reads and checks a hotkey configuration; registers controller_hotkey::ControllerHotkey.
    std::function<controller_hotkey::Config(std::string_view bytes)> parse_hotkey_config;
    std::function<void(controller_hotkey::Config, std::optional<std::string> status, common::StateRegistry&)>
        register_hotkey;
    // Steps 7-8: reads, normalises and checks the configuration; builds the display switch with its
    // status text (the message of the configuration when there is no error), starting its threads
    // unless test mode. `config`/`set_status` are what the receiver status thread reads and sets.
    std::function<display_switch::Config(std::string_view bytes)> parse_display_config;
    std::function<std::shared_ptr<display_switch::DisplaySwitch>(display_switch::Config, std::optional<std::string> error,
                                                                 bool start_threads, common::EventSink*)>
        build_display_switch;
    std::function<display_switch::Config()> display_config;
    std::function<void(std::string)> display_status;
    // Step 9: controller scan and hotkey threads, tracked.
    std::function<void(common::Runtime&, common::StateRegistry&)> start_controller_threads;
    // Step 11: checks the game rules; registers game_presets::Games with the valid bytes (or none)
    // and the load error.
    std::function<void(std::string_view bytes)> check_games_config;
    std::function<void(const std::optional<std::string>& bytes, const std::optional<std::string>& load_error,
                       common::StateRegistry&)>
        register_games;
    // Step 12: the game-preset watcher, tracked.
    std::function<void(common::Runtime&, common::StateRegistry&)> start_game_watcher;
    // Step 13.
    std::function<std::optional<std::string>()> register_notification_identity;
    // Step 14: registers web_sync::Sync.
    std::function<void(common::StateRegistry&)> register_web_sync;
    // Step 15: the battery-notice thread, tracked, with the channel's receiving end.
    std::function<void(common::Runtime&, hid::BatteryReceiver, common::StateRegistry&)> start_battery_thread;
    // Step 17.
    std::function<std::optional<std::string>()> build_tray;
    // Step 18.
    std::function<std::optional<std::string>()> open_main_window;
};

struct SetupEnv {
    CommandLine line;
    common::StateRegistry* state = nullptr;  // holds Runtime (and the backend, audio) from the entry
    common::EventSink* events = nullptr;     // page events; may be null
    common::Clock* clock = &common::system_clock();
    std::ostream* err = nullptr;  // standard error
    std::function<std::filesystem::path()> roaming_dir;  // default: common::roaming_data_dir
    std::function<std::filesystem::path()> local_dir;    // default: common::local_data_dir
    SetupHooks hooks;
    // Names of the steps as they ran, "(skipped)" or "(not built)" appended where they did nothing.
    std::vector<std::string>* steps = nullptr;
};

// Nothing on success, else the failing step's text.
std::optional<std::string> setup_app(SetupEnv& env);

}  // namespace app
