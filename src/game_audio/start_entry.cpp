/*
 * Builds the subsystem's start entry by extending the one-argument start_entry: a strict parser
 * goes in, and the command and capture-stop steps are added. The build step must run before the
 * commands step, because it fills the folder path that both closures share.
 */
#include "game_audio/start_entry.h"

#include <stdexcept>

#include "game_audio/commands.h"
#include "game_audio/params.h"

namespace game_audio {

StartEntry start_entry(std::shared_ptr<Audio> audio, std::shared_ptr<hid::SharedBackend> backend,
                       std::shared_ptr<AudioSystem> system) {
    StartEntry entry = start_entry([](std::string_view bytes) {
        auto parsed = parse_params(bytes);
        if (!parsed) throw std::runtime_error(parsed.error());
        return parsed.value();
    });
    auto user_dir = std::make_shared<std::filesystem::path>();
    // Copied out first, since the new build step replaces entry.build and still has to call the
    // old one.
    auto read_settings = entry.build;
    entry.build = [read_settings, user_dir](common::StartContext& ctx, const common::SettingsRead& file) {
        *user_dir = ctx.user_dir;
        return read_settings(ctx, file);
    };
    entry.commands = [audio, backend, system, user_dir](common::CommandTable& table, common::StateRegistry&) {
        register_commands(table, CommandDeps{audio, backend, system, *user_dir, &common::system_clock()});
    };
    entry.stop_capture = [audio] { return audio->request_stop(); };
    return entry;
}

}  // namespace game_audio
