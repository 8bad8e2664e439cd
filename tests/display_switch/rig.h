/*
 * Drives a display-switch service by hand and lets a test see what came of it. A report built by
 * event_report goes through feed and cycle into the service, and a job it queues comes straight
 * back to the test, which may pass it to run_job. Results show in status(), the collected status
 * events, the diagnostics log and the fakes. SetUp has to run first, then make, because cycle,
 * feed and status use svc and queue unchecked. Monotonic time and wall time are separate, so a
 * test can move one without the other.
 */
#pragma once
// One display switch over fake monitors, power and clock, with its queue open but no threads:
// a test takes the queued jobs and runs them itself.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/commands.h"
#include "diagnostics/diagnostics.h"
#include "display_switch/display_switch.h"
#include "support/fake_clock.h"
#include "support/fake_monitors.h"
#include "support/temp_dir.h"

namespace ds_test {

using namespace std::chrono_literals;

// Keeps the payloads of status events and drops other events. The lock is there because a service
// with a running worker may emit from another thread.
struct StatusEvents final : common::EventSink {
    std::mutex m;
    std::vector<common::Json> statuses;
    void emit(std::string_view event, const common::Json& payload) override {
        std::lock_guard lock(m);
        if (event == display_switch::kStatusEvent) statuses.push_back(payload);
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return statuses.size();
    }
    common::Json last() {
        std::lock_guard lock(m);
        return statuses.empty() ? common::Json() : statuses.back();
    }
};

// Everything is switched on, so a test turns off just what it is about. Input 0x0F is shown as DP1
// and 0x11 as HDMI1; tests add a monitor under this same id.
inline display_switch::Config switching_config() {
    display_switch::Config c;
    c.enabled = true;
    c.monitor_id = "card0-DP-1";
    c.pc_input = 0x0F;
    c.qkv_input = 0x11;
    c.switch_to_qkv = true;
    c.switch_to_pc = true;
    c.sleep_pc_on_qkv_switch = true;
    c.restore_on_pc_wake = true;
    return c;
}

// Numbers are stored lowest byte first. A report_time of 9000 is 0x2328, so r[13] becomes 0x28,
// r[14] 0x23, and r[15] and r[16] stay 0. The event's age is report_time less event_time.
inline std::vector<std::uint8_t> event_report(std::uint32_t sequence, std::uint8_t action, std::uint8_t reason,
                                              std::uint32_t event_time, std::uint32_t report_time) {
    std::vector<std::uint8_t> r(64, 0);
    r[0] = 46;
    r[1] = 1;
    r[2] = action;
    r[3] = reason;
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(5, sequence);
    put(9, event_time);
    put(13, report_time);
    return r;
}

// The fake clock with a hook after every sleep, so a test can act in the middle of a wait.
struct TestClock final : common::Clock {
    test_support::FakeClock inner;
    std::function<void()> after_sleep;
    common::SteadyTime now() const override { return inner.now(); }
    void sleep_for(common::Millis d) override {
        inner.sleep_for(d);
        // Runs on the sleeping thread after the fake time has moved, so the hook sees the later
        // time. advance() does not call it.
        if (after_sleep) after_sleep();
    }
    void advance(common::Millis d) { inner.advance(d); }
    long long slept_ms() const { return inner.slept_ms(); }
};

class Rig : public ::testing::Test {
public:
    test_support::TempDir tmp;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // Has to stay below clock, which its initialiser dereferences.
    std::shared_ptr<test_support::FakeMonitorApi> monitors = std::make_shared<test_support::FakeMonitorApi>(*clock);
    std::shared_ptr<test_support::FakePower> power = std::make_shared<test_support::FakePower>();
    // Read through a lambda at the moment of use, so a change takes effect on the service's next
    // look.
    long long wall_ms = 1'700'000'000'000;
    StatusEvents events;
    std::vector<std::string> written;  // every settings file written
    bool serial_busy = false;
    std::shared_ptr<diagnostics::Diagnostics> diag;
    std::shared_ptr<display_switch::Service> svc;
    std::shared_ptr<display_switch::JobQueue> queue;

    void SetUp() override { diag = diagnostics::start_diagnostics(tmp.path() / "logs"); }
    // The service goes before the log, so whatever it reports while shutting down still finds
    // diagnostics running. svc is null in tests that never call make.
    void TearDown() override {
        if (svc) svc->shutdown();
        svc.reset();
        diag->stop();
    }

    // A second call replaces svc and queue but keeps the fakes, wall_ms, written and events. A
    // test that loops over cases must therefore reset the fake state it depends on and feed a new
    // baseline.
    void make(display_switch::Config config = switching_config(), std::optional<std::string> load_error = {}) {
        display_switch::Deps d;
        d.monitors = monitors;
        d.power = power;
        d.clock = clock;
        d.wall_ms = [this] { return wall_ms; };
        d.events = &events;
        d.write_settings = [this](std::string_view bytes) -> common::Status {
            written.emplace_back(bytes);
            return {};
        };
        d.serial_busy = [this] { return serial_busy; };
        svc = std::make_shared<display_switch::Service>(std::move(d), std::move(config), std::move(load_error));
        queue = svc->open_queue();
        svc->register_resume();
    }

    // A receiver with switch events, connection `connection`, address-derived key `board`.
    display_switch::ReceiverView receiver(std::uint64_t connection = 1, std::optional<std::string> board = "b1") {
        display_switch::ReceiverView v;
        v.present = true;
        v.connection = connection;
        v.connection_live = true;
        v.switch_events = true;
        v.board_key = std::move(board);
        return v;
    }

    // One status-thread cycle that reads `report`; returns the job it queued, if any.
    std::optional<display_switch::SwitchJob> cycle(const std::vector<std::uint8_t>& report,
                                                   const display_switch::ReceiverView& view) {
        svc->handle_switch_event_cycle(view, [&](std::uint64_t) { return std::optional(report); });
        return queue->try_take();
    }
    // Empty means either that nothing was queued or that the job was not a switch request. A new
    // service takes its first report as a baseline, so a test feeds one event before the one it
    // cares about.
    std::optional<display_switch::SwitchRequest> feed(std::uint32_t seq, std::uint8_t action, std::uint8_t reason,
                                                      std::uint32_t event_time, std::uint32_t report_time,
                                                      std::uint64_t connection = 1,
                                                      std::optional<std::string> board = "b1") {
        auto job = cycle(event_report(seq, action, reason, event_time, report_time), receiver(connection, board));
        if (!job) return std::nullopt;
        auto* r = std::get_if<display_switch::SwitchRequest>(&*job);
        if (!r) return std::nullopt;
        return *r;
    }

    std::vector<diagnostics::Entry> logged(const std::string& event) {
        std::vector<diagnostics::Entry> out;
        for (auto& e : diag->recent())
            if (e.event == event) out.push_back(e);
        return out;
    }
    common::Json status() { return common::Json(svc->snapshot().value()); }
};

}  // namespace ds_test
