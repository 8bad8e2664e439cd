#pragma once
// The game_audio_ commands over the managed `Audio`, and the device lists they answer.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/commands.h"
#include "common/expected.h"
#include "game_audio/audio_system.h"
#include "game_audio/service.h"
#include "hid/backend.h"

namespace game_audio {

namespace text {
inline constexpr char kBackendUnavailable[] = "接收器接口暂不可用，请稍后重试";
inline constexpr char kConnectReceiverFirst[] = "请先连接接收器";
inline constexpr char kExiting[] = "控制台正在退出";
inline constexpr char kReleasingOld[] = "正在释放旧声场，稍后重试";
inline constexpr char kStopping[] = "正在停止音频转换，等待驱动释放设备…";
inline constexpr char kOpening[] = "正在打开音频转换…";
}  // namespace text

struct CommandDeps {
    std::shared_ptr<Audio> audio;
    std::shared_ptr<hid::SharedBackend> backend;
    std::shared_ptr<AudioSystem> audio_system;
    std::filesystem::path user_dir;  // where "game-audio-v2.json" is saved
    common::Clock* clock = &common::system_clock();
};

// game_audio_set, _endpoints, _outputs, _save (tasks); _params, _status, _defaults (sync, answered
// on the calling thread).
void register_commands(common::CommandTable& table, CommandDeps deps);

// The commands' bodies, for the dispatcher and the tests.
common::Reply game_audio_set(const CommandDeps& deps, bool enabled, const std::string& endpoint,
                             const std::string& output);
common::Reply game_audio_params(Audio& audio, const common::Json& params, std::optional<bool> mode_edited);
common::Reply game_audio_save(Audio& audio, const std::filesystem::path& user_dir);
common::Reply status_reply(Audio& audio);
common::Reply apply_defaults(Audio& audio);

// The active render devices whose receiver-name test equals `receiver`, in the system's order;
// on a thread of its own, which the caller waits for.
common::Expected<std::vector<DeviceEntry>> enumerate_audio_devices(AudioSystem& system, bool receiver);
nlohmann::ordered_json devices_json(const std::vector<DeviceEntry>& devices);

}  // namespace game_audio
