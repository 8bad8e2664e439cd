#pragma once
// The controller hotkey's part in the windowed start: its settings and managed state (before the
// display switch), its scan and hotkey threads (after it), and its two commands.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/startup.h"
#include "controller_hotkey/service.h"

namespace hid {
class DeviceApi;
}

namespace controller_hotkey {

class DesktopWindows;

inline constexpr char kSettingsFile[] = "controller-hotkey-v1.json";
inline constexpr char kDefaultStatus[] = "已关闭 · 可选择按键和长按时间后开启";
inline constexpr char kWaitingForInterfaces[] = "等待手柄输入接口…";
inline constexpr char kSettingsUnreadablePrefix[] = "读取快捷键设置失败：";
inline constexpr char kSettingsInvalidPrefix[] = "读取快捷键设置失败，原文件已保留：";
inline constexpr common::SettingsFile kSettings{kSettingsFile, kSettingsUnreadablePrefix, kSettingsInvalidPrefix};

// Reads and checks a hotkey configuration; throws with the refusal text.
using ParseConfig = std::function<Config(std::string_view bytes)>;
// Registers controller_hotkey::ControllerHotkey with the configuration and its first status line.
using RegisterHotkey = std::function<void(Config, std::string status, common::StartContext&)>;
// The controller scan and hotkey threads, tracked.
using StartThreads = std::function<void(common::Runtime&, common::StateRegistry&)>;

// The first status line: a refused file keeps the defaults with the refusal; an absent or valid
// file says whether the hotkey waits for input or is off.
inline common::StartEntry start_entry(ParseConfig parse = {}, RegisterHotkey register_hotkey = {},
                                      StartThreads threads = {}) {
    common::StartEntry entry;
    entry.settings = kSettings;
    entry.built = static_cast<bool>(register_hotkey);
    if (register_hotkey) {
        entry.build = [parse, register_hotkey](common::StartContext& ctx,
                                               const common::SettingsRead& file) -> std::optional<std::string> {
            auto read = common::parse_settings<Config>(file, kSettings, parse);
            Config config = read.value.value_or(default_hotkey_config());
            std::string status = read.error             ? *read.error
                                 : read.value && config.enabled ? kWaitingForInterfaces
                                                                : kDefaultStatus;
            register_hotkey(std::move(config), std::move(status), ctx);
            return std::nullopt;
        };
    }
    if (threads) entry.threads = [threads](common::StartContext& ctx) { threads(ctx.runtime, ctx.state); };
    return entry;
}

// The entry of this program.
struct StartDeps {
    std::shared_ptr<hid::DeviceApi> devices;  // the receiver's HID seam, shared with the backend
    std::shared_ptr<ConsoleWindow> window;
    common::EventSink* events = nullptr;
    // The desktop's windows, made on the hotkey loop's thread. Empty where the desktop tells no
    // foreground window (a Wayland session): the hotkey is then reported as not supported.
    std::function<std::unique_ptr<DesktopWindows>()> desktop;
};
common::StartEntry start_entry(StartDeps deps);

}  // namespace controller_hotkey
