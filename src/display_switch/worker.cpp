// The switch worker: every DDC/CI operation of the display switch, one job at a time.
#include <algorithm>
#include <cstdio>

#include "diagnostics/log.h"
#include "display_switch/display_switch.h"

namespace display_switch {

namespace {

constexpr common::Millis kRetrySlice{40};
constexpr common::Millis kWaitSlice{50};
constexpr common::Millis kVerifyWait{50};
constexpr common::Millis kRetryEvery{350};
// Waits before each of the three tries, so a switch that fails throughout takes at least 440 ms
// plus the calls themselves.
constexpr common::Millis kSetWaits[] = {common::Millis(40), common::Millis(150), common::Millis(250)};

std::string failed_set_text(std::uint8_t target, const std::string& error) {
    return "DDC/CI 切换信号源 " + hex_code(target) + " 失败：" + (error.empty() ? "未知错误" : error);
}

std::string blocked_port_text(std::uint8_t target, const std::string& error) {
    return "DDC/CI 切换信号源 " + hex_code(target) + " 失败（可能显示器当前口屏蔽了回切指令）：" +
           (error.empty() ? "未知错误" : error);
}

std::string elapsed_text(common::SteadyTime from, common::SteadyTime to) {
    return std::to_string(std::chrono::duration_cast<common::Millis>(to - from).count()) + "ms";
}

}  // namespace

// True once the whole time has passed, false as soon as a check finds the generation superseded.
// The check comes before the time test, so even a zero wait notices a newer request. A 50 ms wait
// in 40 ms slices sleeps 40, then 10.
bool Service::sliced_wait(common::Millis total, common::Millis slice, std::uint64_t generation) {
    auto& clock = *deps_.clock;
    const auto end = clock.now() + total;
    for (;;) {
        if (!current(generation)) return false;
        const auto now = clock.now();
        if (now >= end) return true;
        clock.sleep_for(std::min(slice, std::chrono::duration_cast<common::Millis>(end - now)));
    }
}

void Service::run_job(SwitchJob job) {
    std::visit(
        [this](auto& j) {
            using J = std::decay_t<decltype(j)>;
            // The final branch takes the remaining type, TestJob; a new job type needs its own
            // branch above it.
            if constexpr (std::is_same_v<J, RefreshJob>) run_refresh(j);
            else if constexpr (std::is_same_v<J, ReadCurrentJob>) run_read_current(j);
            else if constexpr (std::is_same_v<J, SwitchRequest>) run_switch(j);
            else run_test(j);
        },
        job);
}

// Finds and opens the monitor once, then tries the set up to three times on the same handle. A
// failed lookup or open ends it at once, unlike in switch_within_window.
Attempt Service::switch_without_window(const std::string& monitor_id, std::uint8_t target, bool verify,
                                       std::uint64_t generation) {
    auto& api = *deps_.monitors;
    auto monitor = find_target_monitor(api, monitor_id);
    if (!monitor) return {Outcome::Failed, monitor.error()};
    auto handles = open_physical_monitors(api, monitor.value());
    if (!handles) return {Outcome::Failed, handles.error()};
    // open_physical promises at least one handle, so front() is valid. The reference points into
    // handles, which must stay alive until the return.
    PhysicalMonitor& physical = *handles.value().front();
    if (verify) {
        if (!sliced_wait(kVerifyWait, kRetrySlice, generation)) return {Outcome::Superseded, {}};
        // A failed read is no reason to stop: the input is then unknown and the set is tried
        // anyway.
        if (auto got = physical.get_input_source(); got && got.value().current == target)
            return {Outcome::AlreadyOnTarget, {}};
    }
    std::string last;
    for (common::Millis wait : kSetWaits) {
        if (!sliced_wait(wait, kRetrySlice, generation)) return {Outcome::Superseded, {}};
        auto set = physical.set_input_source(target);
        if (set) return {Outcome::Switched, {}};
        last = set.error();
    }
    return {Outcome::Failed, failed_set_text(target, last)};
}

// Repeats lookup, open and set until one succeeds, a newer request arrives or the window ends. The
// deadline is tested after the attempt, so at least one is made however short the window.
Attempt Service::switch_within_window(const SwitchRequest& r) {
    auto& api = *deps_.monitors;
    auto& clock = *deps_.clock;
    const auto deadline = clock.now() + r.retry_window;
    std::string last;
    for (bool first = true;; first = false) {
        if (!current(r.generation)) return {Outcome::Superseded, {}};
        {
            // The handles go at the end of every attempt: a monitor that reconnected gets new ones.
            auto monitor = find_target_monitor(api, r.monitor_id);
            // A failed lookup is carried on as a failed open, so both end up in last and are
            // retried alike.
            auto handles = monitor ? open_physical_monitors(api, monitor.value())
                                   : common::Expected<std::vector<std::unique_ptr<PhysicalMonitor>>>(
                                         common::Unexpected(monitor.error()));
            if (!handles) {
                last = handles.error();
            } else {
                PhysicalMonitor& physical = *handles.value().front();
                // Only the first round waits here; later rounds have already paused at the end of
                // the loop.
                if (first && !sliced_wait(kVerifyWait, kRetrySlice, r.generation)) return {Outcome::Superseded, {}};
                bool already = false;
                if (r.verify) {
                    auto got = physical.get_input_source();
                    already = got && got.value().current == r.target;
                    // Leaves a short gap between the read and the set, and is the last look for a
                    // newer request before the monitor is changed.
                    if (!already && !sliced_wait(kRetrySlice, kRetrySlice, r.generation))
                        return {Outcome::Superseded, {}};
                }
                if (already) return {Outcome::AlreadyOnTarget, {}};
                auto set = physical.set_input_source(r.target);
                if (set) return {Outcome::Switched, {}};
                last = set.error();
            }
        }
        const auto now = clock.now();
        if (now >= deadline) return {Outcome::Failed, blocked_port_text(r.target, last)};
        auto remaining = std::chrono::duration_cast<common::Millis>(deadline - now);
        // The pause is cut to the time left: with 100 ms to go it waits 100 instead of 350, and
        // one more attempt follows at about the deadline.
        if (!sliced_wait(std::min(remaining, kRetryEvery), kRetrySlice, r.generation))
            return {Outcome::Superseded, {}};
    }
}

// Drops a stale request, waits out its initial delay, switches, then publishes the result and goes
// on to the sleep if one was asked for. A superseded request returns without touching the state,
// which belongs to the newer one.
void Service::run_switch(const SwitchRequest& r) {
    auto& clock = *deps_.clock;
    const auto start = clock.now();
    if (!current(r.generation)) return;
    {
        // The verdict is carried out of the inner scope so that finish_request runs after mutex_
        // is released.
        bool stale = false;
        {
            std::lock_guard lock(mutex_);
            // Settings, wakes or resumes may have changed while the request sat in the queue. An
            // expiry equal to the current time still passes.
            stale = state_.config_generation != r.config_generation || !state_.config.enabled ||
                    state_.wake_epoch != r.wake_epoch || r.resume_snapshot != resume_counter_.load() ||
                    (r.expiry && *r.expiry < clock.now());
        }
        if (stale) return finish_request(r.generation, "切换请求已过期");
    }
    if (r.initial_delay.count() > 0 && !sliced_wait(r.initial_delay, kWaitSlice, r.generation)) return;
    if (!current(r.generation)) return;

    // A zero window means the three quick tries; a wake request brings 7000 ms and keeps trying,
    // since the monitor may not answer at first.
    Attempt attempt = r.retry_window.count() == 0 ? switch_without_window(r.monitor_id, r.target, r.verify, r.generation)
                                                  : switch_within_window(r);
    const std::string elapsed = elapsed_text(start, clock.now());
    // The set may already have reached the monitor; only the outcome is dropped here, and the log
    // keeps the trace.
    if (attempt.outcome == Outcome::Superseded || !current(r.generation)) {
        diagnostics::log_event(diagnostics::Level::Info, "display_switch.cancelled",
                               {{"direction", r.direction}, {"reason", r.reason}, {"stage", elapsed},
                                {"outcome", "superseded"}});
        return;
    }
    const std::string label = input_source_label(r.target);
    switch (attempt.outcome) {
        case Outcome::AlreadyOnTarget:
            diagnostics::log_event(diagnostics::Level::Info, "display_switch.skipped",
                                   {{"direction", r.direction}, {"reason", r.reason}, {"name", label},
                                    {"stage", elapsed}, {"outcome", "already_on_target"}});
            break;
        case Outcome::Switched:
            diagnostics::log_event(diagnostics::Level::Info, "display_switch.switched",
                                   {{"direction", r.direction}, {"reason", r.reason}, {"name", label},
                                    {"stage", elapsed}, {"outcome", "switched"}});
            break;
        // Only Failed arrives here, as Superseded returned above.
        default:
            diagnostics::log_event(diagnostics::Level::Error, "display_switch.failed",
                                   {{"direction", r.direction}, {"reason", r.reason}, {"name", label},
                                    {"stage", elapsed}, {"error", attempt.error}});
            break;
    }

    // A monitor that was already on the target does not send the PC to sleep; it takes a real
    // switch.
    const bool sleep_next = attempt.outcome == Outcome::Switched && r.sleep_after;
    std::optional<nlohmann::ordered_json> status;
    {
        std::lock_guard lock(mutex_);
        if (generation_.load() == r.generation) {
            // busy and sleep_pending stay as they are: sleep_still_allowed demands sleep_pending,
            // so clearing it here would cancel the sleep about to start.
            if (sleep_next) {
                state_.message = "已切到 " + label + "，约 1.5 秒后让电脑进入睡眠…";
                state_.last_outcome = state_.message;
            } else {
                state_.busy = false;
                state_.sleep_pending = false;
                if (attempt.outcome == Outcome::Switched) {
                    state_.message = "已切换显示器信号源至 " + label;
                    state_.last_outcome = state_.message;
                } else if (attempt.outcome == Outcome::AlreadyOnTarget) {
                    state_.last_outcome = "显示器已在 " + label + "，无需切换";
                    state_.message = standing_message();
                } else {
                    state_.message = attempt.error;
                    state_.last_outcome = attempt.error;
                }
            }
            status = build_status();
        }
    }
    if (status) emit(*status);
    // status is filled only if the generation still matched under the lock, so it also tells that
    // the request is current.
    if (sleep_next && status) sleep_after_switch(r, label);
}

// Switches to qkv_input and, unless restore_ms is zero, back to pc_input after that time. Neither
// switch reads the input first, so a success means that the command was accepted, not that the
// picture changed.
void Service::run_test(const TestJob& job) {
    if (!current(job.generation)) return;
    const std::string qkv = input_source_label(job.qkv_input);
    const std::string pc = input_source_label(job.pc_input);
    Attempt first = switch_without_window(job.monitor_id, job.qkv_input, false, job.generation);
    if (first.outcome == Outcome::Superseded) return;
    std::string text;
    bool ok = false;
    if (first.outcome == Outcome::Failed) {
        text = first.error;
    } else if (!current(job.generation)) {
        return;
    } else if (job.restore_ms == 0) {
        text = "已发送切到 " + qkv + " 测试指令";
        ok = true;
    } else {
        std::optional<nlohmann::ordered_json> waiting;
        {
            std::lock_guard lock(mutex_);
            if (generation_.load() == job.generation) {
                // Whole seconds only: 3500 ms is shown as 3.
                state_.message = "已切到 " + qkv + "，约 " + std::to_string(job.restore_ms / 1000) + " 秒后尝试自动切回 " +
                                 pc + "…";
                waiting = build_status();
            }
        }
        if (waiting) emit(*waiting);
        // A newer job that cuts in here ends the test without the switch back, leaving the monitor
        // to that job.
        if (!sliced_wait(common::Millis(job.restore_ms), kWaitSlice, job.generation)) return;
        Attempt back = switch_without_window(job.monitor_id, job.pc_input, false, job.generation);
        if (back.outcome == Outcome::Superseded) return;
        if (back.outcome == Outcome::Failed) {
            text = "已切到 " + qkv + "，但自动切回失败（部分显示器需休眠 QKV 或用 OSD 切回）：" + back.error;
        } else {
            text = "测试指令已发出：" + qkv + " → " + pc + "（若显示器切走后屏蔽回切，休眠 QKV 会自动切回）";
            ok = true;
        }
    }
    std::optional<nlohmann::ordered_json> status;
    {
        std::lock_guard lock(mutex_);
        if (generation_.load() == job.generation) {
            state_.busy = false;
            state_.message = text;
            state_.last_outcome = text;
            status = build_status();
        }
    }
    if (status) emit(*status);
    diagnostics::log_event(ok ? diagnostics::Level::Info : diagnostics::Level::Error, "display_switch.test",
                           {{"outcome", ok ? "sent" : "failed"}, {"reason", text}});
}

// Carries no generation: a read changes no input, so it neither supersedes nor is superseded. The
// result goes to the cached list as well as to the caller.
void Service::run_read_current(const ReadCurrentJob& job) {
    auto read = read_current_input(*deps_.monitors, *deps_.clock, job.monitor_id);
    if (read) {
        nlohmann::ordered_json status;
        {
            std::lock_guard lock(mutex_);
            auto& list = state_.monitors;
            // The whole list is searched by id before any connector name is tried, so an id match
            // wins even if an earlier entry has that text as its device name.
            auto match = std::find_if(list.begin(), list.end(),
                                      [&](const MonitorEntry& m) { return same_id_ignoring_ascii_case(m.id, job.monitor_id); });
            if (match == list.end())
                match = std::find_if(list.begin(), list.end(), [&](const MonitorEntry& m) {
                    return same_id_ignoring_ascii_case(m.device_name, job.monitor_id);
                });
            if (match != list.end()) {
                // max_input keeps its earlier value, because this read returns the current input
                // alone. A monitor missing from the list is not added; the caller still gets its
                // reading.
                match->current_input = read.value();
                match->ddc_supported = true;
                match->error.reset();
            }
            status = build_status();
        }
        emit(status);
    }
    // Reached on success and failure alike, since the caller waits on this reply. It comes last
    // because read is moved away, and by then the list is up to date.
    job.reply->set_value(std::move(read));
}

// Probes all monitors without holding mutex_, as the reads are slow. If the listing fails, the
// previous list stays and only the caller learns of the error.
void Service::run_refresh(const RefreshJob& job) {
    auto probed = probe_monitors(*deps_.monitors, *deps_.clock);
    if (probed) {
        nlohmann::ordered_json status;
        {
            std::lock_guard lock(mutex_);
            // Copied, not moved, because the same result still goes out in the reply below.
            state_.monitors = probed.value();
            // While a request is running the message describes its progress and must not be
            // overwritten.
            if (!state_.busy) state_.message = standing_message();
            status = build_status();
        }
        emit(status);
    }
    job.reply->set_value(std::move(probed));
}

}  // namespace display_switch
