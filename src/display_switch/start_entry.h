#pragma once
// The display switch's part in the windowed start: its settings, the managed `DisplaySwitch`
// (its queue, resume notices and threads only outside test mode), its commands and its stop in
// the exit sequence. The receiver status thread finds it in the managed state.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/startup.h"
#include "common/state_registry.h"
#include "display_switch/config.h"
#include "display_switch/service.h"

namespace common {
class CommandTable;
}

namespace display_switch {

class MonitorApi;
class PowerApi;

inline constexpr char kSettingsFile[] = "display-switch-v1.json";
inline constexpr char kSettingsUnreadablePrefix[] = "读取显示器切换设置失败：";
inline constexpr char kSettingsInvalidPrefix[] = "读取显示器切换设置失败，原文件已保留：";
inline constexpr common::SettingsFile kSettings{kSettingsFile, kSettingsUnreadablePrefix, kSettingsInvalidPrefix};

// Reads, normalises and checks the configuration; throws with the refusal text.
using ParseConfig = std::function<Config(std::string_view bytes)>;
// Builds the display switch with the configuration and the text that says why the defaults stay,
// starting its threads outside test mode.
using Build = std::function<std::shared_ptr<DisplaySwitch>(Config, std::optional<std::string> error,
                                                           common::StartContext&)>;
using RegisterCommands = std::function<void(common::CommandTable&, common::StateRegistry&)>;

inline common::StartEntry start_entry(ParseConfig parse = {}, Build build = {}, RegisterCommands commands = {}) {
    common::StartEntry entry;
    entry.settings = kSettings;
    entry.built = static_cast<bool>(build);
    if (build) {
        entry.build = [parse, build](common::StartContext& ctx,
                                     const common::SettingsRead& file) -> std::optional<std::string> {
            auto read = common::parse_settings<Config>(file, kSettings, parse);
            if (auto display = build(read.value.value_or(Config{}), read.error, ctx)) ctx.state.put(display);
            return std::nullopt;
        };
        entry.stop = [](common::StateRegistry& state) {
            if (auto display = state.get<DisplaySwitch>()) display->shutdown();
        };
    }
    entry.commands = std::move(commands);
    return entry;
}

// The entry of this program: monitors and power through the given seams, the settings file in the
// user-data folder.
struct StartDeps {
    std::function<std::shared_ptr<MonitorApi>()> monitors;
    std::function<std::shared_ptr<PowerApi>()> power;
};
common::StartEntry start_entry(StartDeps deps);

}  // namespace display_switch
