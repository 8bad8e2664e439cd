// The PC's sleep after a switch to the console, and the watcher that switches back on a wake.
#include "diagnostics/log.h"
#include "display_switch/display_switch.h"

namespace display_switch {

namespace {

constexpr common::Millis kSleepWatch{1500};
constexpr common::Millis kWatchSlice{50};
// How far the wall clock must outrun the steady clock between two passes to count as a sleep.
constexpr long long kClockJumpMs = 8000;
constexpr common::Millis kWakeThrottle{4000};
constexpr common::Millis kWakeInitialDelay{1800};
constexpr common::Millis kWakeRetryWindow{7000};

}  // namespace

// Compares what the request recorded when it was made with the live state, so a newer request, a
// settings change, a resume or a lost receiver withdraws the sleep. It is asked again at each
// stage because these can change while the worker waits or talks to the monitor.
bool Service::sleep_still_allowed(const SwitchRequest& r) {
    if (!current(r.generation)) return false;
    std::lock_guard lock(mutex_);
    const Config& c = state_.config;
    return state_.config_generation == r.config_generation && c.enabled &&
           r.resume_snapshot == resume_counter_.load() && state_.wake_epoch == r.wake_epoch &&
           (!r.expiry || deps_.clock->now() <= *r.expiry) && state_.sleep_pending && state_.receiver_connected &&
           state_.firmware_supported && c.switch_to_qkv && c.sleep_pc_on_qkv_switch;
}

common::Status Service::suspend_pc(const SwitchRequest& r) {
    if (!deps_.power) return common::Unexpected(std::string("查询系统睡眠权限失败：无法连接系统电源服务"));
    auto answer = deps_.power->can_suspend();
    if (!answer) return common::Unexpected("查询系统睡眠权限失败：" + answer.error());
    if (answer.value() != "yes") return common::Unexpected(std::string("当前 Windows 账户未授予“关闭系统/睡眠”权限"));
    // The permission query takes time, so the request is checked once more right before the step
    // that cannot be taken back.
    if (!sleep_still_allowed(r)) return common::Unexpected(std::string("睡眠请求已撤销"));
    if (auto slept = deps_.power->suspend(); !slept) return common::Unexpected("请求 Windows 睡眠失败（" + slept.error() + "）");
    return {};
}

// Continues run_switch on the same worker; busy and sleep_pending are still set, and the block at
// the end clears them.
void Service::sleep_after_switch(const SwitchRequest& r, const std::string& label) {
    auto& clock = *deps_.clock;
    const auto end = clock.now() + kSleepWatch;
    for (;;) {
        if (!sleep_still_allowed(r)) return finish_request(r.generation, "接收器状态或请求已变化，已取消电脑睡眠");
        const auto now = clock.now();
        if (now >= end) break;
        // The last slice is cut to what is left: with 20 ms to go it sleeps 20, not 50.
        clock.sleep_for(std::min(kWatchSlice, std::chrono::duration_cast<common::Millis>(end - now)));
    }
    // The monitor must really show the console before the PC goes away.
    auto input = read_current_input(*deps_.monitors, clock, r.monitor_id);
    // The read retries with pauses, so the request is checked again after it; a failed read counts
    // as not confirmed.
    if (!sleep_still_allowed(r) || !input || input.value() != r.target)
        return finish_request(r.generation, "未能确认目标信号源，已取消电脑睡眠");

    // The time logged covers the permission query too, and the sleep itself when suspend() returns
    // only after the wake.
    const auto asked = clock.now();
    auto slept = suspend_pc(r);
    const std::string elapsed =
        std::to_string(std::chrono::duration_cast<common::Millis>(clock.now() - asked).count()) + "ms";
    if (slept)
        diagnostics::log_event(diagnostics::Level::Info, "display_switch.pc_sleep",
                               {{"direction", r.direction}, {"reason", r.reason}, {"name", label}, {"stage", elapsed},
                                {"outcome", "returned"}});
    else
        diagnostics::log_event(diagnostics::Level::Error, "display_switch.pc_sleep",
                               {{"direction", r.direction}, {"reason", r.reason}, {"name", label}, {"stage", elapsed},
                                {"outcome", "failed"}, {"error", slept.error()}});
    std::optional<nlohmann::ordered_json> status;
    {
        std::lock_guard lock(mutex_);
        // A newer request owns the state by now if the numbers differ; this result is then logged
        // but neither stored nor sent.
        if (generation_.load() == r.generation) {
            state_.busy = false;
            state_.sleep_pending = false;
            if (slept) {
                state_.last_outcome = "已切到 " + label + " 并请求电脑睡眠";
                state_.message = standing_message();
            } else {
                state_.message = "已切到 " + label + "，但自动睡眠失败：" + slept.error();
                state_.last_outcome = state_.message;
            }
            status = build_status();
        }
    }
    if (status) emit(*status);
}

void Service::wake_pass(bool resume_registered) {
    // Notices are handed over inside poll(), so the counter is read after it to take them in on
    // this pass.
    if (deps_.power && resume_registered) deps_.power->poll();
    const auto mono = deps_.clock->now();
    const long long wall = deps_.wall_ms ? deps_.wall_ms() : 0;
    const std::uint64_t counter = resume_counter_.load();
    std::optional<nlohmann::ordered_json> status;
    std::optional<SwitchRequest> request;
    {
        std::lock_guard lock(mutex_);
        const bool os_wake = counter != state_.resume_snapshot;
        // Taken over even when the wake is throttled below, so one resume is acted on once;
        // several between two passes count as one wake.
        state_.resume_snapshot = counter;
        bool clock_wake = false;
        if (!resume_registered) {
            const long long wall_step = wall - state_.last_wall_ms;
            const long long mono_step =
                std::chrono::duration_cast<common::Millis>(mono - state_.last_mono).count();
            // If the wall clock moved 60000 ms and the steady clock 200 ms, the gap of 59800
            // reaches 8000 and counts as a wake. A wall clock set back gives a negative step and
            // is ignored.
            clock_wake = wall_step >= 0 && wall_step - mono_step >= kClockJumpMs;
        }
        state_.last_wall_ms = wall;
        state_.last_mono = mono;
        if ((os_wake || clock_wake) && !shut_down_.load()) {
            const char* reason = os_wake ? "pc_wake_os" : "pc_wake";
            // Happens before the throttle: requests that carry the old epoch are stale for
            // run_switch and sleep_still_allowed even when this wake starts no switch.
            state_.wake_epoch += 1;
            revoke_sleep();
            state_.tracker = Tracker{};
            const Config& c = state_.config;
            // A wake 3999 ms after the last wake request is throttled, one at 4000 ms is not. A
            // steady time before the last request counts as throttled too.
            const bool throttled =
                state_.last_wake_request &&
                (mono < *state_.last_wake_request || mono - *state_.last_wake_request < kWakeThrottle);
            if (throttled || !c.enabled || !c.restore_on_pc_wake || trim_text(c.monitor_id).empty()) {
                status = build_status();
            } else {
                state_.last_wake_request = mono;
                // Must follow the tracker reset above, which would wipe it.
                state_.tracker.cooldown = std::make_pair(c.pc_input, mono);
                state_.busy = true;
                state_.sleep_pending = false;
                SwitchRequest r;
                r.monitor_id = trim_text(c.monitor_id);
                r.initial_delay = kWakeInitialDelay;
                r.retry_window = kWakeRetryWindow;
                r.config_generation = state_.config_generation;
                r.wake_epoch = state_.wake_epoch;
                r.resume_snapshot = state_.resume_snapshot;
                r.direction = "wake_to_pc";
                r.reason = reason;
                // fetch_add returns the old number, so one is added to get the new one. Raising it
                // supersedes the job in progress.
                r.generation = generation_.fetch_add(1) + 1;
                r.verify = true;
                r.target = c.pc_input;
                state_.message = "检测到电脑唤醒，正在核验并切回 " + input_source_label(c.pc_input) + "…";
                status = build_status();
                request = std::move(r);
            }
        }
    }
    // Sent before the request is submitted, so the worker's result cannot be announced ahead of
    // this message.
    if (status) emit(*status);
    if (request) {
        // Copied first because the request is moved away, and a refused submission still has to be
        // finished under its number.
        const std::uint64_t generation = request->generation;
        if (auto sent = submit_switch_request(std::move(*request)); !sent) finish_request(generation, sent.error());
    }
}

}  // namespace display_switch
