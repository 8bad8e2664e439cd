#pragma once
// The managed state game_presets::Games: the configuration in memory with its load error, the
// switch engine's status fields, and the one store that checks and writes the configuration file.
// Everything here is reached under Games::mutex.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/files.h"
#include "game_presets/config.h"

namespace game_presets {

inline constexpr const char* kStatusWaiting = "等待游戏启动";
inline constexpr const char* kStatusPaused = "自动切换已暂停，保留当前参数";
inline constexpr const char* kStatusResumed = "已恢复自动识别";

inline constexpr const char* kEngineChecking = "正在核对游戏预设，请稍后重试";
inline constexpr const char* kConfigDirInvalid = "游戏配置目录无效";
inline constexpr const char* kConfigLost = "游戏配置丢失，已保留备份";
inline constexpr const char* kRevisionOverflow = "配置版本溢出";
inline constexpr const char* kConfigChangedElsewhere = "游戏配置已被其他实例修改，请刷新后重试";

// A match of a running program to a rule, as games_state reports it.
struct Detection {
    std::uint8_t mode = 0;
    std::string rule_id;
    bool via_launcher = false;
};

// The game the engine switched for (or took over from the receiver), with the blocks it keeps.
struct ActiveGame {
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
    std::string path;  // normalised
    Rule rule;
    std::uint8_t mode = 0;
    std::uint64_t device_id = 0;       // the connection it was confirmed on
    std::optional<std::string> board;  // the receiver's board key
    std::vector<std::uint8_t> before;   // on the receiver before the first automatic switch
    std::vector<std::uint8_t> recorded; // what the receiver carries for the game
    enum class Origin { Applied, Kept, Slot } origin = Origin::Applied;
    std::uint8_t slot = 0;         // Slot: counted from 0
    std::uint64_t write_count = 0; // second configuration-write count at the last record
};

struct PendingApply {
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
    std::string path;
    std::string rule_id;
    common::SteadyTime detected{};
    std::uint64_t device_id = 0;
    std::uint64_t write_count = 0;
    std::vector<std::uint8_t> block;
    bool overtaken = false;  // the pages applied a preset by hand meanwhile: nothing is written
};

struct IgnoredProcess {
    std::uint8_t mode = 0;
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
    std::string path;
    std::string text;
};

struct ExitNote {
    std::optional<std::string> board;
    std::uint8_t mode = 0;
    std::string text;
};

// What the switch engine publishes and keeps between rounds.
struct EngineStatus {
    bool paused = false;
    enum class PauseRequest { None, Pause, Resume } pause_request = PauseRequest::None;
    bool step_in_progress = false;  // the watcher works on a copy; saves are refused meanwhile
    std::optional<std::uint8_t> mode;
    std::string message = kStatusWaiting;
    std::optional<std::string> active_game;
    std::optional<std::string> active_preset_id;
    std::vector<Detection> detected;
    std::uint64_t generation = 0;
    std::optional<std::string> restored_preset_id;
    std::optional<std::string> recovery;  // "pending" or "refused"
    bool suspended = false;
    std::uint8_t request_counter = 0;  // report-25 request numbers; wraps

    std::optional<ActiveGame> active;
    std::optional<PendingApply> pending;
    std::optional<ExitNote> exit_note;
    std::vector<IgnoredProcess> ignored;
    std::optional<std::string> last_outcome;
    std::optional<std::string> readback_stage;
    std::optional<nlohmann::json> published;  // the last status object logged
};

// Pause or resume on a state that no watcher step works on.
void apply_pause(EngineStatus& engine, bool paused);
// activeGame and activePresetId from the active game; the preset id only while the receiver
// carries the block the engine applied for it (not after a manual apply or a take-over).
void publish_active(EngineStatus& engine);

class Games {
public:
    // `file` is game-presets-v1.json in the user-data folder; `load_error` puts the configuration
    // in the load-failed state for the life of the program.
    Games(std::filesystem::path file, Config config, std::optional<std::string> load_error,
          common::Clock& clock = common::system_clock());

    std::mutex& mutex() { return mutex_; }

    // Under the lock.
    const Config& config() const { return config_; }
    const std::optional<std::string>& load_error() const { return load_error_; }
    const std::filesystem::path& file() const { return file_; }
    EngineStatus& engine() { return engine_; }
    const EngineStatus& engine() const { return engine_; }

    // Pause or resume automatic switching; during a watcher step only the request is kept.
    void set_paused(bool paused);

    // Checks `next` (a copy of config() with its changes, still carrying the revision it started
    // from), compares the file with memory and writes it with the next revision. On success
    // `next` becomes the configuration in memory. Takes the user-data folder lock for the write.
    common::Status store(Config next);

    // {"status": ..., "config": ...} in declared member order.
    nlohmann::ordered_json state_json() const;

private:
    std::mutex mutex_;
    std::filesystem::path file_;
    Config config_;
    std::optional<std::string> load_error_;
    EngineStatus engine_;
    common::Clock* clock_;
};

nlohmann::ordered_json status_json(const EngineStatus& status);

// The configuration for setup: the valid file's bytes (none for a missing or refused file).
// Throws std::runtime_error with the refusal text for a file that cannot be used.
Config games_config_from_file(std::string_view bytes);

}  // namespace game_presets
