#include "game_presets/engine.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "diagnostics/log.h"
#include "game_presets/detection.h"
#include "hid/identity.h"
#include "serial/service.h"

namespace game_presets {
namespace {

namespace tx = engine_text;
using Json = nlohmann::json;

constexpr char kRefused[] = "refused";
constexpr char kPending[] = "pending";

struct Match {
    const ProcessEntry* process = nullptr;
    const Rule* rule = nullptr;
    std::uint8_t mode = 0;
    bool via_launcher = false;
};

std::vector<Match> all_matches(const Config& config, const ProcessList& list) {
    std::vector<Match> out;
    for (std::uint8_t mode = 0; mode < kModeCount; ++mode) {
        for (const Rule& rule : config.rules[mode]) {
            if (!rule.enabled) continue;
            for (const ProcessMatch& m : detect(rule.path, list)) out.push_back({m.process, &rule, mode, m.via_launcher});
        }
    }
    return out;
}

bool same_process(const ProcessEntry& p, std::uint32_t pid, std::uint64_t started, const std::string& path) {
    return p.pid == pid && p.started == started && normalize_process_path(p.path) == path;
}

bool listed_pid(const ProcessList& list, std::uint32_t pid) {
    return std::any_of(list.entries.begin(), list.entries.end(), [&](const ProcessEntry& p) { return p.pid == pid; });
}
bool enumerated_pid(const ProcessList& list, std::uint32_t pid) {
    return std::find(list.enumerated.begin(), list.enumerated.end(), pid) != list.enumerated.end();
}

const IgnoredProcess* ignored(const EngineStatus& e, std::uint8_t mode, const ProcessEntry& p) {
    const std::string path = normalize_process_path(p.path);
    for (const IgnoredProcess& i : e.ignored)
        if (i.mode == mode && i.pid == p.pid && i.started == p.started && i.path == path) return &i;
    return nullptr;
}

void refuse(WorkingCopy& w, const std::string& text) {
    w.engine.recovery = kRefused;
    w.engine.pending.reset();
    w.engine.message = text + tx::kRefusedTail;
}

std::string active_text(const ActiveGame& a) {
    switch (a.origin) {
    case ActiveGame::Origin::Applied: return std::string(tx::kAutoApplied) + a.rule.name;
    case ActiveGame::Origin::Kept: return a.rule.name + tx::kKeptManual;
    case ActiveGame::Origin::Slot:
        return a.rule.name + tx::kSlotPrefix + std::to_string(a.slot + 1) + tx::kSlotSuffix;
    }
    return a.rule.name;
}

IgnoredProcess as_process(const ProcessEntry& p, std::uint8_t mode) {
    return {mode, p.pid, p.started, normalize_process_path(p.path), {}};
}

common::Expected<FullRead, ReadbackError> read_block(PresetTransport& t, std::uint8_t mode) {
    std::uint8_t retries = 0;
    return read_full_parameters(t, mode, std::nullopt, retries);
}

// Runs an apply and copies what it recorded into the working copy.
common::Status apply(WorkingCopy& w, PresetTransport& t, std::uint8_t mode, const Block& from,
                               const Block& to) {
    ApplyRecord rec;
    rec.request_counter = w.engine.request_counter;
    rec.generation = w.engine.generation;
    auto r = finish_preset_apply(t, rec, mode, from, to);
    w.engine.request_counter = rec.request_counter;
    w.engine.generation = rec.generation;
    w.engine.last_outcome = rec.last_outcome.empty() ? std::nullopt : std::optional(rec.last_outcome);
    w.engine.readback_stage = rec.readback_stage;
    if (rec.refused) {
        w.engine.recovery = kRefused;
        w.engine.pending.reset();
    }
    return r;
}

bool exit_note_for(const EngineStatus& e, const std::optional<ReceiverView>& rx, std::uint8_t mode) {
    return e.exit_note && e.exit_note->mode == mode && e.exit_note->board == rx->board;
}

// Whether a changed block is a confirmed LED-slot switch and can be taken over. False ends the step.
bool take_over(WorkingCopy& w, PresetTransport& t, std::uint8_t mode, bool skip, const Block& block,
               ActiveGame& game, const IgnoredProcess& process) {
    auto slot = read_led_slot_state(t, mode, skip, block);
    if (!slot) {
        w.engine.message = slot.error();
        return false;
    }
    if (slot.value().kind == LedSlotState::Kind::Unknown) {
        keep_manual_change(w, process, tx::kSlotUnknown);
        return false;
    }
    if (slot.value().kind == LedSlotState::Kind::Confirmed) {
        w.engine.generation += 1;
        game.origin = ActiveGame::Origin::Slot;
        game.slot = slot.value().slot;
    } else {
        game.origin = ActiveGame::Origin::Kept;
    }
    game.recorded = block;
    return true;
}

}  // namespace

void keep_manual_change(WorkingCopy& w, const IgnoredProcess& process, const std::string& text) {
    auto& e = w.engine;
    if (e.active && e.active->pid == process.pid && e.active->started == process.started &&
        e.active->path == process.path) {
        e.exit_note = ExitNote{e.active->board, e.active->mode, tx::kExitManual};
    }
    IgnoredProcess entry = process;
    entry.text = text;
    e.ignored.push_back(std::move(entry));
    e.active.reset();
    e.pending.reset();
    e.message = text;
}

common::Expected<std::string> restore_after_game_exit(WorkingCopy& w, PresetTransport& t, std::uint8_t mode) {
    const ActiveGame game = *w.engine.active;
    if (game.rule.restorePresetId) {
        auto preset = prepare_preset_block(w.config.banks, mode, *game.rule.restorePresetId, game.recorded);
        if (!preset) return std::string(tx::kExitPresetUnavailable) + preset.error();
        if (auto r = apply(w, t, mode, game.recorded, preset.value().full); !r) return common::Unexpected(r.error());
        w.engine.restored_preset_id = game.rule.restorePresetId;
        return std::string(tx::kExitPresetPrefix) + preset.value().name + tx::kExitPresetSuffix;
    }
    if (game.rule.restore) {
        if (auto r = apply(w, t, mode, game.recorded, game.before); !r) return common::Unexpected(r.error());
        return std::string(tx::kExitRestored);
    }
    return std::string(game.origin == ActiveGame::Origin::Applied ? tx::kExitKeptPreset : tx::kExitKeptAdjusted);
}

void evaluate_game_presets(WorkingCopy& w, const ProcessList& list, PresetTransport* t,
                           const std::optional<ReceiverView>& rx, common::SteadyTime now, bool refusal) {
    auto& e = w.engine;
    const auto matches = all_matches(w.config, list);
    e.detected.clear();
    for (const Match& m : matches) e.detected.push_back({m.mode, m.rule->id, m.via_launcher});

    // Nothing switches without a configuration, while paused or after a refusal.
    if (w.load_error) {
        e.message = *w.load_error;
        return;
    }
    if (e.paused || e.recovery == kRefused) return;

    // Ignored processes leave once they are gone.
    std::erase_if(e.ignored, [&](const IgnoredProcess& i) {
        for (const ProcessEntry& p : list.entries)
            if (same_process(p, i.pid, i.started, i.path)) return false;
        return listed_pid(list, i.pid) || !enumerated_pid(list, i.pid);
    });

    // No receiver.
    if (!rx) {
        e.pending.reset();
        e.mode.reset();
        if (e.active) {
            e.recovery = kPending;
            e.message = tx::kDisconnectedInGame;
        } else {
            e.message = tx::kWaitReceiver;
        }
        return;
    }

    // A receiver seen again after it went away.
    bool reconnect = false;
    if ((e.active && e.active->device_id != rx->device_id) || e.recovery == kPending) {
        e.pending.reset();
        e.recovery = kPending;
        // Without the token this round cannot read the address; the refusal below ends the step.
        if (t && e.active && e.active->device_id != rx->device_id && (!rx->board || rx->board != e.active->board)) {
            refuse(w, tx::kNotSameReceiver);
            return;
        }
        reconnect = true;
    }

    // The receiver is not ours to touch right now.
    if (refusal) {
        if (e.pending) {
            const bool still = e.pending->device_id == rx->device_id &&
                               std::any_of(matches.begin(), matches.end(), [&](const Match& m) {
                                   return m.rule->id == e.pending->rule_id &&
                                          same_process(*m.process, e.pending->pid, e.pending->started, e.pending->path);
                               });
            if (!still) e.pending.reset();
        }
        e.message = tx::kWaitUi;
        return;
    }
    if (!t) {
        e.message = tx::kWaitUi;
        return;
    }

    // The receiver's current mode from the report-25 header.
    std::uint8_t retries = 0;
    auto header = read_preset_feature_report(*t, retries);
    if (!header) {
        e.message = header.error();
        return;
    }
    if (auto checked = check_full_header(header.value()); !checked) {
        e.message = checked.error();
        return;
    }
    const std::uint8_t mode = header.value()[2];
    e.mode = mode;

    // Mode changed under the game, or switching off for the mode.
    if (e.active && e.active->mode != mode) {
        refuse(w, tx::kModeChanged);
        return;
    }
    if (!w.config.enabled[mode]) {
        e.pending.reset();
        e.exit_note.reset();
        e.message = tx::kModeOff;
        return;
    }

    // Check the active game's parameters on the receiver.
    if (e.active) {
        ActiveGame& game = *e.active;
        if (reconnect && rx->write_count != game.write_count) {
            refuse(w, tx::kManualDuringReconnect);
            return;
        }
        if (!listed_pid(list, game.pid) && enumerated_pid(list, game.pid)) {
            e.message = tx::kProcessUnreadable;
            return;
        }
        auto read = read_block(*t, mode);
        if (!read) {
            e.message = read.error().text;
            return;
        }
        if (read->block == game.recorded) {
            game.write_count = rx->write_count;
            if (reconnect) {
                e.recovery.reset();
                game.device_id = rx->device_id;
            }
        } else if (reconnect) {
            refuse(w, tx::kReconnectMismatch);
            return;
        } else {
            IgnoredProcess who{mode, game.pid, game.started, game.path, {}};
            if (!take_over(w, *t, mode, rx->write_count != game.write_count, read->block, game, who)) return;
            game.write_count = rx->write_count;
        }
    }

    // Candidate choice.
    const Match* candidate = nullptr;
    for (const Match& m : matches) {
        if (m.mode != mode) continue;
        if (e.active && same_process(*m.process, e.active->pid, e.active->started, e.active->path)) {
            candidate = &m;
            break;
        }
        if (!candidate || m.process->started >= candidate->process->started) candidate = &m;
    }
    if (candidate && ignored(e, mode, *candidate->process)) candidate = nullptr;
    const auto is_pending = [&](const Match& m) {
        return e.pending && e.pending->rule_id == m.rule->id &&
               same_process(*m.process, e.pending->pid, e.pending->started, e.pending->path);
    };
    if (e.pending && (!candidate || !is_pending(*candidate))) e.pending.reset();

    // No candidate: the game exited.
    if (!candidate) {
        if (e.active) {
            auto exit = restore_after_game_exit(w, *t, mode);
            if (!exit) {
                refuse(w, tx::kExitUnconfirmed + exit.error());
                return;
            }
            e.exit_note = ExitNote{rx->board, mode, exit.value()};
            e.active.reset();
            e.message = exit.value();
            return;
        }
        const auto ign = std::find_if(e.ignored.begin(), e.ignored.end(),
                                      [&](const IgnoredProcess& i) { return i.mode == mode; });
        if (ign != e.ignored.end()) e.message = ign->text;
        else if (exit_note_for(e, rx, mode)) e.message = e.exit_note->text;
        else e.message = tx::kWaitGame;
        return;
    }

    const Rule& rule = *candidate->rule;
    const ProcessEntry& proc = *candidate->process;
    const IgnoredProcess who = as_process(proc, mode);

    // The game keeps running.
    if (e.active && same_process(proc, e.active->pid, e.active->started, e.active->path) &&
        e.active->rule.id == rule.id) {
        e.active->rule = rule;
        e.message = active_text(*e.active);
        return;
    }

    // A new candidate waits for the stability delay.
    if (!is_pending(*candidate)) {
        Block block;
        if (e.active) {
            block = e.active->recorded;
        } else {
            auto read = read_block(*t, mode);
            if (!read) {
                e.message = read.error().text;
                return;
            }
            block = read->block;
        }
        e.pending = PendingApply{proc.pid, proc.started, who.path, rule.id, now, rx->device_id, rx->write_count,
                                 std::move(block)};
        e.message = std::string(tx::kDetectedPrefix) + rule.name + tx::kDetectedSuffix;
        return;
    }

    // The stable candidate: load, check and write.
    if (now - e.pending->detected < kStabilityDelay) return;
    if (!w.config.banks[mode]) {
        e.message = kNoBankForMode;
        return;
    }
    if (auto found = find_full_preset(w.config.banks, mode, rule.presetId); !found) {
        e.message = rule.name + tx::kLoadFailed + found.error();
        return;
    }
    if (rule.restorePresetId) {
        if (auto found = find_full_preset(w.config.banks, mode, *rule.restorePresetId); !found) {
            e.message = tx::kRestoreUnavailable + found.error();
            return;
        }
    }
    auto read = read_block(*t, mode);
    if (!read) {
        e.message = read.error().text;
        return;
    }
    const Block& block = read->block;
    if (e.active && block != e.active->recorded) {
        refuse(w, tx::kChangedBeforeSwitch);
        return;
    }

    ActiveGame next;
    next.pid = proc.pid;
    next.started = proc.started;
    next.path = who.path;
    next.rule = rule;
    next.mode = mode;
    next.device_id = rx->device_id;
    next.board = rx->board;
    next.before = e.active ? e.active->before : block;
    next.write_count = rx->write_count;

    bool write;
    if (e.active) {
        write = e.active->origin == ActiveGame::Origin::Applied;
        if (!write) next.origin = e.active->origin, next.slot = e.active->slot, next.recorded = block;
    } else {
        write = !e.pending->overtaken && block == e.pending->block;
        if (e.pending->overtaken) next.origin = ActiveGame::Origin::Kept, next.recorded = block;
        else if (!write && !take_over(w, *t, mode, rx->write_count != e.pending->write_count, block, next, who)) return;
    }

    if (!write) {
        e.active = std::move(next);
        e.pending.reset();
        e.message = active_text(*e.active);
        return;
    }

    auto preset = prepare_preset_block(w.config.banks, mode, rule.presetId, block);
    if (!preset) {
        e.message = rule.name + tx::kLoadFailed + preset.error();
        return;
    }
    auto applied = apply(w, *t, mode, block, preset.value().full);
    e.pending.reset();
    if (!applied) {
        const std::string text = rule.name + tx::kApplyUnconfirmed + applied.error();
        if (e.recovery == kRefused) {
            e.message = text + tx::kRefusedTail;
            return;
        }
        IgnoredProcess entry = who;
        entry.text = text;
        e.ignored.push_back(std::move(entry));
        e.message = text;
        return;
    }
    next.recorded = preset.value().full;
    next.origin = ActiveGame::Origin::Applied;
    e.active = std::move(next);
    e.exit_note.reset();
    e.message = rule.name + tx::kArrow + preset.value().name + tx::kVerifiedTail;
}

common::Status check_single_receiver(hid::DeviceApi& api, const std::string& current_path) {
    auto list = api.enumerate(0, 0);
    if (!list) return common::Unexpected(list.error().text);
    bool current = false;
    for (const hid::InterfaceInfo& info : list.value()) {
        if (!hid::is_receiver_interface(info)) continue;
        if (hid::same_path(info.path, current_path)) {
            current = true;
            continue;
        }
        auto device = api.open(info.path);
        if (!device) continue;
        std::array<std::uint8_t, hid::kReportSize> buf{};
        buf[0] = hid::report_id::kIdentity;
        auto got = device.value()->get_feature_report(buf);
        if (got && hid::check_identity_report(buf).ok) return common::Unexpected(tx::kManyReceivers);
    }
    if (!current) return common::Unexpected(tx::kReceiverReplaced);
    return {};
}

Json engine_status_object(const WorkingCopy& w, const std::optional<std::string>& refusal) {
    const auto& e = w.engine;
    std::string stage;
    const bool mode_known = e.mode.has_value();
    const auto in_mode = [&](const auto& pred) {
        return mode_known && std::any_of(e.ignored.begin(), e.ignored.end(), pred);
    };
    if (w.load_error) stage = "config_error";
    else if (e.paused) stage = "paused";
    else if (e.recovery) stage = *e.recovery;
    else if (mode_known && !refusal) {
        const std::uint8_t m = *e.mode;
        if (!w.config.enabled[m]) stage = "disabled";
        else if (e.pending) stage = "pending_apply";
        else if (!e.active && in_mode([&](const IgnoredProcess& i) { return i.mode == m; })) stage = "suspended";
        else if (!e.active && e.exit_note && e.exit_note->mode == m) stage = "finished";
        else if (!e.active) stage = "waiting";
        else stage = "active";
    } else if (refusal) stage = *refusal;
    else stage = "offline";

    bool matched = false, launcher = false;
    for (const Detection& d : e.detected) {
        if (!mode_known || d.mode != *e.mode) continue;
        matched = true;
        launcher = launcher || d.via_launcher;
    }
    Json j;
    j["stage"] = stage;
    j["mode"] = mode_known ? Json(*e.mode) : Json(nullptr);
    j["revision"] = w.config.revision;
    j["generation"] = e.generation;
    j["length"] = e.detected.size();
    j["outcome"] = e.last_outcome ? Json(*e.last_outcome) : Json(nullptr);
    j["error"] = e.readback_stage ? Json(*e.readback_stage) : Json(nullptr);
    j["reason"] = launcher ? "packaged_game" : matched ? "matched" : "no_match_in_mode";
    return j;
}

void run_watcher_round(const WatcherDeps& d) {
    Games& games = *d.games;
    // The process list.
    auto listed = d.processes->list_processes();
    if (!listed) {
        std::lock_guard lock(games.mutex());
        auto& e = games.engine();
        e.detected.clear();
        e.pending.reset();
        if (!e.paused && e.recovery != kRefused) e.message = tx::kListFailed + listed.error();
        return;
    }
    const ProcessList& list = listed.value();

    const bool unlocked = d.session_unlocked ? d.session_unlocked() : false;

    // Receiver identity, write counts and the first refusal reason.
    std::optional<hid::DeviceInfo> identity;
    std::uint64_t first_count = 0, second_count = 0;
    std::optional<std::string> reason;
    {
        auto b = d.backend->lock_backend();
        if (!b) return;
        identity = b.value()->live_identity();
        first_count = b.value()->write_counts()->mutating.load();
        second_count = b.value()->write_counts()->mutating_not_led.load();
        if (b.value()->shutdown() || b.value()->ui_busy()) reason = "ui_busy";
    }
    if (!unlocked) reason = "session_locked";
    else if (identity && identity->is_maintenance()) reason = "maintenance";

    // A serial port open for firmware installation.
    if (d.serial && d.serial->port_open()) reason = "serial_busy";

    // Only one receiver may be plugged in.
    if (identity && !reason) {
        bool check = false;
        {
            std::unique_lock lock(games.mutex(), std::try_to_lock);
            if (!lock.owns_lock()) return;
            const auto& e = games.engine();
            const bool any_on = std::any_of(games.config().enabled.begin(), games.config().enabled.end(),
                                            [](bool on) { return on; });
            check = !e.paused && e.recovery != kRefused && (e.active || any_on);
        }
        if (check) {
            std::optional<std::string> path;
            {
                auto b = d.backend->lock_backend();
                if (!b) return;
                auto p = b.value()->connection_path(identity->id);
                if (p) path = p.value();
            }
            auto single = path ? check_single_receiver(*d.devices, *path)
                               : common::Status(common::Unexpected(tx::kReceiverReplaced));
            if (!single) {
                std::lock_guard lock(games.mutex());
                games.engine().pending.reset();
                games.engine().message = single.error();
                return;
            }
        }
    }

    // The serial operation lock, then the preset-apply token.
    std::unique_lock<std::mutex> serial_op;
    if (d.serial) {
        serial_op = std::unique_lock(d.serial->operation, std::try_to_lock);
        if (!serial_op.owns_lock()) return;
        if (d.serial->port_open()) reason = "serial_busy";
    }
    std::optional<PresetTransaction> transaction;
    if (identity && !reason) {
        transaction = begin_preset_transaction(*d.backend);
        if (transaction && (transaction->device_id != identity->id || transaction->id != first_count))
            transaction.reset();
        // Without the token the pages or a write in flight own the receiver this round.
        if (!transaction) reason = "ui_busy";
    }
    // Runtime keeps its flag private; `ready` reads it live.
    std::atomic<bool> stop{d.runtime && d.runtime->shutting_down()};
    const auto ready = [&d, &games] {
        if ((d.runtime && d.runtime->shutting_down()) || !d.session_unlocked || !d.session_unlocked()) return false;
        // A lock held elsewhere is a command's short look; the step is ours until we clear it.
        std::unique_lock lock(games.mutex(), std::try_to_lock);
        return !lock.owns_lock() || games.engine().step_in_progress;
    };
    std::optional<BackendTransport> transport;
    if (transaction) transport.emplace(*d.backend, *transaction, stop, ready);

    std::optional<ReceiverView> view;
    if (identity) view = ReceiverView{identity->id, std::nullopt, second_count};
    if (transport) {
        // A stick calibration in progress.
        auto cal = transport->get_report(kStickCalibrationReport);
        if (!cal) reason = "calibration_unreadable";
        else if (cal.value()[2] >= 1 && cal.value()[2] <= 4) reason = "calibration";
        if (auto addr = transport->get_report(kAddressReport))
            view->board = hid::board_key(hid::address_from_report(addr.value()));
    }

    // The working copy.
    WorkingCopy w;
    std::uint64_t revision = 0;
    {
        std::unique_lock lock(games.mutex(), std::try_to_lock);
        if (!lock.owns_lock()) return;
        auto& e = games.engine();
        if (e.step_in_progress || e.paused || e.recovery == kRefused) return;
        w = WorkingCopy{games.config(), games.load_error(), e};
        revision = games.config().revision;
        e.step_in_progress = true;
    }

    const bool present = identity.has_value();
    evaluate_game_presets(w, list, transport ? &*transport : nullptr, view, d.clock->now(), reason.has_value());
    if (!unlocked && !w.engine.recovery) w.engine.message = tx::kSessionLocked;

    // The receiver changed during the step.
    {
        auto b = d.backend->lock_backend();
        if (b) {
            auto now_identity = b.value()->live_identity();
            const bool same = now_identity.has_value() == present &&
                              (!present || now_identity->id == identity->id) &&
                              b.value()->write_counts()->mutating.load() == first_count;
            if (!same) {
                w.engine.pending.reset();
                if (w.engine.active && !w.engine.recovery) {
                    w.engine.recovery = kPending;
                    w.engine.message = tx::kReceiverChanged;
                }
            }
        }
    }

    // Store the working copy unless a save ran meanwhile.
    std::optional<Json> publish;
    {
        std::lock_guard lock(games.mutex());
        auto& e = games.engine();
        e.step_in_progress = false;
        if (games.config().revision == revision) {
            const auto request = e.pause_request;
            w.engine.pause_request = EngineStatus::PauseRequest::None;
            w.engine.step_in_progress = false;
            if (request != EngineStatus::PauseRequest::None)
                apply_pause(w.engine, request == EngineStatus::PauseRequest::Pause);
            w.engine.active_game = w.engine.active ? std::optional(w.engine.active->rule.name) : std::nullopt;
            w.engine.active_preset_id =
                w.engine.active ? std::optional(w.engine.active->rule.presetId) : std::nullopt;
            const Json status = engine_status_object(w, reason);
            w.engine.suspended = status["stage"] == "suspended";
            if (w.engine.published != status) publish = status;
            w.engine.published = status;
            e = std::move(w.engine);
        } else if (e.pause_request != EngineStatus::PauseRequest::None) {
            apply_pause(e, e.pause_request == EngineStatus::PauseRequest::Pause);
        }
    }
    // Release the token before logging.
    transport.reset();
    transaction.reset();

    if (publish) diagnostics::log_event(diagnostics::Level::Info, "game_presets.scan", *publish);
}

void game_preset_scan_thread(const WatcherDeps& deps) {
    while (!deps.runtime->shutting_down()) {
        run_watcher_round(deps);
        if (!deps.runtime->wait_for(kWatchPeriod)) break;
    }
}

}  // namespace game_presets
