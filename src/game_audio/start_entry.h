#pragma once
// The game-audio haptics' part in the windowed start: its settings file goes into the `Audio`
// the entry registered, its commands, and the capture's stop step in the exit sequence.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/startup.h"
#include "common/state_registry.h"
#include "game_audio/audio_system.h"
#include "game_audio/service.h"
#include "hid/backend.h"

namespace game_audio {

inline constexpr char kSettingsFile[] = "game-audio-v2.json";
inline constexpr char kSettingsInvalidPrefix[] = "音频转换参数读取失败，原文件保留：";
inline constexpr common::SettingsFile kSettings{kSettingsFile, "", kSettingsInvalidPrefix};

// Reads and checks a `Params` record; throws with the refusal text.
using ParseParams = std::function<Params(std::string_view bytes)>;

struct StartEntry : common::StartEntry {
    // The exit sequence's capture stop: asks the capture to stop and answers whether it has.
    std::function<bool()> stop_capture;
};

// A refused file keeps the defaults; its text goes to standard error and to the audio status.
// Without `parse` the slot counts as not built.
inline StartEntry start_entry(ParseParams parse = {}) {
    StartEntry entry;
    entry.settings = kSettings;
    entry.built = static_cast<bool>(parse);
    entry.build = [parse](common::StartContext& ctx, const common::SettingsRead& file) -> std::optional<std::string> {
        auto read = common::parse_settings<Params>(file, kSettings, parse);
        auto audio = ctx.state.get<Audio>();
        if (read.value && audio) audio->set_params(*read.value);
        if (read.error) {
            ctx.err << *read.error << '\n';
            if (audio) audio->set_status_message(*read.error);
        }
        return std::nullopt;
    };
    return entry;
}

// The subsystem as built: the settings file read strictly into `audio`, the game_audio_ commands
// over the backend and the audio system (saving into the user-data folder of the start), and the
// exit step that stops the capture.
StartEntry start_entry(std::shared_ptr<Audio> audio, std::shared_ptr<hid::SharedBackend> backend,
                       std::shared_ptr<AudioSystem> system);

}  // namespace game_audio
