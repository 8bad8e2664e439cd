#pragma once
// The display switch's part in the windowed start: its settings, the managed `DisplaySwitch`
// (its threads only outside test mode), what the receiver status thread reads of it, and its
// stop in the exit sequence. Not built into this program yet.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/startup.h"
#include "common/state_registry.h"
#include "display_switch/service.h"

namespace display_switch {

inline constexpr char kSettingsFile[] = "display-switch-v1.json";
inline constexpr char kSettingsUnreadablePrefix[] = "读取显示器切换设置失败：";
inline constexpr char kSettingsInvalidPrefix[] = "读取显示器切换设置失败，原文件已保留：";
inline constexpr common::SettingsFile kSettings{kSettingsFile, kSettingsUnreadablePrefix, kSettingsInvalidPrefix};

// Reads, normalises and checks the configuration; throws with the refusal text.
using ParseConfig = std::function<Config(std::string_view bytes)>;
// Builds the display switch with its status text (the message of the configuration when there is
// no error), starting its threads when `start_threads`.
using Build = std::function<std::shared_ptr<DisplaySwitch>(Config, std::optional<std::string> error,
                                                           bool start_threads, common::EventSink*)>;

struct StartEntry : common::StartEntry {
    // What the receiver status thread reads and sets; empty without the subsystem.
    std::function<Config()> config;
    std::function<void(std::string)> status;
};

inline StartEntry start_entry(ParseConfig parse = {}, Build build = {}, std::function<Config()> config = {},
                              std::function<void(std::string)> status = {}) {
    StartEntry entry;
    entry.settings = kSettings;
    entry.built = static_cast<bool>(build);
    entry.config = std::move(config);
    entry.status = std::move(status);
    if (build) {
        entry.build = [parse, build](common::StartContext& ctx,
                                     const common::SettingsRead& file) -> std::optional<std::string> {
            auto read = common::parse_settings<Config>(file, kSettings, parse);
            if (auto display = build(read.value.value_or(Config{}), read.error, !ctx.test_mode, ctx.events))
                ctx.state.put(display);
            return std::nullopt;
        };
        entry.stop = [](common::StateRegistry& state) {
            if (auto display = state.get<DisplaySwitch>()) display->shutdown();
        };
    }
    return entry;
}

}  // namespace display_switch
