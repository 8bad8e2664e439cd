/*
 * Carries out the game audio commands: starting, switching and stopping a conversion, changing and
 * saving parameters, reporting status and listing devices. A conversion thread receives shared
 * pointers to the parameters, status and flags, so later commands steer it by writing to those and
 * not by calling it. Commands that change state take the request lock first and the slot, status
 * or parameter lock inside it; keep that order, or two commands can deadlock. Status and device
 * queries skip the request lock.
 */
#include "game_audio/commands.h"

#include <thread>

#include "common/json_write.h"
#include "common/settings_file.h"
#include "game_audio/params.h"
#include "game_audio/session.h"
#include "game_audio/start_entry.h"

namespace game_audio {
namespace {

using common::Reply;

nlohmann::ordered_json peak_json(const std::array<float, 2>& peak) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (float p : peak) a.push_back(float_json(p));
    return a;
}

// Starts a conversion, under the slot and status locks; the old one, if any, is handed to the new
// thread to wait for.
void start_conversion(const CommandDeps& deps, std::optional<Conversion>& slot, CaptureStatus& status,
                      const std::string& endpoint, const std::string& output, std::uint64_t connection) {
    Conversion next;
    next.endpoint = endpoint;
    next.output = output;
    // Both flags are shared between the slot and the thread, so they stay valid whichever of the
    // two lets go first.
    next.stop = std::make_shared<std::atomic<bool>>(false);
    next.ended = std::make_shared<std::atomic<bool>>(false);
    next.connection = connection;
    status.message = text::kOpening;
    status.running = true;
    status.recovering = false;
    std::optional<Conversion> old;
    old.swap(slot);
    // True from the start only when there is an old conversion to wait for; while it reads true,
    // game_audio_set refuses a further switch.
    next.releasing = std::make_shared<std::atomic<bool>>(old.has_value());

    CaptureThreadInputs in;
    in.session.audio = deps.audio_system.get();
    in.session.endpoint = endpoint;
    in.session.output = output;
    in.session.backend = deps.backend;
    in.session.connection = connection;
    in.session.params = deps.audio->shared_params();
    in.session.status = deps.audio->shared_status();
    in.session.clock = deps.clock;
    // Sharing the handle keeps the old std::thread object alive after old goes out of scope here;
    // destroying it while still joinable would terminate the process.
    if (old) in.previous = old->thread;
    in.releasing = next.releasing;
    in.stop = next.stop;
    in.ended = next.ended;
    next.thread = std::make_shared<std::thread>(audio_haptics_capture_thread, std::move(in));
    // The new thread may already be running at this point, but the caller still holds the slot
    // lock, so no one who takes that lock sees the slot empty in between.
    slot = std::move(next);
}

}  // namespace

Reply game_audio_set(const CommandDeps& deps, bool enabled, const std::string& endpoint, const std::string& output) {
    Audio& audio = *deps.audio;
    // Held for the whole command, so two requests cannot interleave between the receiver check,
    // the slot change and the remembered endpoint and output.
    std::lock_guard request(audio.request_lock());
    std::uint64_t connection = 0;
    if (enabled) {
        // A busy backend fails the request at once instead of making it wait. The lock ends with
        // this block, before the slot lock is taken, so the two are not held together.
        auto lock = deps.backend ? deps.backend->try_lock() : std::nullopt;
        if (!lock) return Reply::fail(text::kBackendUnavailable);
        const auto& id = (*lock)->identity();
        if (!id || !(*lock)->connection_live()) return Reply::fail(text::kConnectReceiverFirst);
        connection = id->id;
    }
    {
        std::lock_guard slot_lock(audio.slot_lock());
        std::lock_guard status_lock(audio.shared_status()->m);
        CaptureStatus& status = audio.shared_status()->value;
        auto& slot = audio.slot();
        // Checked under the slot lock because request_stop raises the flag before it tries that
        // lock: a start is either refused here or already in the slot when request_stop gets to
        // look.
        if (audio.exiting().load()) return Reply::fail(text::kExiting);
        // An ended conversion may still sit in the slot. It counts as not live, and the next start
        // passes its thread on to be joined.
        const bool live = slot && !(slot->ended && slot->ended->load());
        if (!live) {
            if (enabled) {
                start_conversion(deps, slot, status, endpoint, output, connection);
            } else {
                status.message = text::kSwitchedOff;
                status.running = status.recovering = false;
            }
        } else if (status.running && enabled && slot->connection == connection && slot->endpoint == endpoint &&
                   slot->output == output && !slot->stop->load()) {
            // The same conversion is already running.
        } else if (enabled) {
            // Switching again must wait until the previous one has been released, so old
            // conversions do not pile up. Switching off is still accepted in that state.
            if (slot->releasing && slot->releasing->load()) return Reply::fail(text::kReleasingOld);
            slot->stop->store(true);
            status.running = status.recovering = false;
            status.peak = {};
            start_conversion(deps, slot, status, endpoint, output, connection);
        } else {
            // Only signals the thread and returns without waiting. The slot stays filled, so a
            // later start or request_stop can still reach the thread to join it.
            slot->stop->store(true);
            status.running = status.recovering = false;
            status.peak = {};
            status.message = text::kStopping;
        }
    }
    // Reached only when nothing was refused, so a failed request leaves the remembered choice
    // alone; switching off updates it too.
    audio.last_endpoint = endpoint;
    audio.last_output = output;
    return Reply::null();
}

Reply game_audio_params(Audio& audio, const common::Json& given, std::optional<bool> mode_edited) {
    // Parsed before any lock is taken, so bad input leaves the live values untouched.
    auto read = parse_params(common::json::write_compact(given));
    if (!read) return Reply::fail(read.error());
    const Params& p = read.value();
    std::lock_guard request(audio.request_lock());
    std::lock_guard lock(audio.shared_params()->m);
    Params& live = audio.shared_params()->value;
    // Only an explicit false keeps the live mode: with Wave live and Impact given, false keeps
    // Wave but takes all other values. With true or no flag the given mode wins.
    const bool edited = mode_edited ? *mode_edited : p.mode != live.mode;
    const Mode mode = edited ? p.mode : live.mode;
    live = p;
    live.mode = mode;
    return Reply::of_record(params_json(live));
}

Reply game_audio_save(Audio& audio, const std::filesystem::path& user_dir) {
    std::lock_guard request(audio.request_lock());
    Params live;
    {
        // Copied so that the file is written without holding the parameter lock, which the
        // conversion shares. The request lock stays held, so edits wait until the save is done.
        std::lock_guard lock(audio.shared_params()->m);
        live = audio.shared_params()->value;
    }
    // Values that do not pass never reach the file, which keeps its earlier content.
    if (auto bad = validate_params(live)) return Reply::fail(*bad);
    if (auto written = common::write_user_file(user_dir, kSettingsFile, write_params_pretty(live)); !written)
        return Reply::fail(written.error());
    return Reply::null();
}

// Takes the two locks one after the other, never together. Status and parameters are each
// consistent in themselves but may stem from slightly different moments.
Reply status_reply(Audio& audio) {
    CaptureStatus s;
    {
        std::lock_guard lock(audio.shared_status()->m);
        s = audio.shared_status()->value;
    }
    Params live;
    {
        std::lock_guard lock(audio.shared_params()->m);
        live = audio.shared_params()->value;
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["running"] = s.running;
    j["recovering"] = s.recovering;
    j["message"] = s.message;
    j["frames"] = s.frames;
    j["peak"] = peak_json(s.peak);
    j["droppedFrames"] = s.dropped_frames;
    j["params"] = params_json(live);
    return Reply::of_record(std::move(j));
}

Reply apply_defaults(Audio& audio) {
    std::lock_guard request(audio.request_lock());
    std::lock_guard lock(audio.shared_params()->m);
    Params& live = audio.shared_params()->value;
    Params defaults;
    // The mode counts as the user's choice and survives the reset; every other parameter returns
    // to its default.
    defaults.mode = live.mode;
    live = defaults;
    return Reply::null();
}

common::Expected<std::vector<DeviceEntry>> enumerate_audio_devices(AudioSystem& system, bool receiver) {
    common::Expected<std::vector<DeviceEntry>> result = common::Unexpected(std::string());
    // Runs on a thread of its own because the audio system needs setup per thread, which this
    // leaves off the caller's thread. Capturing by reference works since the join comes before the
    // return.
    std::thread lister([&] {
        // Declared before the enumerator and so destroyed after it; the enumerator must not
        // outlive the thread's setup.
        auto init = system.init_thread();
        if (!init) {
            result = common::Unexpected(init.error());
            return;
        }
        auto en = system.create_enumerator();
        if (!en) {
            result = common::Unexpected(en.error().text);
            return;
        }
        auto all = en.value()->render_devices();
        if (!all) {
            result = common::Unexpected(all.error().text);
            return;
        }
        std::vector<DeviceEntry> kept;
        // receiver chooses the side: true keeps the active devices whose name matches a receiver,
        // false keeps the other active ones.
        for (auto& d : all.value())
            if (d.active && is_receiver_device_name(d.name) == receiver) kept.push_back(std::move(d));
        result = std::move(kept);
    });
    lister.join();
    return result;
}

nlohmann::ordered_json devices_json(const std::vector<DeviceEntry>& devices) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& d : devices) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["id"] = d.id;
        e["name"] = d.name;
        a.push_back(std::move(e));
    }
    return a;
}

void register_commands(common::CommandTable& table, CommandDeps deps) {
    using common::CommandKind;
    // The handlers outlive this call, so they share ownership of one constant copy instead of
    // referring to the parameter.
    auto shared = std::make_shared<const CommandDeps>(std::move(deps));
    table.add("game_audio_set", CommandKind::Task, [shared](const common::Json& args, const common::CallContext&) {
        common::Args a("game_audio_set", args);
        const bool enabled = a.boolean("enabled");
        const std::string endpoint = a.text("endpoint"), output = a.text("output");
        return game_audio_set(*shared, enabled, endpoint, output);
    });
    // One loop registers both lists: false gives game_audio_endpoints, true gives
    // game_audio_outputs.
    for (bool receiver : {false, true}) {
        table.add(receiver ? "game_audio_outputs" : "game_audio_endpoints", CommandKind::Task,
                  [shared, receiver](const common::Json&, const common::CallContext&) {
                      auto devices = enumerate_audio_devices(*shared->audio_system, receiver);
                      if (!devices) return Reply::fail(devices.error());
                      return Reply::of_record(devices_json(devices.value()));
                  });
    }
    table.add("game_audio_params", CommandKind::Sync, [shared](const common::Json& args, const common::CallContext&) {
        common::Args a("game_audio_params", args);
        const common::Json& params = a.raw("params");
        return game_audio_params(*shared->audio, params, a.optional_boolean("modeEdited"));
    });
    table.add("game_audio_status", CommandKind::Sync, [shared](const common::Json&, const common::CallContext&) {
        return status_reply(*shared->audio);
    });
    table.add("game_audio_defaults", CommandKind::Sync, [shared](const common::Json&, const common::CallContext&) {
        return apply_defaults(*shared->audio);
    });
    // Parameter edits and defaults change only the live values; this command is what writes them
    // to the settings file.
    table.add("game_audio_save", CommandKind::Task, [shared](const common::Json&, const common::CallContext&) {
        return game_audio_save(*shared->audio, shared->user_dir);
    });
}

}  // namespace game_audio
