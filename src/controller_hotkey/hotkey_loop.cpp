/*
 * Watches the controllers for a held button combination and shows or hides the console window when
 * the hold is complete. HotkeyLoop::run repeats pass, which takes over scan results, reads the
 * controllers, applies hold_rule and calls toggle when it fires. toggle posts a task to the window
 * side, waits on a one-answer reply channel and lets finish move the foreground. Status changes
 * and input readings leave as events from the same pass. The controller set and hold states belong
 * to the loop, the hotkey status is shared under its mutex, and LoopWake cuts idle sleeps short.
 */
#include "controller_hotkey/hotkey_loop.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/commands.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "diagnostics/log.h"

namespace controller_hotkey {

// ---- the reply channel of one window task ----

struct HotkeyReplySender::Slot {
    // Guards the fields below. Both ends share the slot, so it outlives whichever end goes first.
    std::mutex mutex;
    bool sender_open = true;
    bool receiver_open = true;
    bool answered = false;
    std::optional<std::string> failure;
};

// The old slot moves into a local whose destructor marks the sender as closed, so a receiver
// waiting on it learns of that before its deadline.
HotkeyReplySender& HotkeyReplySender::operator=(HotkeyReplySender&& other) noexcept {
    if (this != &other) {
        HotkeyReplySender dropped(std::move(*this));
        slot_ = std::move(other.slot_);
    }
    return *this;
}

// A sender that was moved from has no slot and changes nothing. Otherwise closing without an
// answer lets the receiver stop waiting.
HotkeyReplySender::~HotkeyReplySender() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->sender_open = false;
}

// An empty optional reports success, a text reports failure. The first answer counts; the return
// value is false when there is no slot, the receiver is gone or an answer was already given.
bool HotkeyReplySender::send(std::optional<std::string> failure) {
    if (!slot_) return false;
    std::lock_guard lock(slot_->mutex);
    if (!slot_->receiver_open || slot_->answered) return false;
    slot_->answered = true;
    slot_->failure = std::move(failure);
    return true;
}

HotkeyReplyReceiver::~HotkeyReplyReceiver() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->receiver_open = false;
}

constexpr common::Millis kReplyPoll{5};

HotkeyReplyReceiver::Answer HotkeyReplyReceiver::wait_until(common::Clock& clock, common::SteadyTime deadline) {
    while (true) {
        {
            std::lock_guard lock(slot_->mutex);
            // Checked before sender_open and the deadline: a sender usually goes away right after
            // answering, and that answer must not be lost as Closed or TimedOut.
            if (slot_->answered) {
                if (slot_->failure) return {Answer::Kind::Failed, *slot_->failure};
                return {Answer::Kind::Ok, {}};
            }
            if (!slot_->sender_open) return {Answer::Kind::Closed, kReplyClosed};
        }
        const auto now = clock.now();
        if (now >= deadline) return {Answer::Kind::TimedOut, kReplyTimedOut};
        // Rounding up avoids a busy loop of zero sleeps near the deadline: 0.3 ms left sleeps 1
        // ms, 20 ms left sleeps the 5 ms poll.
        clock.sleep_for(std::min(kReplyPoll, std::chrono::ceil<common::Millis>(deadline - now)));
    }
}

std::pair<HotkeyReplySender, HotkeyReplyReceiver> make_hotkey_reply_channel() {
    auto slot = std::make_shared<HotkeyReplySender::Slot>();
    return {HotkeyReplySender(slot), HotkeyReplyReceiver(slot)};
}

// ---- the loop's wake-up ----

void LoopWake::ring() {
    {
        // Set under the mutex, so a ring cannot slip in between the waiter's check of the flag and
        // its sleep.
        std::lock_guard lock(mutex_);
        rung_ = true;
    }
    rung_cv_.notify_one();
}

// A ring that came before the wait is still remembered and ends it at once; several rings before
// one wait count as one. Returns false when the time ran out.
bool LoopWake::wait_for(common::Millis timeout) {
    std::unique_lock lock(mutex_);
    const bool rung = rung_cv_.wait_for(lock, timeout, [this] { return rung_; });
    rung_ = false;
    return rung;
}

// ---- the currency test ----

bool request_is_current(const HotkeyRequest& request, const common::Runtime& runtime, ControllerHotkey& hotkey,
                        const common::Clock& clock) {
    if (runtime.shutting_down()) return false;
    // Does not wait for the mutex: while someone else holds it, the request counts as not current.
    std::unique_lock lock(hotkey.mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const Status& status = hotkey.status();
    if (!status.enabled_for_hotkey()) return false;
    // A changed generation means the settings are no longer those under which the button hold
    // fired.
    if (status.generation != request.generation) return false;
    if (request.abandoned.load(std::memory_order_acquire)) return false;
    return clock.now() < request.deadline;
}

bool hotkey_request_is_current(const HotkeyRequest& request, const common::StateRegistry& state,
                               const common::Clock& clock) {
    auto runtime = state.get<common::Runtime>();
    auto hotkey = state.get<ControllerHotkey>();
    if (!runtime || !hotkey) return false;
    return request_is_current(request, *runtime, *hotkey, clock);
}

// ---- foreground ----

std::optional<std::string> restore_foreground_window(DesktopWindows& desktop, common::Clock& clock,
                                                     WindowHandle window) {
    // Activation may take effect with a delay, so the foreground is polled up to kFocusChecks
    // times. If the window still is not in front, it asks for attention and the refusal text is
    // returned; an empty optional means success.
    desktop.activate(window);
    for (int i = 0; i < kFocusChecks; ++i) {
        if (desktop.foreground() == window) return std::nullopt;
        clock.sleep_for(kFocusCheckPause);
    }
    desktop.demand_attention(window);
    return std::string(kForegroundRefused);
}

// ---- the loop ----

HotkeyLoop::HotkeyLoop(LoopDeps deps) : d_(std::move(deps)) {
    // The defaults must be in place before the first use of wall_clock below.
    if (!d_.wall_clock) d_.wall_clock = [] { return std::chrono::system_clock::now(); };
    if (!d_.log) {
        d_.log = [](bool warn, const nlohmann::json& data) {
            diagnostics::log_event(warn ? diagnostics::Level::Warn : diagnostics::Level::Info, kToggleLogEvent, data);
        };
    }
    previous_wall_ = d_.wall_clock();
    // Scans that began before this moment are passed over by take_over_scans.
    accept_after_ = d_.clock->now();
    next_emit_ = accept_after_;
    // The rings hold the wake, not the loop: a late one after the loop has ended does nothing.
    auto ring = [wake = wake_] { wake->ring(); };
    if (d_.channel) d_.channel->set_offer_listener(ring);
    if (d_.hotkey) d_.hotkey->set_change_listener(ring);
    if (d_.window) d_.window->set_change_listener(ring);
    if (d_.runtime) d_.runtime->add_shutdown_wake(ring);
}

HotkeyLoop::~HotkeyLoop() {
    // The listener goes first, then the receiver closes: the scan thread's next offer is answered
    // Closed, which ends that thread.
    if (d_.channel) {
        d_.channel->set_offer_listener(nullptr);
        d_.channel->close_receiver();
    }
    if (d_.hotkey) d_.hotkey->set_change_listener(nullptr);
    if (d_.window) d_.window->set_change_listener(nullptr);
}

void HotkeyLoop::take_over_scans() {
    while (auto result = d_.channel ? d_.channel->take() : std::nullopt) {
        if (result->at < accept_after_) continue;  // made before a clock jump
        ControllerSet& scan = result->set;
        // Gamepads are replaced as a whole, since an enumeration opens them anew. The message is
        // replaced too, so a scan without a failure clears the old text.
        set_.gamepads = std::move(scan.gamepads);
        set_.message = std::move(scan.message);
        // Without a path set the HID listing failed, and the inputs already open are kept.
        if (scan.path_set) {
            std::erase_if(set_.hid_inputs, [&](const auto& e) { return !scan.path_set->contains(e.first); });
        }
        const auto now = d_.clock->now();
        for (auto& [path, fresh] : scan.hid_inputs) {
            auto current = set_.hid_inputs.find(path);
            if (current == set_.hid_inputs.end()) {
                set_.hid_inputs.emplace(path, std::move(fresh));
            } else if (now - current->second.last_sample_at >= kStaleInput) {
                // An input silent for kStaleInput may have a dead handle, so the fresh one takes
                // its place.
                current->second = std::move(fresh);  // the stale handle closes here
                // The hold state goes with the old handle, so a hold cannot carry over from
                // readings made before the silence.
                holds_.erase(path);
            }
            // else the fresh handle closes with the scan result
        }
    }
}

// Applies the hold to each controller separately: the chosen buttons must be down together on one
// controller. Two controllers that complete in the same pass still set fired once, which gives one
// toggle.
void HotkeyLoop::hold_rule(const std::vector<ControllerSnapshot>& snapshots, const Status& status, bool& fired) {
    std::vector<std::size_t> chosen;
    for (const std::string& name : status.config.buttons)
        if (auto index = button_index(name)) chosen.push_back(*index);
    // Names that button_index does not know were skipped; if none is left, there is nothing to
    // hold.
    if (chosen.empty()) return;
    const auto now = d_.clock->now();
    const auto hold = common::Millis(static_cast<long long>(status.config.hold_ms));
    for (const ControllerSnapshot& s : snapshots) {
        HoldState& h = holds_[s.id];
        const auto pressed = std::count_if(chosen.begin(), chosen.end(), [&](std::size_t i) { return s.buttons[i]; });
        if (pressed == 0) {
            // A full release replaces the whole state. The partial case below clears just the
            // start time, so after firing, letting go of one button and pressing it again does not
            // fire a second time.
            h = HoldState{std::nullopt, true, false};
        } else if (static_cast<std::size_t>(pressed) < chosen.size()) {
            h.start.reset();
        } else if (h.armed) {
            // The start is set in the first pass that sees the whole combination. With hold_ms 800
            // and a start at 1000 ms, the first pass at 1800 ms or later fires.
            if (!h.start) h.start = now;
            // A clock reading at or before the start counts as no time held rather than a negative
            // one.
            const auto held = now > *h.start ? now - *h.start : common::SteadyTime::duration::zero();
            if (!h.fired && held >= hold) {
                h.fired = true;
                fired = true;
            }
        }
    }
}

void HotkeyLoop::pass() {
    // 1. Snapshot.
    const Status status = d_.hotkey->snapshot();

    // 2. Clock jump: a sleeping PC or a changed clock makes every held reading suspect.
    const auto wall = d_.wall_clock();
    // Both directions count: a wall clock set back, and a gap longer than kClockJump since the
    // last pass.
    const bool jumped = wall < previous_wall_ || wall - previous_wall_ > kClockJump;
    if (jumped) {
        // Closes the open inputs. They return with a scan that began after accept_after_, as older
        // results are passed over.
        set_ = ControllerSet{};
        accept_after_ = d_.clock->now();
    }
    previous_wall_ = wall;

    // 3. Reset.
    if (jumped || last_generation_ != status.generation) {
        // Kept for the rest of the pass: toggle stamps its request with it, and update_status
        // compares against it under the lock.
        last_generation_ = status.generation;
        holds_.clear();
        pending_.reset();
    }

    // 4.-6. Take over scans, read, prune.
    take_over_scans();
    // Reading follows the take-over, so a controller found by the latest scan is read in this same
    // pass.
    const std::vector<ControllerSnapshot> snapshots = read_controller_snapshots(set_, d_.sources);
    // A controller without a current snapshot loses its hold state. Because HID samples expire
    // after 90 ms, a hold cannot bridge a longer silence.
    std::erase_if(holds_, [&](const auto& e) {
        return std::none_of(snapshots.begin(), snapshots.end(), [&](const auto& s) { return s.id == e.first; });
    });

    if (!status.enabled_for_hotkey()) {
        holds_.clear();  // 7. Off (or no desktop to ask): no toggles, no status updates.
    } else {
        if (!d_.desktop || !d_.desktop->foreground()) {
            holds_.clear();  // 8. No window in front.
        } else {
            bool fired = false;
            hold_rule(snapshots, status, fired);  // 9.
            if (fired) {
                toggle();
                // The wait for the event loop is no clock jump: the next pass measures from here.
                previous_wall_ = d_.wall_clock();
            }
        }
        // Runs after the toggle, so the toggle's outcome shows in the status of the same pass.
        update_status(snapshots);  // 10.
    }
    // Input readings are sent even while the hotkey is off.
    send_input(snapshots);  // 11.
}

void HotkeyLoop::update_status(const std::vector<ControllerSnapshot>& snapshots) {
    const bool connected = !snapshots.empty();
    // The first text present wins: the last toggle's outcome, then a failure from scanning or
    // reading, then ready or waiting. A toggle's outcome stays until the next toggle or a reset
    // clears it.
    std::string line = pending_ ? *pending_ : set_.message ? *set_.message : connected ? kReady : kWaitingForReceiver;
    std::optional<Status> changed;
    {
        std::lock_guard lock(d_.hotkey->mutex());
        Status& status = d_.hotkey->status();
        if (status.generation != last_generation_) return;  // a save came in between
        if (status.connected != connected || status.message != line) {
            status.connected = connected;
            status.message = std::move(line);
            // The copy is taken under the lock and emitted after it is released, so sending the
            // event does not hold up other users of the status.
            changed = status;
        }
    }
    if (changed && d_.events) d_.events->emit_record(kStatusEvent, status_record(*changed));
}

void HotkeyLoop::send_input(const std::vector<ControllerSnapshot>& snapshots) {
    const auto now = d_.clock->now();
    input_due_.reset();
    if (now < next_emit_) {
        // Controllers just went away: the empty reading is owed as soon as the 8 ms are over.
        if (readings_sent_) input_due_ = next_emit_;
        return;
    }
    // Moved on before the checks below, so a turn that ends up sending nothing also uses up its
    // period.
    next_emit_ = now + kInputEventPeriod;
    readings_sent_ = false;
    // An empty reading right after one with controllers (or once the console is in front again)
    // goes out at once; while nothing changes it is only repeated every kEmptyInputRepeat.
    if (snapshots.empty() && empty_sent_at_ && now - *empty_sent_at_ < kEmptyInputRepeat) return;
    // Cleared ahead of the early returns: if the console is not in front now, the first empty
    // reading after it comes back goes out without waiting for the repeat time.
    empty_sent_at_.reset();
    if (!d_.window || !d_.events) return;
    const MainWindowState main = d_.window->main_window();
    if (!main.exists) return;
    // Where the desktop tells the foreground window, the console must be it; elsewhere the
    // console's own focus says so.
    bool in_front = false;
    if (d_.desktop) {
        // The handle must be tested first, because an absent handle and an absent foreground
        // window would compare equal.
        in_front = main.handle && d_.desktop->foreground() == main.handle;
    } else {
        in_front = main.focused;
    }
    if (!in_front) return;
    if (snapshots.empty()) empty_sent_at_ = now;
    // Remembers that controllers were shown, so that their disappearance is reported as soon as
    // the period allows.
    readings_sent_ = !snapshots.empty();
    nlohmann::ordered_json payload = nlohmann::ordered_json::array();
    for (const ControllerSnapshot& s : snapshots) payload.push_back(snapshot_record(s));
    d_.events->emit_record(kInputEvent, payload);
}

// With an input open the loop keeps the short period. Otherwise it sleeps until the next empty
// reading is due, or for kIdlePassLimit when none is.
common::Millis HotkeyLoop::pause() const {
    if (!set_.hid_inputs.empty() || !set_.gamepads.empty()) return kPassPeriod;
    std::optional<common::SteadyTime> due = input_due_;
    if (!due && empty_sent_at_) due = *empty_sent_at_ + kEmptyInputRepeat;
    if (!due) return kIdlePassLimit;
    // Rounded up so the loop does not wake just before the due time; a due time already past gives
    // kPassPeriod.
    return std::clamp(std::chrono::ceil<common::Millis>(*due - d_.clock->now()), kPassPeriod, kIdlePassLimit);
}

void HotkeyLoop::toggle() {
    auto request = std::make_shared<HotkeyRequest>();
    request->deadline = d_.clock->now() + kHotkeyRequestLife;
    request->generation = last_generation_.value_or(0);

    const MainWindowState main = d_.window ? d_.window->main_window() : MainWindowState{};
    const std::optional<WindowHandle> front = d_.desktop->foreground();
    const bool console_in_front = main.handle && front == main.handle;
    // A visible console that stands behind other windows and was not shown by the hotkey is
    // brought to the front instead of hidden.
    const bool hide = main.exists && main.visible && (shown_by_hotkey_ || console_in_front);
    if (!hide) {
        previous_window_.reset();
        if (front && !console_in_front) {
            // The process id is stored with the handle so that finish can tell whether the handle
            // still belongs to the same process.
            if (auto pid = d_.desktop->window_process(*front)) previous_window_ = PreviousWindow{*front, *pid};
        }
    }

    std::optional<std::string> outcome;
    auto [sender, receiver] = make_hotkey_reply_channel();
    std::optional<std::string> posted =
        d_.window ? d_.window->post(HotkeyWindowTask{request, hide, std::move(sender)}) : std::string(kNoConsoleWindow);
    // A text from post means the task was not handed over, so there is no answer to wait for.
    if (posted) {
        outcome = std::move(posted);
    } else {
        auto answer = receiver.wait_until(*d_.clock, request->deadline);
        using Kind = HotkeyReplyReceiver::Answer::Kind;
        if (answer.kind == Kind::TimedOut || answer.kind == Kind::Closed) {
            // request_is_current refuses a request with this mark, so a task that tests it later
            // can see that the loop has stopped waiting. The release store pairs with the acquire
            // load there.
            request->abandoned.store(true, std::memory_order_release);
            outcome = std::move(answer.text);
        } else if (answer.kind == Kind::Failed) {
            outcome = std::move(answer.text);
        } else if (!request_is_current(*request, *d_.runtime, *d_.hotkey, *d_.clock)) {
            // The task was answered, but the request is no longer current, so the foreground is
            // left alone.
            outcome = std::string(kSettingsChanged);
        } else {
            outcome = finish(hide);
        }
    }
    // An empty text counts as no outcome. Storing the result also clears the failure of an earlier
    // toggle.
    if (outcome && outcome->empty()) outcome.reset();
    pending_ = std::move(outcome);
}

// Completes an answered toggle: the foreground goes back (hide) or to the console (show).
std::optional<std::string> HotkeyLoop::finish(bool hide) {
    std::optional<std::string> outcome;
    if (hide) {
        std::optional<WindowHandle> target;
        if (previous_window_) {
            auto pid = d_.desktop->window_process(previous_window_->handle);
            // A window handle can be reused after its window closes. If the process differs or
            // cannot be read, the shell window is used instead.
            if (pid && *pid == previous_window_->pid) target = previous_window_->handle;
        }
        if (!target) target = d_.desktop->shell_window();
        if (target) outcome = restore_foreground_window(*d_.desktop, *d_.clock, *target);
        previous_window_.reset();
        shown_by_hotkey_ = false;
    } else {
        // Set before the focus attempt, so the next toggle hides a visible console even if it did
        // not reach the front.
        shown_by_hotkey_ = true;
        // Asked again because the window's state may have changed since toggle looked at it,
        // before the task ran.
        const MainWindowState main = d_.window->main_window();
        if (!main.exists) return std::string(kNoConsoleWindow);
        if (!main.handle) {
            outcome = main.handle_error;
        } else {
            outcome = restore_foreground_window(*d_.desktop, *d_.clock, *main.handle);
        }
    }
    log_toggle(hide, outcome);
    return outcome;
}

void HotkeyLoop::log_toggle(bool hide, const std::optional<std::string>& outcome) {
    const bool failed = outcome && !outcome->empty();
    nlohmann::json data{{"reason", hide ? "hide" : "show"},
                        {"focusConfirmed", !failed},
                        {"error", failed ? nlohmann::json(*outcome) : nlohmann::json(nullptr)}};
    d_.log(failed, data);
}

void HotkeyLoop::run() {
    while (!d_.runtime->shutting_down()) {
        pass();
        const common::Millis sleep = pause();
        if (sleep == kPassPeriod) {
            // This wait does not listen to the wake, so rings from scans or status changes do not
            // shorten the period between readings.
            if (!d_.runtime->wait_for(kPassPeriod)) break;
        } else {
            wake_->wait_for(sleep);  // shutdown rings it too
        }
    }
}

void controller_hotkey_thread(LoopDeps deps) {
    // The loop lives on this thread's stack. When run returns, its destructor removes the
    // listeners and closes the channel's receiver.
    HotkeyLoop loop(std::move(deps));
    loop.run();
}

}  // namespace controller_hotkey
