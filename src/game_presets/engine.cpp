/*
 * Applies a game's preset to the receiver while the game runs, and restores or keeps the
 * parameters when it exits. A scan thread runs rounds: each lists processes, looks at the
 * receiver, tries for the serial lock and the preset-apply token, then copies the configuration
 * and engine state under the games mutex. Evaluation works on that copy without the mutex and
 * takes a game from detected through pending to active over several rounds. The copy is stored
 * back only if the configuration revision is unchanged. Once the engine is refused, rounds no
 * longer evaluate.
 */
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

// Points into the configuration and the process list it was made from; both must stay unchanged
// while a match is in use.
struct Match {
    const ProcessEntry* process = nullptr;
    const Rule* rule = nullptr;
    std::uint8_t mode = 0;
    bool via_launcher = false;
};

// Gathers matches for every mode, not just the receiver's current one, because the mode is read
// later in the step. Disabled rules are left out here, so a running game whose rule gets disabled
// looks as if it had exited.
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

// A pid can be reused by a later process, so the start time and path must agree too. The path
// argument has to be normalised already; only the entry's own path is normalised here.
bool same_process(const ProcessEntry& p, std::uint32_t pid, std::uint64_t started, const std::string& path) {
    return p.pid == pid && p.started == started && normalize_process_path(p.path) == path;
}

bool listed_pid(const ProcessList& list, std::uint32_t pid) {
    return std::any_of(list.entries.begin(), list.entries.end(), [&](const ProcessEntry& p) { return p.pid == pid; });
}
// A pid that is enumerated but has no entry belongs to a process that exists but could not be
// read. Callers use the difference to avoid taking such a process for one that has exited.
bool enumerated_pid(const ProcessList& list, std::uint32_t pid) {
    return std::find(list.enumerated.begin(), list.enumerated.end(), pid) != list.enumerated.end();
}

const IgnoredProcess* ignored(const EngineStatus& e, std::uint8_t mode, const ProcessEntry& p) {
    const std::string path = normalize_process_path(p.path);
    for (const IgnoredProcess& i : e.ignored)
        if (i.mode == mode && i.pid == p.pid && i.started == p.started && i.path == path) return &i;
    return nullptr;
}

// Stops automatic switching: may_switch and take_working_copy both turn away a refused engine. The
// active game is left in place, and only the pending one is dropped.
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
        // Slots count from 0 inside and from 1 in the text: slot 2 is shown as 3.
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
    // The record carries the counters into the apply and back out. They are copied back on failure
    // as well, so the numbers used by a failed attempt are not handed out again.
    ApplyRecord rec;
    rec.request_counter = w.engine.request_counter;
    rec.generation = w.engine.generation;
    auto r = finish_preset_apply(t, rec, mode, from, to);
    w.engine.request_counter = rec.request_counter;
    w.engine.generation = rec.generation;
    w.engine.last_outcome = rec.last_outcome.empty() ? std::nullopt : std::optional(rec.last_outcome);
    w.engine.readback_stage = rec.readback_stage;
    // Sets the state but no message; the caller adds the refusal text to its own.
    if (rec.refused) {
        w.engine.recovery = kRefused;
        w.engine.pending.reset();
    }
    return r;
}

// rx must be set when a note for this mode exists, which receiver_present ensures during an
// evaluation. The board is compared so that a note left by one receiver is not shown for another.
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
        // The game argument may be the active game itself, which this call destroys, so nothing
        // may touch it afterwards.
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
    // Whatever the origin, the block now on the receiver becomes the expected one, so the next
    // check does not see the same change again.
    game.recorded = block;
    return true;
}

}  // namespace

// Gives up automatic control of a process after a manual change: it goes on the ignored list with
// the text to show, and stays there until forget_gone_ignored finds it gone. If it was the active
// game, an exit note is left to be shown after that.
void keep_manual_change(WorkingCopy& w, const IgnoredProcess& process, const std::string& text) {
    auto& e = w.engine;
    if (e.active && e.active->pid == process.pid && e.active->started == process.started &&
        e.active->path == process.path) {
        e.exit_note = ExitNote{e.active->board, e.active->mode, tx::kExitManual};
        e.restored_preset_id.reset();  // this game's exit will apply nothing
    }
    IgnoredProcess entry = process;
    entry.text = text;
    e.ignored.push_back(std::move(entry));
    e.active.reset();
    e.pending.reset();
    e.message = text;
}

// Needs an active game. An exit preset comes first, then the block from before the game, and
// otherwise nothing is written. An error means the write was not confirmed, and the caller then
// refuses; an exit preset that cannot be prepared is not an error, and gives a text while the
// parameters stay as they are.
common::Expected<std::string> restore_after_game_exit(WorkingCopy& w, PresetTransport& t, std::uint8_t mode) {
    const ActiveGame game = *w.engine.active;
    // Tells which preset the latest exit applied; an exit that applies none leaves no id behind.
    auto& restored = w.engine.restored_preset_id;
    if (game.rule.restorePresetId) {
        // The exit preset is built on the recorded block, which is what verify_active last found
        // or accepted on the receiver.
        auto preset = prepare_preset_block(w.config.banks, mode, *game.rule.restorePresetId, game.recorded);
        if (!preset) {
            restored.reset();
            return std::string(tx::kExitPresetUnavailable) + preset.error();
        }
        if (auto r = apply(w, t, mode, game.recorded, preset.value().full); !r) return common::Unexpected(r.error());
        restored = game.rule.restorePresetId;
        return std::string(tx::kExitPresetPrefix) + preset.value().name + tx::kExitPresetSuffix;
    }
    if (game.rule.restore) {
        if (auto r = apply(w, t, mode, game.recorded, game.before); !r) return common::Unexpected(r.error());
        restored.reset();
        return std::string(tx::kExitRestored);
    }
    restored.reset();
    return std::string(game.origin == ActiveGame::Origin::Applied ? tx::kExitKeptPreset : tx::kExitKeptAdjusted);
}

namespace {

// One evaluation, step by step. A step that returns false has ended the evaluation (its status
// text is set).
class Evaluation {
public:
    Evaluation(WorkingCopy& w, const ProcessList& list, PresetTransport* t, const std::optional<ReceiverView>& rx,
               common::SteadyTime now)
        : w_(w), e_(w.engine), list_(list), t_(t), rx_(rx), now_(now), matches_(all_matches(w.config, list)) {}

    // The order matters. Detections are recorded first so that the status shows them even when
    // nothing may switch. The mode has to be known before the active game is checked, and that
    // check comes before choosing a candidate, so that no later step writes over a change it has
    // not noticed.
    void run(bool refusal) {
        record_detections();
        if (!may_switch()) return;
        forget_gone_ignored();
        if (!receiver_present()) return;
        if (!recognise_reconnect()) return;
        if (!receiver_free(refusal)) return;
        if (!read_mode()) return;
        if (!mode_enabled()) return;
        if (e_.active && !verify_active()) return;
        const Match* candidate = choose_candidate();
        if (!candidate) return game_exited();
        if (keeps_running(*candidate)) return;
        if (!is_pending(*candidate)) return start_settling(*candidate);
        // The first sighting only starts the delay; a later round gets past this line if the same
        // rule and process are still the candidate.
        if (now_ - e_.pending->detected < kStabilityDelay) return;
        switch_to(*candidate);
    }

private:
    void record_detections() {
        e_.detected.clear();
        for (const Match& m : matches_) e_.detected.push_back({m.mode, m.rule->id, m.via_launcher});
    }

    // Nothing switches without a configuration, while paused or after a refusal.
    bool may_switch() {
        if (w_.load_error) {
            e_.message = *w_.load_error;
            return false;
        }
        return !e_.paused && e_.recovery != kRefused;
    }

    // Ignored processes leave once they are gone.
    void forget_gone_ignored() {
        // An entry stays while its process is listed, or while its pid is enumerated without a
        // readable entry. It goes when the pid is listed for a different process or is not
        // enumerated at all. Pid 40 enumerated but unreadable stays; pid 40 listed with another
        // start time goes.
        std::erase_if(e_.ignored, [&](const IgnoredProcess& i) {
            for (const ProcessEntry& p : list_.entries)
                if (same_process(p, i.pid, i.started, i.path)) return false;
            return listed_pid(list_, i.pid) || !enumerated_pid(list_, i.pid);
        });
    }

    bool receiver_present() {
        if (rx_) return true;
        e_.pending.reset();
        e_.mode.reset();
        // The active game is kept, so that its parameters can be compared when a receiver comes
        // back.
        if (e_.active) {
            e_.recovery = kPending;
            e_.message = tx::kDisconnectedInGame;
        } else {
            e_.message = tx::kWaitReceiver;
        }
        return false;
    }

    // A receiver seen again after it went away.
    bool recognise_reconnect() {
        // A changed device id means the receiver was plugged in again. The pending state also
        // leads here when the id is the same, because the receiver was missing or changed in an
        // earlier round.
        if ((e_.active && e_.active->device_id != rx_->device_id) || e_.recovery == kPending) {
            e_.pending.reset();
            e_.recovery = kPending;
            // Without the token this round cannot read the address; the refusal below ends the step.
            if (t_ && e_.active && e_.active->device_id != rx_->device_id &&
                (!rx_->board || rx_->board != e_.active->board)) {
                refuse(w_, tx::kNotSameReceiver);
                return false;
            }
            // Makes verify_active strict for this step: after a reconnect, a difference is refused
            // instead of being taken over as a manual change.
            reconnect_ = true;
        }
        return true;
    }

    // Whether the receiver is ours to touch right now.
    bool receiver_free(bool refusal) {
        // A refusal can come together with a transport, for example during a stick calibration, so
        // it is tested before the transport.
        if (refusal) {
            if (e_.pending) {
                // A busy receiver does not restart the delay: the pending game survives as long as
                // the device, rule and process are the same. Only a pending game that no longer
                // holds is dropped.
                const bool still = e_.pending->device_id == rx_->device_id &&
                                   std::any_of(matches_.begin(), matches_.end(), [&](const Match& m) {
                                       return m.rule->id == e_.pending->rule_id &&
                                              same_process(*m.process, e_.pending->pid, e_.pending->started,
                                                           e_.pending->path);
                                   });
                if (!still) e_.pending.reset();
            }
            e_.message = tx::kWaitUi;
            return false;
        }
        if (!t_) {
            e_.message = tx::kWaitUi;
            return false;
        }
        return true;
    }

    // The receiver's current mode from the report-25 header.
    bool read_mode() {
        std::uint8_t retries = 0;
        auto header = read_preset_feature_report(*t_, retries);
        if (!header) {
            e_.message = header.error();
            return false;
        }
        // The header is checked before its mode byte is taken, because mode_ then indexes the
        // per-mode arrays. On failure e_.mode keeps the value of the last good read.
        if (auto checked = check_full_header(header.value()); !checked) {
            e_.message = checked.error();
            return false;
        }
        mode_ = header.value()[2];
        e_.mode = mode_;
        return true;
    }

    // Mode changed under the game, or switching off for the mode.
    bool mode_enabled() {
        // The recorded block belongs to the old mode, so neither the check nor the exit restore
        // could be carried out in the new one.
        if (e_.active && e_.active->mode != mode_) {
            refuse(w_, tx::kModeChanged);
            return false;
        }
        // The active game is not dropped here. If the mode is switched on again while it is still
        // recorded, verify_active compares the parameters first.
        if (!w_.config.enabled[mode_]) {
            e_.pending.reset();
            e_.exit_note.reset();
            e_.message = tx::kModeOff;
            return false;
        }
        return true;
    }

    // Check the active game's parameters on the receiver.
    bool verify_active() {
        ActiveGame& game = *e_.active;
        // The count covers mutating writes other than LED ones. If it moved while the receiver was
        // being recognised again, the engine refuses without reading the block.
        if (reconnect_ && rx_->write_count != game.write_count) {
            refuse(w_, tx::kManualDuringReconnect);
            return false;
        }
        // Ends the round instead of letting the game pass for exited, which would write the exit
        // parameters while it may still be running.
        if (!listed_pid(list_, game.pid) && enumerated_pid(list_, game.pid)) {
            e_.message = tx::kProcessUnreadable;
            return false;
        }
        auto read = read_block(*t_, mode_);
        if (!read) {
            e_.message = read.error().text;
            return false;
        }
        if (read->block == game.recorded) {
            // Writes that left the block as recorded are accepted here, so they do not count as a
            // manual change in a later round.
            game.write_count = rx_->write_count;
            if (reconnect_) {
                // The only place where a reconnect is completed: the parameters match, so the new
                // device id is adopted and normal checks resume.
                e_.recovery.reset();
                game.device_id = rx_->device_id;
            }
        } else if (reconnect_) {
            refuse(w_, tx::kReconnectMismatch);
            return false;
        } else {
            // A separate copy of the identity, because take_over may reset the active game that
            // these values come from.
            IgnoredProcess who{mode_, game.pid, game.started, game.path, {}};
            if (!take_over(w_, *t_, mode_, rx_->write_count != game.write_count, read->block, game, who)) return false;
            game.write_count = rx_->write_count;
        }
        return true;
    }

    // The running game keeps its place; otherwise the newest match of the mode (on equal start
    // times the later one in the process list), unless ignored.
    const Match* choose_candidate() {
        const Match* candidate = nullptr;
        for (const Match& m : matches_) {
            if (m.mode != mode_) continue;
            if (e_.active && same_process(*m.process, e_.active->pid, e_.active->started, e_.active->path)) {
                // An active game is not displaced by a newer one. With A active since 100 and B
                // started at 200, A stays the candidate until its process no longer matches.
                candidate = &m;
                break;
            }
            // Matches point into the list's entries, so their addresses give the list order.
            if (!candidate || m.process->started > candidate->process->started ||
                (m.process->started == candidate->process->started &&
                 std::greater_equal<>()(m.process, candidate->process)))
                candidate = &m;
        }
        // Tested only after the choice, so an ignored newest game does not hand over to an older
        // one: with A started at 100 and B at 200 and ignored, there is no candidate, not A.
        if (candidate && ignored(e_, mode_, *candidate->process)) candidate = nullptr;
        // A pending game that is no longer the candidate is dropped, so the next candidate waits
        // its own full delay.
        if (e_.pending && (!candidate || !is_pending(*candidate))) e_.pending.reset();
        return candidate;
    }

    bool is_pending(const Match& m) const {
        return e_.pending && e_.pending->rule_id == m.rule->id &&
               same_process(*m.process, e_.pending->pid, e_.pending->started, e_.pending->path);
    }

    // No candidate: the game exited (restore by its rule), or nothing runs.
    void game_exited() {
        // The mode's candidate is gone while a game was active, so this is its exit. If the exit
        // write fails, the active game stays recorded and the engine is refused.
        if (e_.active) {
            auto exit = restore_after_game_exit(w_, *t_, mode_);
            if (!exit) {
                refuse(w_, tx::kExitUnconfirmed + exit.error());
                return;
            }
            e_.exit_note = ExitNote{rx_->board, mode_, exit.value()};
            e_.active.reset();
            e_.message = exit.value();
            return;
        }
        // With several texts possible, an ignored process in this mode comes first, then the note
        // of the last exit on this receiver, then the plain waiting text.
        const auto ign = std::find_if(e_.ignored.begin(), e_.ignored.end(),
                                      [&](const IgnoredProcess& i) { return i.mode == mode_; });
        if (ign != e_.ignored.end()) e_.message = ign->text;
        else if (exit_note_for(e_, rx_, mode_)) e_.message = e_.exit_note->text;
        else e_.message = tx::kWaitGame;
    }

    // The game keeps running.
    bool keeps_running(const Match& candidate) {
        const Rule& rule = *candidate.rule;
        if (e_.active && same_process(*candidate.process, e_.active->pid, e_.active->started, e_.active->path) &&
            e_.active->rule.id == rule.id) {
            // Takes the rule afresh from the configuration, so an edited name or exit choice
            // counts from now on. A changed preset is not written to a game that is already
            // running.
            e_.active->rule = rule;
            e_.message = active_text(*e_.active);
            return true;
        }
        return false;
    }

    // A new candidate waits for the stability delay.
    void start_settling(const Match& candidate) {
        const Rule& rule = *candidate.rule;
        const ProcessEntry& proc = *candidate.process;
        const IgnoredProcess who = as_process(proc, mode_);
        Block block;
        if (e_.active) {
            // No read is needed: verify_active has just compared this block with the receiver in
            // the same step, or replaced it with the one it read.
            block = e_.active->recorded;
        } else {
            auto read = read_block(*t_, mode_);
            if (!read) {
                e_.message = read.error().text;
                return;
            }
            block = read->block;
        }
        // The block and write count are kept so that switch_to can tell whether the parameters
        // were changed during the delay.
        e_.pending = PendingApply{proc.pid, proc.started, who.path, rule.id, now_, rx_->device_id, rx_->write_count,
                                  std::move(block)};
        e_.message = std::string(tx::kDetectedPrefix) + rule.name + tx::kDetectedSuffix;
    }

    // The stable candidate: load, check and write.
    void switch_to(const Match& candidate) {
        const Rule& rule = *candidate.rule;
        const ProcessEntry& proc = *candidate.process;
        const IgnoredProcess who = as_process(proc, mode_);
        // Checked before any further traffic with the receiver. On failure the pending game stays,
        // so the next round tries again without a new delay.
        if (!presets_available(rule)) return;
        auto read = read_block(*t_, mode_);
        if (!read) {
            e_.message = read.error().text;
            return;
        }
        const Block& block = read->block;
        // The block was verified earlier in this step, so a difference now means it changed in
        // between, and the engine refuses instead of overwriting it.
        if (e_.active && block != e_.active->recorded) {
            refuse(w_, tx::kChangedBeforeSwitch);
            return;
        }

        ActiveGame next;
        next.pid = proc.pid;
        next.started = proc.started;
        next.path = who.path;
        next.rule = rule;
        next.mode = mode_;
        next.device_id = rx_->device_id;
        next.board = rx_->board;
        // Carried over from game to game: if A started on block X and B follows without an exit in
        // between, B's exit with restore goes back to X, not to A's preset.
        next.before = e_.active ? e_.active->before : block;
        next.write_count = rx_->write_count;

        bool write;
        if (e_.active) {
            // A manual or slot choice made during the previous game is passed on to the next one
            // instead of being overwritten; only a preset the engine wrote itself is replaced.
            write = e_.active->origin == ActiveGame::Origin::Applied;
            if (!write) next.origin = e_.active->origin, next.slot = e_.active->slot, next.recorded = block;
        } else {
            // Without an active game, the preset is written only if the parameters are the same as
            // when the delay began. An overtaken pending game counts as a manual change without
            // asking about slots; any other difference goes through take_over.
            write = !e_.pending->overtaken && block == e_.pending->block;
            if (e_.pending->overtaken) next.origin = ActiveGame::Origin::Kept, next.recorded = block;
            else if (!write && !take_over(w_, *t_, mode_, rx_->write_count != e_.pending->write_count, block, next,
                                          who))
                return;
        }

        if (!write) {
            // The game becomes active without a write, with the block found on the receiver as the
            // recorded one.
            e_.active = std::move(next);
            e_.pending.reset();
            e_.message = active_text(*e_.active);
            return;
        }
        apply_and_verify(rule, who, block, std::move(next));
    }

    // The rule's preset, and its exit preset when it names one, are in the bank.
    bool presets_available(const Rule& rule) {
        if (!w_.config.banks[mode_]) {
            e_.message = kNoBankForMode;
            return false;
        }
        if (auto found = find_full_preset(w_.config.banks, mode_, rule.presetId); !found) {
            e_.message = rule.name + tx::kLoadFailed + found.error();
            return false;
        }
        // The exit preset is looked up before the game's preset is written, so that a game does
        // not start with an exit that already cannot be carried out.
        if (rule.restorePresetId) {
            if (auto found = find_full_preset(w_.config.banks, mode_, *rule.restorePresetId); !found) {
                e_.message = tx::kRestoreUnavailable + found.error();
                return false;
            }
        }
        return true;
    }

    // Writes the rule's preset; the apply reads it back before the game counts as active.
    void apply_and_verify(const Rule& rule, const IgnoredProcess& who, const Block& block, ActiveGame next) {
        auto preset = prepare_preset_block(w_.config.banks, mode_, rule.presetId, block);
        if (!preset) {
            e_.message = rule.name + tx::kLoadFailed + preset.error();
            return;
        }
        auto applied = apply(w_, *t_, mode_, block, preset.value().full);
        // Cleared whatever the result: a success makes the game active, and a failure puts it on
        // the ignored list, so neither leads to a second attempt from the same pending state.
        e_.pending.reset();
        if (!applied) {
            const std::string text = rule.name + tx::kApplyUnconfirmed + applied.error();
            IgnoredProcess entry = who;
            entry.text = text;
            // Ignored so that the following rounds do not repeat a failing write for as long as
            // this process runs.
            e_.ignored.push_back(std::move(entry));
            e_.message = e_.recovery == kRefused ? text + tx::kRefusedTail : text;
            return;
        }
        // The complete prepared block is recorded, and verify_active compares the receiver with it
        // in later rounds.
        next.recorded = preset.value().full;
        next.origin = ActiveGame::Origin::Applied;
        e_.active = std::move(next);
        e_.exit_note.reset();
        e_.message = rule.name + tx::kArrow + preset.value().name + tx::kVerifiedTail;
    }

    WorkingCopy& w_;
    // The same object as w_.engine, so changes made by apply and keep_manual_change through w_ are
    // seen here at once.
    EngineStatus& e_;
    const ProcessList& list_;
    // Null when the round has no preset-apply token; receiver_free ends the step in that case, so
    // the steps after it may use it.
    PresetTransport* t_;
    const std::optional<ReceiverView>& rx_;
    common::SteadyTime now_;
    const std::vector<Match> matches_;
    bool reconnect_ = false;
    std::uint8_t mode_ = 0;
};

}  // namespace

void evaluate_game_presets(WorkingCopy& w, const ProcessList& list, PresetTransport* t,
                           const std::optional<ReceiverView>& rx, common::SteadyTime now, bool refusal) {
    Evaluation(w, list, t, rx, now).run(refusal);
}

// Goes through all receiver interfaces other than the current one and asks for their identity
// report. One that cannot be opened or does not answer properly is passed over and does not count
// as a second receiver. A list without the current path is refused as well.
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
        // A feature report request carries the report number in its first byte.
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
    // The first condition that holds decides the stage, so a load error hides a pause, and a pause
    // hides a recovery. A refusal reason comes before the mode's own stages, even if the mode is
    // known from an earlier round.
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
        // Only detections of the current mode decide the reason, while length counts those of all
        // modes: two matches in mode 1 while the receiver is in mode 0 give length 2 and
        // "no_match_in_mode".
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

namespace {

// What the round saw of the receiver before its step.
struct RoundStart {
    std::optional<hid::DeviceInfo> identity;
    // The first count covers every mutating write and shows whether the receiver was touched
    // during the round. The second leaves out LED writes and is the one stored with pending and
    // active games.
    std::uint64_t first_count = 0, second_count = 0;
    std::optional<std::string> reason;  // the first refusal reason
};

// Without a list no exit can be recognised, so the active game is left alone. A paused or refused
// engine keeps its message.
void report_list_failure(Games& games, const std::string& error) {
    std::lock_guard lock(games.mutex());
    auto& e = games.engine();
    e.detected.clear();
    e.pending.reset();
    if (!e.paused && e.recovery != kRefused) e.message = tx::kListFailed + error;
}

// Receiver identity, write counts and the first refusal reason. False ends the round.
bool read_receiver(const WatcherDeps& d, RoundStart& r) {
    auto b = d.backend->lock_backend();
    if (!b) return false;
    r.identity = b.value()->live_identity();
    r.first_count = b.value()->write_counts()->mutating.load();
    r.second_count = b.value()->write_counts()->mutating_not_led.load();
    if (b.value()->shutdown() || b.value()->ui_busy()) r.reason = "ui_busy";
    return true;
}

// Only one receiver may be plugged in. False ends the round.
bool only_one_receiver(const WatcherDeps& d, const hid::DeviceInfo& identity) {
    Games& games = *d.games;
    bool check = false;
    {
        // Only tried, so the round gives way to a command that holds the mutex. The scope releases
        // it before the backend is asked and other devices are opened.
        std::unique_lock lock(games.mutex(), std::try_to_lock);
        if (!lock.owns_lock()) return false;
        const auto& e = games.engine();
        const bool any_on = std::any_of(games.config().enabled.begin(), games.config().enabled.end(),
                                        [](bool on) { return on; });
        // Other devices are opened only when a switch or an exit could follow: not while paused or
        // refused, and only with an active game or a mode switched on.
        check = !e.paused && e.recovery != kRefused && (e.active || any_on);
    }
    if (!check) return true;
    std::optional<std::string> path;
    {
        auto b = d.backend->lock_backend();
        if (!b) return false;
        auto p = b.value()->connection_path(identity.id);
        if (p) path = p.value();
    }
    auto single = path ? check_single_receiver(*d.devices, *path)
                       : common::Status(common::Unexpected(tx::kReceiverReplaced));
    if (!single) {
        std::lock_guard lock(games.mutex());
        games.engine().pending.reset();
        games.engine().message = single.error();
        return false;
    }
    return true;
}

// The preset-apply token for the receiver the round started with.
std::optional<PresetTransaction> take_apply_token(const WatcherDeps& d, RoundStart& r) {
    std::optional<PresetTransaction> transaction;
    if (r.identity && !r.reason) {
        transaction = begin_preset_transaction(*d.backend);
        // The token must belong to the same device and to the count seen at the start. With
        // first_count 7 and a token id of 8, something was written in between and the token is
        // given back.
        if (transaction && (transaction->device_id != r.identity->id || transaction->id != r.first_count))
            transaction.reset();
        // Without the token the pages or a write in flight own the receiver this round.
        if (!transaction) r.reason = "ui_busy";
    }
    return transaction;
}

// A stick calibration in progress, and the receiver's board.
void look_at_receiver(BackendTransport& transport, std::optional<ReceiverView>& view,
                      std::optional<std::string>& reason) {
    // Needs view to be set. This holds because a transport exists only with a token, and a token
    // is taken only with an identity.
    auto cal = transport.get_report(kStickCalibrationReport);
    // Values 1 to 4 in the third byte mean a calibration is in progress. An unreadable report also
    // gives a reason, so the step does not write without knowing.
    if (!cal) reason = "calibration_unreadable";
    else if (cal.value()[2] >= 1 && cal.value()[2] <= 4) reason = "calibration";
    if (auto addr = transport.get_report(kAddressReport))
        view->board = hid::board_key(hid::address_from_report(addr.value()));
}

// Copies the configuration and the engine state and marks the step as running. False ends the round.
bool take_working_copy(Games& games, WorkingCopy& w, std::uint64_t& revision) {
    std::unique_lock lock(games.mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    auto& e = games.engine();
    // Checked again under the mutex, since a pause or refusal may have come after the earlier
    // look.
    if (e.step_in_progress || e.paused || e.recovery == kRefused) return false;
    w = WorkingCopy{games.config(), games.load_error(), e};
    revision = games.config().revision;
    // From here on, store_working_copy has to run to clear the mark, otherwise each later round
    // would end at the check above. An early return between the two would break this.
    e.step_in_progress = true;
    return true;
}

// The receiver changed during the step: nothing pending holds, an active game is checked again.
void note_receiver_change(const WatcherDeps& d, const RoundStart& r, WorkingCopy& w) {
    auto b = d.backend->lock_backend();
    if (!b) return;
    const bool present = r.identity.has_value();
    auto now_identity = b.value()->live_identity();
    // Same means still absent, or present with the same id, and in both cases the mutating count
    // still at its value from the start of the round.
    const bool same = now_identity.has_value() == present && (!present || now_identity->id == r.identity->id) &&
                      b.value()->write_counts()->mutating.load() == r.first_count;
    if (!same) {
        w.engine.pending.reset();
        // An existing recovery state is kept, so a refusal made during the step is not weakened to
        // pending.
        if (w.engine.active && !w.engine.recovery) {
            w.engine.recovery = kPending;
            w.engine.message = tx::kReceiverChanged;
        }
    }
}

// Stores the working copy unless a save ran meanwhile; the status object to log when it changed.
std::optional<Json> store_working_copy(Games& games, WorkingCopy& w, std::uint64_t revision,
                                       const std::optional<std::string>& reason) {
    std::optional<Json> publish;
    std::lock_guard lock(games.mutex());
    auto& e = games.engine();
    e.step_in_progress = false;
    // A different revision means the step worked with outdated rules or banks. The whole copy is
    // then dropped, and only the mark and a waiting pause request are dealt with.
    if (games.config().revision == revision) {
        // A pause asked for during the step is in the live state, not in the copy, so it is taken
        // out before the copy replaces that state.
        const auto request = e.pause_request;
        w.engine.pause_request = EngineStatus::PauseRequest::None;
        w.engine.step_in_progress = false;
        if (request != EngineStatus::PauseRequest::None)
            apply_pause(w.engine, request == EngineStatus::PauseRequest::Pause);
        publish_active(w.engine);
        // Built after the pause is applied, so that the stage includes it, and before the engine
        // state is moved out of the copy.
        const Json status = engine_status_object(w, reason);
        w.engine.suspended = status["stage"] == "suspended";
        // Only a status that differs from the last published one is handed back, so an unchanged
        // state is not logged each round.
        if (w.engine.published != status) publish = status;
        w.engine.published = status;
        e = std::move(w.engine);
    } else if (e.pause_request != EngineStatus::PauseRequest::None) {
        apply_pause(e, e.pause_request == EngineStatus::PauseRequest::Pause);
    }
    return publish;
}

}  // namespace

// Asked during a write, and any doubt counts as no: without a session check, or with the mutex
// taken, the answer is false.
bool watcher_step_ready(const WatcherDeps& d) {
    if ((d.runtime && d.runtime->shutting_down()) || !d.session_unlocked || !d.session_unlocked()) return false;
    // Only tried: a command holding the lock must not wait for a write, so the write stops instead.
    std::unique_lock lock(d.games->mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const EngineStatus& e = d.games->engine();
    // Reads the live state, not the working copy, since a pause command can only show up there
    // while the step runs.
    return e.step_in_progress && e.pause_request == EngineStatus::PauseRequest::None && !e.paused;
}

// Active, pending and ignored processes need the real list to be found gone, even when no rule is
// enabled any more.
bool round_needs_process_list(Games& games) {
    std::lock_guard lock(games.mutex());
    const EngineStatus& e = games.engine();
    if (e.active || e.pending || !e.ignored.empty()) return true;
    for (const auto& rules : games.config().rules)
        for (const Rule& rule : rules)
            if (rule.enabled) return true;
    return false;
}

void run_watcher_round(const WatcherDeps& d) {
    Games& games = *d.games;
    // With no enabled rule, no active game and nothing ignored, an empty list gives the same round
    // as the real one, so the /proc scan is skipped.
    common::Expected<ProcessList> listed = ProcessList{};
    if (round_needs_process_list(games)) listed = d.processes->list_processes();
    if (!listed) return report_list_failure(games, listed.error());
    const ProcessList& list = listed.value();

    // Without a session check the session counts as locked, the same as in watcher_step_ready.
    const bool unlocked = d.session_unlocked ? d.session_unlocked() : false;
    RoundStart r;
    if (!read_receiver(d, r)) return;
    // Later checks replace an earlier reason: with busy pages and a locked session, the round
    // reports "session_locked".
    if (!unlocked) r.reason = "session_locked";
    else if (r.identity && r.identity->is_maintenance()) r.reason = "maintenance";
    // A serial port open for firmware installation.
    if (d.serial && d.serial->look() == serial::Serial::Look::PortOpen) r.reason = "serial_busy";
    if (r.identity && !r.reason && !only_one_receiver(d, *r.identity)) return;

    // The serial transaction lock for the whole round, so that no port opens while a preset is
    // written; then a look at the serial state, only tried; then the preset-apply token.
    std::unique_lock<std::mutex> serial_transaction;
    if (d.serial) {
        serial_transaction = std::unique_lock(d.serial->transaction_lock, std::try_to_lock);
        if (!serial_transaction.owns_lock()) return;
        // Looked at again because a port may have opened before the lock was taken. A busy serial
        // state ends the round, while an open port only becomes the reason, so the step still runs
        // and updates the status.
        const auto look = d.serial->look();
        if (look == serial::Serial::Look::Busy) return;
        if (look == serial::Serial::Look::PortOpen) r.reason = "serial_busy";
    }
    std::optional<PresetTransaction> transaction = take_apply_token(d, r);
    // Both are asked live at each step of a write: an exit or a pause stops it where it is.
    const auto stopping = [&d] { return d.runtime && d.runtime->shutting_down(); };
    const auto ready = [&d] { return watcher_step_ready(d); };
    // Declared after the token and the serial lock, so an early return lets go of them in the
    // right order: transport, token, lock.
    std::optional<BackendTransport> transport;
    if (transaction) transport.emplace(*d.backend, *transaction, stopping, ready);

    std::optional<ReceiverView> view;
    // The board stays unknown until look_at_receiver reads it, which needs the transport.
    if (r.identity) view = ReceiverView{r.identity->id, std::nullopt, r.second_count};
    if (transport) look_at_receiver(*transport, view, r.reason);

    WorkingCopy w;
    std::uint64_t revision = 0;
    if (!take_working_copy(games, w, revision)) return;
    evaluate_game_presets(w, list, transport ? &*transport : nullptr, view, d.clock->now(), r.reason.has_value());
    // Replaces the general waiting text that the refusal produced, but not a recovery message.
    if (!unlocked && !w.engine.recovery) w.engine.message = tx::kSessionLocked;
    note_receiver_change(d, r, w);
    // Passes the reason along, so the published stage names what held the round back.
    const std::optional<Json> publish = store_working_copy(games, w, revision, r.reason);

    // Release the token and the serial transaction lock before logging.
    transport.reset();
    transaction.reset();
    if (serial_transaction.owns_lock()) serial_transaction.unlock();
    if (publish) diagnostics::log_event(diagnostics::Level::Info, "game_presets.scan", *publish);
}

void game_preset_scan_thread(const WatcherDeps& deps) {
    // Needs a runtime, although a single round can do without one. The wait between rounds ends
    // the loop as soon as it returns false.
    while (!deps.runtime->shutting_down()) {
        run_watcher_round(deps);
        if (!deps.runtime->wait_for(kWatchPeriod)) break;
    }
}

}  // namespace game_presets
