#pragma once
// The game presets' part in the windowed start: the game-rules file and the managed `Games`
// built from it, the watcher thread, and the preset and game commands.
#include <functional>
#include <memory>
#include <variant>
#include <optional>
#include <string>
#include <string_view>

#include "common/startup.h"
#include "game_presets/config.h"

namespace common {
class FileDialog;
}
namespace hid {
class DeviceApi;
class SharedBackend;
}  // namespace hid

namespace game_presets {

inline constexpr char kSettingsInvalidPrefix[] = "读取游戏关联失败，原文件保留：";
inline constexpr common::SettingsFile kSettings{kConfigFileName, "", kSettingsInvalidPrefix};

// Checks the game rules; throws with the refusal text.
using CheckConfig = std::function<void(std::string_view bytes)>;
// Registers game_presets::Games with the valid bytes (or none) and the load error.
using RegisterGames = std::function<void(const std::optional<std::string>& bytes,
                                         const std::optional<std::string>& load_error, common::StartContext&)>;
// The game-preset watcher, tracked.
using StartWatcher = std::function<void(common::Runtime&, common::StateRegistry&)>;

// The entry from its parts; without `register_games` the subsystem is not built.
inline common::StartEntry start_entry(CheckConfig check, RegisterGames register_games, StartWatcher watcher,
                                      std::function<void(common::CommandTable&, common::StateRegistry&)> commands) {
    common::StartEntry entry;
    entry.settings = kSettings;
    entry.built = static_cast<bool>(register_games);
    if (register_games) {
        entry.build = [check, register_games](common::StartContext& ctx,
                                              const common::SettingsRead& file) -> std::optional<std::string> {
            std::function<std::monostate(std::string_view)> parse;
            if (check) parse = [&](std::string_view bytes) { return check(bytes), std::monostate{}; };
            auto read = common::parse_settings<std::monostate>(file, kSettings, parse);
            std::optional<std::string> valid;
            if (file.kind == common::SettingsRead::Kind::Present && !read.error) valid = file.bytes;
            register_games(valid, read.error, ctx);
            return std::nullopt;
        };
    }
    if (watcher) entry.threads = [watcher](common::StartContext& ctx) { watcher(ctx.runtime, ctx.state); };
    entry.commands = std::move(commands);
    return entry;
}

// The entry of this program: the rules file in the user-data folder, the watcher over /proc and
// `devices`, and the commands with their file dialog.
struct StartDeps {
    std::shared_ptr<hid::DeviceApi> devices;
    std::shared_ptr<hid::SharedBackend> backend;
    std::function<std::shared_ptr<common::FileDialog>()> file_dialog;
};
common::StartEntry start_entry(StartDeps deps);

}  // namespace game_presets
