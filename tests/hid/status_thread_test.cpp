/*
 * Drives the status thread against a simulated receiver and checks what it tells the pages, the
 * display switch, the battery channel and the log. Most tests own a StatusThread and call its
 * cycle() by hand, moving the fake clock first, so the timing is exact. The last test instead
 * starts the real thread in a runtime and polls for its effects. Events records the announcements
 * and Display the view and read function it is handed, and the tests compare these with the call
 * counts of the simulator.
 */
#include <thread>

#include <gtest/gtest.h>

#include "common/commands.h"
#include "common/runtime.h"
#include "diagnostics/diagnostics.h"
#include "hid/status_thread.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/serial_port_double.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace hid;
using namespace std::chrono_literals;
using test_support::Fault;
using test_support::SimOp;

using test_support::eventually;

struct Events final : common::EventSink {
    std::mutex m;
    std::vector<common::Json> status;
    void emit(std::string_view event, const common::Json& payload) override {
        // The mutex is needed because the last test emits from the status thread while the test
        // thread reads the list.
        std::lock_guard lock(m);
        if (event == kStatusEvent) status.push_back(payload);
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return status.size();
    }
};

// Records what the status thread hands over each cycle; reads report 46 when asked to.
struct Display final : display_switch::DisplaySwitch {
    std::vector<display_switch::ReceiverView> views;
    std::vector<bool> could_read;
    bool read_each_cycle = false;
    std::vector<std::optional<std::vector<std::uint8_t>>> reads;
    std::atomic<int> cycle_count{0};  // the only member read while the thread runs on its own
    void handle_switch_event_cycle(const display_switch::ReceiverView& view,
                                   const display_switch::ReadSwitchReport& read) override {
        ++cycle_count;
        views.push_back(view);
        // The read function can be empty, which is how a cycle says that no switch read is
        // allowed; this records which it was.
        could_read.push_back(static_cast<bool>(read));
        // A failed read is stored as an empty optional, so the list grows by one for each cycle
        // that was allowed to read.
        if (read_each_cycle && read) reads.push_back(read(view.connection));
    }
    void shutdown() override {}
};

// The declaration order matters: the simulator is built on the clock and the backend on both, and
// members are destroyed in reverse, so what the others refer to goes last.
class StatusThreadTest : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    test_support::FakeClock clock;
    test_support::SimReceiver sim{clock};
    std::shared_ptr<SharedBackend> backend = std::make_shared<SharedBackend>(sim, clock);
    Events events;
    std::shared_ptr<Display> display = std::make_shared<Display>();
    BatteryChannel battery = BatteryChannel::make();
    std::shared_ptr<serial::Serial> serial_state = std::make_shared<serial::Serial>();
    std::shared_ptr<diagnostics::Diagnostics> diag;
    std::unique_ptr<StatusThread> thread;

    void SetUp() override {
        diag = diagnostics::start_diagnostics(tmp.path() / "logs");
        StatusThreadDeps deps;
        deps.backend = backend;
        deps.clock = &clock;
        deps.events = &events;
        deps.display = display;
        deps.battery = battery.sender;
        deps.serial = serial_state;
        // The watch is left unset here; only the test that runs the thread on its own supplies
        // one.
        thread = std::make_unique<StatusThread>(std::move(deps));
    }
    void TearDown() override {
        // Hanging simulator calls are let go before the thread object is destroyed, and the
        // diagnostics stop last.
        sim.release_hangs();
        thread.reset();
        diag->stop();
    }
    // Cycles (a cycle's worth of time apart) until the pages were told about a receiver.
    void connect_through_cycles() {
        // Counting from the present number of events lets a test use this again for a reconnect:
        // an older announcement does not satisfy it.
        std::size_t before = events.count();
        ASSERT_TRUE(eventually([&] {
            clock.advance(kStatusCycle);
            thread->cycle();
            // Taken only after cycle() returns, because emit() locks the same mutex and it is not
            // recursive.
            std::lock_guard lock(events.m);
            return events.status.size() > before && !events.status.back().is_null();
        }));
    }
    void cycles(int n) {
        for (int i = 0; i < n; ++i) {
            clock.advance(kStatusCycle);
            thread->cycle();
        }
    }
    std::vector<diagnostics::Entry> logged(const std::string& event) {
        std::vector<diagnostics::Entry> out;
        for (auto& e : diag->recent())
            if (e.event == event) out.push_back(e);
        return out;
    }
};

TEST_F(StatusThreadTest, AnnouncesEachIdentityOnceAndNullWithinTheCycleOfAFailedKeepAlive) {
    auto path = sim.add_receiver();
    connect_through_cycles();
    cycles(20);  // five keep-alives on a healthy connection
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.status[0]["productName"], "Tovren Receiver Sim");
    auto first_id = events.status[0]["id"];

    // The fault stays in force until clear_faults(), so the receiver cannot come back before the
    // test allows it.
    sim.inject(Fault{.kind = Fault::Kind::Error, .op = SimOp::Get, .report = report_id::kIdentity, .times = -1});
    // One step of the full keep-alive interval makes the check due in the very next cycle.
    clock.advance(kKeepAliveEvery);
    thread->cycle();
    ASSERT_EQ(events.count(), 2u);
    EXPECT_TRUE(events.status[1].is_null());
    EXPECT_FALSE(display->views.back().present);
    EXPECT_FALSE(display->could_read.back());  // the failed keep-alive ends the cycle's reads

    sim.clear_faults();
    connect_through_cycles();
    ASSERT_EQ(events.count(), 3u);
    // The same simulated receiver gets a new id when it reconnects, so an id names a connection
    // and not a device.
    EXPECT_NE(events.status[2]["id"], first_id);

    // The log holds one entry per change: connected, lost with a null id, connected again. The
    // twenty healthy cycles add none.
    auto entries = logged("receiver.connection");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[1].data["device_id"].is_null());
    EXPECT_EQ(entries[2].data["device_id"], events.status[2]["id"]);
}

TEST_F(StatusThreadTest, GivesTheDisplaySwitchTheReceiverEveryCycle) {
    test_support::ReceiverSpec spec;
    spec.identity.display_switch = true;
    sim.add_receiver(spec);
    connect_through_cycles();
    std::size_t before = display->views.size();
    cycles(10);
    ASSERT_EQ(display->views.size(), before + 10);
    // The first view dates from before the connection, so the display switch is called even when
    // there is no receiver.
    EXPECT_FALSE(display->views.front().present);
    const auto& v = display->views.back();
    EXPECT_TRUE(v.present);
    EXPECT_TRUE(v.connection_live);
    EXPECT_TRUE(v.switch_events);
    EXPECT_FALSE(v.maintenance);
    EXPECT_EQ(v.connection, events.status.back()["id"].get<std::uint64_t>());
    // The view carries the hashed key of the simulator's default address, not the address itself.
    EXPECT_EQ(v.board_key, board_key(std::string("a4c1385e7d20")));
}

TEST_F(StatusThreadTest, MaintenanceIdentityGetsNoStatusOrSwitchReads) {
    test_support::ReceiverSpec spec;
    spec.vendor_id = kVendorMaintenance;
    spec.product_id = kProductMaintenance;
    // The report claims display switch support, so a missing status read cannot be put down to a
    // receiver without the feature.
    spec.identity.display_switch = true;
    sim.add_receiver(spec);
    connect_through_cycles();
    cycles(20);
    EXPECT_GT(sim.calls(SimOp::Get, report_id::kIdentity), 1);  // keep-alives still run
    EXPECT_EQ(sim.calls(SimOp::Get, report_id::kRuntimeStatus), 0);
    EXPECT_TRUE(display->views.back().maintenance);
}

TEST_F(StatusThreadTest, BatteryRepliesGoToTheOneSlotAndAreDroppedWhileItIsFull) {
    auto path = sim.add_receiver();
    connect_through_cycles();
    sim.set_report(path, report_id::kRuntimeStatus, test_support::runtime_status_report(2));
    clock.advance(kKeepAliveEvery);
    thread->cycle();
    sim.set_report(path, report_id::kRuntimeStatus, test_support::runtime_status_report(6));
    clock.advance(kKeepAliveEvery);
    thread->cycle();
    // Makes sure that the status was really read more than once; otherwise a dropped reply would
    // prove nothing.
    ASSERT_GE(sim.calls(SimOp::Get, report_id::kRuntimeStatus), 2);

    auto got = battery.receiver.receive_for(0ms);
    auto* message = std::get_if<BatteryMessage>(&got);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->device_id, events.status[0]["id"].get<std::uint64_t>());
    EXPECT_EQ(message->bytes[0], report_id::kRuntimeStatus);
    // The test rules out 6 rather than expecting 2, as a cycle during the connect may already have
    // filled the slot.
    EXPECT_NE(message->bytes[5], 6);  // the later reply found the slot taken
    // The slot was emptied by the first receive and nothing was queued behind it.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(battery.receiver.receive_for(0ms)));
}

TEST_F(StatusThreadTest, TheDisplaySwitchReadsReport46ThroughTheBackend) {
    test_support::ReceiverSpec spec;
    spec.identity.display_switch = true;
    auto path = sim.add_receiver(spec);
    auto report = test_support::switch_event_report(5, 1, 3, 1000, 1200);
    sim.set_report(path, report_id::kSwitchEvents, report);
    connect_through_cycles();
    // Switched on only after the connect, whose number of cycles varies, so that two cycles give
    // exactly two reads.
    display->read_each_cycle = true;
    cycles(2);
    ASSERT_EQ(display->reads.size(), 2u);
    ASSERT_TRUE(display->reads.back());
    EXPECT_EQ(*display->reads.back(), std::vector<std::uint8_t>(report.begin(), report.end()));
    EXPECT_GE(sim.calls(SimOp::Get, report_id::kSwitchEvents), 2);

    // A failed read is nothing, not an error the display switch has to tell apart.
    sim.inject(Fault{.kind = Fault::Kind::Error, .op = SimOp::Get, .report = report_id::kSwitchEvents, .times = 1});
    cycles(1);
    EXPECT_FALSE(display->reads.back());
}

TEST_F(StatusThreadTest, AnOpenOrBusySerialPortSkipsTheSwitchRead) {
    test_support::ReceiverSpec spec;
    spec.identity.display_switch = true;
    sim.add_receiver(spec);
    connect_through_cycles();
    display->read_each_cycle = true;
    serial_state->port = std::make_shared<test_support::SerialPortDouble>();
    const int before = sim.calls(SimOp::Get, report_id::kSwitchEvents);
    cycles(4);
    EXPECT_EQ(sim.calls(SimOp::Get, report_id::kSwitchEvents), before);
    EXPECT_FALSE(display->could_read.back());

    serial_state->port.reset();
    {
        // A serial command holds the state on another thread while the cycles run.
        std::unique_lock busy(serial_state->state);
        // The cycles run on another thread because this one owns the mutex, and trying a
        // std::mutex again from its owner is undefined. The join comes before the unlock, so a
        // cycle that waited for the lock would hang the test.
        std::thread([this] { cycles(4); }).join();
    }
    EXPECT_EQ(sim.calls(SimOp::Get, report_id::kSwitchEvents), before);

    cycles(4);
    // Four cycles give four more reads: the skipped ones are not made up for later.
    EXPECT_EQ(sim.calls(SimOp::Get, report_id::kSwitchEvents), before + 4);
    EXPECT_TRUE(display->could_read.back());
}

// The thread on its own: with no receiver interface and nobody following the status it sleeps
// until the interfaces change, a watcher comes or the program exits; a followed status keeps the
// cycle.
TEST_F(StatusThreadTest, SleepsWithoutAReceiverWhileNobodyFollowsTheStatus) {
    sim.watch_interface_changes();
    auto watch = std::make_shared<StatusWatch>(sim);
    struct Running {
        common::Runtime runtime;
        // Also stops the thread when a failed ASSERT leaves the test early. The wait uses the
        // system clock, since its limit is real time and not the fake clock's.
        ~Running() {
            runtime.begin_shutdown();
            runtime.await_tracked(common::system_clock(), 5000ms);
        }
    } running;
    StatusThreadDeps deps;
    deps.backend = backend;
    deps.clock = &clock;
    deps.events = &events;
    deps.display = display;
    deps.watch = watch;
    start_status_thread(running.runtime, std::move(deps));
    const auto connected = [&] {
        std::lock_guard lock(events.m);
        return !events.status.empty() && !events.status.back().is_null();
    };

    // The first attempt lists no receiver; then there is nothing to tick until a change.
    ASSERT_TRUE(eventually([&] { return sim.change_waiting() == 1; }));
    EXPECT_EQ(sim.enumerations(), 1);
    EXPECT_EQ(events.count(), 0u);

    // A window opens: every cycle runs again (still without an attempt), and nothing sleeps.
    const int asleep_at = display->cycle_count.load();
    watch->set_observed(true);
    ASSERT_TRUE(eventually([&] { return display->cycle_count.load() >= asleep_at + 3; }));
    // The total is still the one wait from the start, so the thread has not slept again in
    // between.
    EXPECT_EQ(sim.change_waits(), 1);
    EXPECT_EQ(sim.change_waiting(), 0);
    EXPECT_EQ(sim.enumerations(), 1);
    watch->set_observed(false);
    ASSERT_TRUE(eventually([&] { return sim.change_waiting() == 1; }));

    // A receiver is plugged in while the thread sleeps: it connects and the pages are told.
    clock.advance(kReconnectSpacing);
    const auto path = sim.add_receiver();
    ASSERT_TRUE(eventually(connected));
    EXPECT_EQ(sim.change_waiting(), 0);

    // Unplugged: the keep-alive fails, the pages get null, and the thread goes back to sleep.
    sim.unplug(path);
    ASSERT_TRUE(eventually([&] {
        // Each poll makes a keep-alive due, as the thread notices the unplugging only when one
        // fails.
        clock.advance(kKeepAliveEvery);
        return !connected() && sim.change_waiting() == 1;
    }));
    EXPECT_TRUE(events.status.back().is_null());

    // Exit ends the sleep.
    running.runtime.begin_shutdown();
    EXPECT_TRUE(running.runtime.await_tracked(common::system_clock(), 5000ms).all_stopped);
}

}  // namespace
