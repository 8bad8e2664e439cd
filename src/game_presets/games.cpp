/*
 * Keeps the game configuration and the switch engine's status in memory, and saves configuration
 * changes under an optimistic revision check. A caller copies config(), edits the copy and hands
 * it to store, which writes it only if memory, file and copy agree on the starting point. Pausing
 * shares the engine state with the watcher, so a request made during a watcher step is parked
 * instead of applied. The JSON functions at the end turn that state into the reply for the pages.
 */
#include "game_presets/games.h"

#include <cerrno>
#include <limits>
#include <stdexcept>

#include <sys/stat.h>

#include "common/settings_file.h"

namespace game_presets {
namespace {

using OJson = nlohmann::ordered_json;

template <class T>
OJson or_null(const std::optional<T>& v) {
    return v ? OJson(*v) : OJson(nullptr);
}

enum class Presence { Present, Missing };

// lstat doesn't follow links, so a dangling symlink counts as present. Errors such as a denied
// permission are returned rather than read as missing, because store treats a missing file as a
// default configuration.
common::Expected<Presence> probe(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return Presence::Present;
    if (errno == ENOENT || errno == ENOTDIR) return Presence::Missing;
    return common::Unexpected(common::system_error_text(errno));
}

}  // namespace

Games::Games(std::filesystem::path file, Config config, std::optional<std::string> load_error, common::Clock& clock)
    : file_(std::move(file)), config_(std::move(config)), load_error_(std::move(load_error)), clock_(&clock) {}

// Pausing forgets the active game but keeps the ignored processes; resuming does the reverse,
// except that a refused recovery drops the active game too. recovery has to be tested before it is
// reset, and publish_active has to run after active has its final value.
void apply_pause(EngineStatus& e, bool paused) {
    e.pause_request = EngineStatus::PauseRequest::None;
    e.pending.reset();
    e.exit_note.reset();
    // Parameters on the receiver stay as they are either way.
    if (paused || e.recovery == "refused") e.active.reset();
    if (!paused) e.ignored.clear();
    e.recovery.reset();
    e.paused = paused;
    publish_active(e);
    e.suspended = false;
    e.message = paused ? kStatusPaused : kStatusResumed;
}

// A game with origin Kept or Slot still gets its name published, but its preset id is none.
void publish_active(EngineStatus& e) {
    e.active_game = e.active ? std::optional(e.active->rule.name) : std::nullopt;
    const bool applied = e.active && e.active->origin == ActiveGame::Origin::Applied;
    e.active_preset_id = applied ? std::optional(e.active->rule.presetId) : std::nullopt;
}

void Games::set_paused(bool paused) {
    if (engine_.step_in_progress) {
        // Only the latest request survives: Pause followed by Resume within one step leaves
        // Resume.
        engine_.pause_request = paused ? EngineStatus::PauseRequest::Pause : EngineStatus::PauseRequest::Resume;
        return;
    }
    apply_pause(engine_, paused);
}

common::Status Games::store(Config next) {
    using common::Status;
    if (engine_.step_in_progress) return common::Unexpected(kEngineChecking);
    if (load_error_) return common::Unexpected(*load_error_);
    if (auto valid = validate_games_config(next); !valid) return valid;
    const auto dir = file_.parent_path();
    if (dir.empty() || !file_.has_filename()) return common::Unexpected(kConfigDirInvalid);
    // Held in a local until return, so the file can't be changed by another holder of this lock
    // between the comparison and the write.
    auto lock = common::lock_config_dir(dir, *clock_);
    if (!lock) return common::Unexpected(lock.error());
    if (auto safe = common::check_update_path(file_); !safe) return safe;

    // Stays at its defaults when there is no file, so a first save passes only while memory holds
    // the default configuration too.
    Config on_disk;
    auto present = probe(file_);
    if (!present) return common::Unexpected(present.error());
    if (present.value() == Presence::Present) {
        auto bytes = common::read_update_file(file_, kConfigReadCap);
        if (!bytes) return common::Unexpected(bytes.error());
        auto parsed = read_games_config(bytes.value());
        if (!parsed) return common::Unexpected(parsed.error());
        if (auto valid = validate_games_config(parsed.value()); !valid) return valid;
        on_disk = std::move(parsed.value());
    } else {
        auto backup = probe(common::user_file_backup_path(file_));
        if (!backup) return common::Unexpected(backup.error());
        // A backup without its main file means data was lost; writing here would start over as if
        // nothing had existed.
        if (backup.value() == Presence::Present) return common::Unexpected(kConfigLost);
    }

    // With memory and file equal at revision 7, a copy taken at 7 is saved as 8, while one taken
    // at 6 is refused.
    if (on_disk == config_ && on_disk.revision == next.revision) {
        if (next.revision == std::numeric_limits<std::uint64_t>::max()) return common::Unexpected(kRevisionOverflow);
        next.revision += 1;
        if (auto written = common::write_user_file(file_, write_games_config(next)); !written) return written;
        // Memory changes only after the write succeeded, so a failed save leaves the old
        // configuration in force.
        config_ = std::move(next);
        return Status{};
    }
    // Another instance wrote the file: show its data from now on.
    if (on_disk.revision > config_.revision) {
        // The save is still refused after this, since the caller's edits started from older data.
        // The pending game goes because its rule id was matched against the replaced rules.
        config_ = std::move(on_disk);
        engine_.pending.reset();
    }
    return common::Unexpected(kConfigChangedElsewhere);
}

OJson status_json(const EngineStatus& s) {
    OJson j;
    j["paused"] = s.paused;
    // Unset values are written as null, so each key is present in every reply.
    j["mode"] = or_null(s.mode);
    j["message"] = s.message;
    j["activeGame"] = or_null(s.active_game);
    j["activePresetId"] = or_null(s.active_preset_id);
    j["detected"] = OJson::array();
    for (const Detection& d : s.detected) {
        OJson item;
        item["mode"] = d.mode;
        item["ruleId"] = d.rule_id;
        item["viaLauncher"] = d.via_launcher;
        j["detected"].push_back(std::move(item));
    }
    j["generation"] = s.generation;
    j["restoredPresetId"] = or_null(s.restored_preset_id);
    j["recovery"] = or_null(s.recovery);
    j["suspended"] = s.suspended;
    return j;
}

OJson Games::state_json() const {
    OJson j;
    j["status"] = status_json(engine_);
    j["config"] = config_json(config_);
    return j;
}

// Applies the same parse and validation as store does to the file, but throws the error text
// instead of returning it.
Config games_config_from_file(std::string_view bytes) {
    auto parsed = read_games_config(bytes);
    if (!parsed) throw std::runtime_error(parsed.error());
    if (auto valid = validate_games_config(parsed.value()); !valid) throw std::runtime_error(valid.error());
    return std::move(parsed.value());
}

}  // namespace game_presets
