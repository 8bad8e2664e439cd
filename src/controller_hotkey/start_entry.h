#pragma once
// The controller hotkey's part in the windowed start: its settings and managed state (before the
// display switch), and its scan and hotkey threads (after it). Not built into this program yet.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/startup.h"
#include "controller_hotkey/service.h"

namespace controller_hotkey {

inline constexpr char kSettingsFile[] = "controller-hotkey-v1.json";
inline constexpr char kDefaultStatus[] = "已关闭 · 可选择按键和长按时间后开启";
inline constexpr char kSettingsUnreadablePrefix[] = "读取快捷键设置失败：";
inline constexpr char kSettingsInvalidPrefix[] = "读取快捷键设置失败，原文件已保留：";
inline constexpr common::SettingsFile kSettings{kSettingsFile, kSettingsUnreadablePrefix, kSettingsInvalidPrefix};

// Reads and checks a hotkey configuration; throws with the refusal text.
using ParseConfig = std::function<Config(std::string_view bytes)>;
// Registers controller_hotkey::ControllerHotkey with the configuration and its status text.
using RegisterHotkey = std::function<void(Config, std::optional<std::string> status, common::StateRegistry&)>;
// The controller scan and hotkey threads, tracked.
using StartThreads = std::function<void(common::Runtime&, common::StateRegistry&)>;

// A refused file keeps the default configuration with the refusal as its status; an absent file
// gives the default status.
inline common::StartEntry start_entry(ParseConfig parse = {}, RegisterHotkey register_hotkey = {},
                                      StartThreads threads = {}) {
    common::StartEntry entry;
    entry.settings = kSettings;
    entry.built = static_cast<bool>(register_hotkey);
    if (register_hotkey) {
        entry.build = [parse, register_hotkey](common::StartContext& ctx,
                                               const common::SettingsRead& file) -> std::optional<std::string> {
            auto read = common::parse_settings<Config>(file, kSettings, parse);
            std::optional<std::string> status = read.error;
            if (file.kind == common::SettingsRead::Kind::Absent) status = kDefaultStatus;
            register_hotkey(read.value.value_or(default_hotkey_config()), status, ctx.state);
            return std::nullopt;
        };
    }
    if (threads) entry.threads = [threads](common::StartContext& ctx) { threads(ctx.runtime, ctx.state); };
    return entry;
}

}  // namespace controller_hotkey
