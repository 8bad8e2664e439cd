#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "hid/backend.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/sim_receiver.h"

namespace {

using namespace hid;
using namespace std::chrono_literals;
using test_support::Fault;
using test_support::SimOp;

const std::vector<std::uint8_t> kPayload(63, 0x5A);

using test_support::eventually;

class BackendTest : public ::testing::Test {
protected:
    test_support::FakeClock clock;
    test_support::SimReceiver sim{clock};
    std::unique_ptr<Backend> backend;

    void SetUp() override {}
    void TearDown() override {
        sim.release_hangs();
        backend.reset();
    }
    Backend& make() {
        backend = std::make_unique<Backend>(sim, clock);
        return *backend;
    }
    std::uint64_t connect() {
        if (!backend) make();
        if (sim.enumerate(0, 0).value().empty()) sim.add_receiver();
        backend->connect_blocking();
        EXPECT_TRUE(backend->live_identity().has_value());
        return backend->identity() ? backend->identity()->id : 0;
    }
    common::Expected<Report> read(std::uint8_t report) {
        auto r = backend->make_read_request(backend->identity() ? backend->identity()->id : 0, report);
        if (!r) return common::Unexpected(r.error());
        return transact_read(r.value());
    }
    // Runs a request on a thread while the sim hangs, then moves time past its deadline.
    template <class Call>
    auto across_deadline(Call call) {
        int before = sim.hanging();
        auto fut = std::async(std::launch::async, call);
        EXPECT_TRUE(eventually([&] { return sim.hanging() > before; }));
        clock.advance(2s);
        return fut.get();
    }
    void settle_attempt() { backend->finish_connect(true); }
    // Once the voided connection's worker has ended, the next tick reconnects to the same path.
    void reconnect() {
        settle_attempt();
        EXPECT_TRUE(eventually([&] { return backend->pending_retired_count() == 0; }));
        clock.advance(kReconnectSpacing);
        backend->poll(false);
        settle_attempt();
        EXPECT_TRUE(backend->identity());
    }
};

TEST_F(BackendTest, RefusesBadRequestsWithoutTouchingTheDevice) {
    auto id = connect();
    EXPECT_EQ(backend->make_read_request(id, 0).error(), text::kInvalidReportId);
    for (std::size_t n : {62u, 64u}) {
        std::vector<std::uint8_t> p(n, 1);
        EXPECT_EQ(backend->make_write_request(id, 2, p, std::nullopt).error(), text::kBadWriteShape);
    }
    EXPECT_EQ(backend->make_write_request(id, 0, kPayload, std::nullopt).error(), text::kBadWriteShape);
    EXPECT_EQ(backend->make_read_request(id + 1, 9).error(), text::kDisconnected);
    EXPECT_EQ(sim.calls(SimOp::Send, 2), 0);
}

TEST_F(BackendTest, ReadsAndWritesThroughTheWorker) {
    auto id = connect();
    auto w = backend->make_write_request(id, 2, kPayload, std::nullopt);
    ASSERT_TRUE(w);
    ASSERT_TRUE(transact_write(w.value())) << transact_write(w.value()).error();
    auto r = read(2);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value()[0], 2);
    EXPECT_EQ(r.value()[1], 0x5A);
    EXPECT_EQ(r.value()[63], 0x5A);
    EXPECT_FALSE(backend->pending_write_error());
}

TEST_F(BackendTest, WriteDeadlineIsCallerDeadlineCappedAtBudget) {
    auto id = connect();
    auto far = backend->make_write_request(id, 2, kPayload, clock.now() + 10s);
    auto near = backend->make_write_request(id, 2, kPayload, clock.now() + 200ms);
    EXPECT_EQ(far.value().deadline, clock.now() + kRequestBudget);
    EXPECT_EQ(near.value().deadline, clock.now() + 200ms);
}

TEST_F(BackendTest, LateReadReplyVoidsTheConnection) {
    auto id = connect();
    sim.inject({.kind = Fault::Kind::Delay, .op = SimOp::Get, .report = 9, .delay = 2s});
    EXPECT_EQ(read(9).error(), text::kVoidTimeout);
    EXPECT_FALSE(backend->connection_live());
    EXPECT_EQ(backend->make_read_request(id, 9).error(), text::kVoidTimeout);
    EXPECT_EQ(backend->make_write_request(id, 2, kPayload, std::nullopt).error(), text::kVoidTimeout);
}

TEST_F(BackendTest, LateWriteBecomesUnknownAndIsNeverReplayed) {
    auto id = connect();
    auto path = backend->connection_path(id).value();
    sim.inject({.kind = Fault::Kind::Hang, .op = SimOp::Send, .report = 2});
    auto w = backend->make_write_request(id, 2, kPayload, std::nullopt);
    auto result = across_deadline([&] { return transact_write(w.value()); });
    EXPECT_EQ(result.error(), text::kWriteUnknown);
    EXPECT_EQ(backend->make_read_request(id, 9).error(), text::kWriteUnknown);
    EXPECT_EQ(transact_write(w.value()).error(), text::kWriteUnknown);  // a retry of the same request

    // Retired, but while its worker still runs the write no reconnect is tried.
    backend->poll(false);
    EXPECT_FALSE(backend->identity());
    EXPECT_EQ(backend->pending_write_error(), std::optional<std::string>(text::kWriteUnknown));
    clock.advance(1s);
    backend->poll(false);
    EXPECT_EQ(sim.opens(path), 1);

    sim.release_hangs();
    w = common::Expected<Request>(common::Unexpected("dropped"));  // the caller lets go of its request
    ASSERT_TRUE(eventually([&] { return backend->pending_retired_count() == 0; }));
    backend->poll(false);
    settle_attempt();
    ASSERT_TRUE(backend->identity());
    EXPECT_EQ(backend->identity()->id, id + 1);
    EXPECT_EQ(sim.calls(SimOp::Send, 2), 1);  // the one write, never sent again
}

TEST_F(BackendTest, DriverErrorsVoidOnlyForTheVoidSet) {
    auto id = connect();
    sim.inject({.kind = Fault::Kind::Error, .op = SimOp::Get, .report = 9,
                .error = {FailureKind::Other, "Broken pipe"}});
    EXPECT_EQ(read(9).error(), "Broken pipe");
    EXPECT_TRUE(backend->connection_live());

    for (auto kind : {FailureKind::Gone, FailureKind::BadHandle, FailureKind::Aborted}) {
        if (!backend->connection_live()) {
            backend->poll(false);
            reconnect();
            id = backend->identity()->id;
        }
        sim.inject({.kind = Fault::Kind::Error, .op = SimOp::Get, .report = 9, .error = {kind, "No such device"}});
        EXPECT_EQ(read(9).error(), std::string(text::kDriverVoid) + "No such device");
        EXPECT_FALSE(backend->connection_live());
        EXPECT_EQ(backend->check_device(id).error(), text::kDisconnected);
    }
}

TEST_F(BackendTest, ShortOrWrongIdRepliesAreRefused) {
    connect();
    sim.inject({.kind = Fault::Kind::Short, .op = SimOp::Get, .report = 9, .length = 63});
    EXPECT_EQ(read(9).error(), text::kBadReply);
    sim.inject({.kind = Fault::Kind::WrongId, .op = SimOp::Get, .report = 9});
    EXPECT_EQ(read(9).error(), text::kBadReply);
    EXPECT_TRUE(backend->connection_live());
    EXPECT_TRUE(read(9));
}

TEST_F(BackendTest, KeepAliveFailureRetiresAndReconnects) {
    auto id = connect();
    sim.inject({.kind = Fault::Kind::Error, .op = SimOp::Get, .report = 1, .error = {FailureKind::Other, "Broken pipe"}});
    backend->poll(true);
    EXPECT_FALSE(backend->identity());
    reconnect();
    ASSERT_TRUE(backend->identity());
    EXPECT_EQ(backend->identity()->id, id + 1);
}

TEST_F(BackendTest, ConnectAttemptsAreHalfASecondApart) {
    make();
    backend->poll(false);
    settle_attempt();
    EXPECT_EQ(sim.enumerations(), 1);
    clock.advance(499ms);
    backend->poll(false);
    settle_attempt();
    EXPECT_EQ(sim.enumerations(), 1);
    clock.advance(1ms);
    backend->poll(false);
    settle_attempt();
    EXPECT_EQ(sim.enumerations(), 2);
}

// With a watcher of interface changes, no attempt starts while nothing passes the receiver
// filter and nothing changed; a change brings the next attempt; a receiver that is there but
// fails keeps the half-second retries.
TEST_F(BackendTest, NoAttemptsWithoutACandidateUntilTheInterfacesChange) {
    sim.watch_interface_changes();
    sim.add_decoy(0x057E, 0xFF00, 1);
    make();
    const auto tick = [&] {
        clock.advance(kReconnectSpacing);
        backend->poll(false);
        settle_attempt();
    };
    tick();
    EXPECT_EQ(sim.enumerations(), 1);
    for (int i = 0; i < 4; ++i) tick();
    EXPECT_EQ(sim.enumerations(), 1);
    // The tick has nothing to do until the next change, and says so with the count it waits on.
    EXPECT_EQ(backend->idle_mark(), sim.interface_changes());

    const auto r = sim.add_receiver();
    EXPECT_FALSE(backend->idle_mark());
    sim.inject({.kind = Fault::Kind::Error, .op = SimOp::Open, .path = r,
                .error = {FailureKind::Other, "Permission denied"}, .times = -1});
    tick();
    EXPECT_EQ(sim.enumerations(), 2);
    tick();
    tick();
    EXPECT_EQ(sim.enumerations(), 4);
    EXPECT_FALSE(backend->identity());
    EXPECT_FALSE(backend->idle_mark());  // a receiver that fails is retried

    sim.clear_faults();
    tick();
    ASSERT_TRUE(backend->identity());
    EXPECT_FALSE(backend->idle_mark());
    sim.unplug(r);
    const int before = sim.enumerations();
    backend->poll(true);  // the keep-alive finds it gone; an attempt starts at once
    EXPECT_FALSE(backend->identity());
    settle_attempt();
    EXPECT_EQ(sim.enumerations(), before + 1);
    ASSERT_TRUE(eventually([&] { return backend->pending_retired_count() == 0; }));
    tick();
    tick();
    EXPECT_EQ(sim.enumerations(), before + 1);
    EXPECT_EQ(backend->idle_mark(), sim.interface_changes());
    sim.replug(r);
    tick();
    EXPECT_TRUE(backend->identity());
}

TEST_F(BackendTest, NoConnectWhileTwoRetiredWorkersArePending) {
    auto a = sim.add_receiver();
    auto b = sim.add_receiver();
    auto c = sim.add_receiver();
    connect();
    // Two connections in turn get stuck in a read and are retired.
    for (int i = 0; i < 2; ++i) {
        sim.inject({.kind = Fault::Kind::Hang, .op = SimOp::Get, .report = 9});
        auto r = across_deadline([&] { return read(9); });
        EXPECT_EQ(r.error(), text::kVoidTimeout);
        backend->poll(false);
        settle_attempt();
    }
    EXPECT_EQ(backend->pending_retired_count(), 2u);
    EXPECT_FALSE(backend->identity());
    EXPECT_EQ(sim.opens(c), 0);
    clock.advance(1s);
    backend->poll(false);
    settle_attempt();
    EXPECT_EQ(sim.opens(c), 0);
    EXPECT_EQ(sim.opens(a) + sim.opens(b), 2);

    sim.release_hangs();
    ASSERT_TRUE(eventually([&] { return backend->pending_retired_count() == 0; }));
    backend->poll(false);
    settle_attempt();
    ASSERT_TRUE(backend->identity());
    EXPECT_EQ(backend->identity()->id, 3u);
}

TEST_F(BackendTest, OverrunningConnectThreadIsRetiredAndItsPathExcluded) {
    auto a = sim.add_receiver();
    auto b = sim.add_receiver();
    sim.inject({.kind = Fault::Kind::Hang, .op = SimOp::Open, .path = a});
    make();
    backend->poll(false);
    ASSERT_TRUE(eventually([&] { return sim.hanging() == 1; }));
    clock.advance(1600ms);
    backend->poll(false);  // collects the overrun attempt
    EXPECT_EQ(backend->pending_retired_count(), 1u);
    EXPECT_FALSE(backend->identity());

    backend->poll(false);
    settle_attempt();
    ASSERT_TRUE(backend->identity());
    EXPECT_EQ(backend->identity()->connection_key, connection_key(b));
    EXPECT_EQ(sim.opens(a), 0);

    sim.release_hangs();
    ASSERT_TRUE(eventually([&] { return backend->pending_retired_count() == 0; }));
    // The late open completes, finds its attempt over and gives nothing.
    EXPECT_EQ(sim.opens(a), 1);
    backend->poll(false);
    EXPECT_EQ(backend->identity()->connection_key, connection_key(b));
}

TEST_F(BackendTest, DecoysAreSkipped) {
    auto d1 = sim.add_decoy(0x057E, 0xFF00, 1);
    auto d2 = sim.add_decoy(0x054C, 0xFF01, 1);
    auto r = sim.add_receiver({.vendor_id = 0x057E, .usage = 2});
    connect();
    EXPECT_EQ(sim.opens(d1) + sim.opens(d2), 0);
    EXPECT_EQ(backend->identity()->connection_key, connection_key(r));
    EXPECT_EQ(backend->identity()->vendor_id, 0x057E);
}

TEST_F(BackendTest, IdentityFromSerialAndAddressReport) {
    struct Case {
        std::optional<std::string> usb_serial;
        bool break_report;
        std::optional<std::string> want;
    } cases[] = {
        {std::nullopt, false, "a4c1385e7d20"},
        {"A4:C1:38:5E:7D:20", false, "a4c1385e7d20"},
        {"A4:C1:38:5E:7D:22", true, "a4c1385e7d22"},  // report 42 fails its check
        {"SIM-0001", true, "SIM-0001"},
        {std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        test_support::SimReceiver s(clock);
        auto p = s.add_receiver({.usb_serial = c.usb_serial});
        if (c.break_report) s.set_report(p, 42, test_support::address_report("a4c1385e7d20", true));
        Backend b(s, clock);
        b.connect_blocking();
        ASSERT_TRUE(b.identity());
        EXPECT_EQ(b.identity()->serial_number, c.want);
        EXPECT_EQ(b.identity()->product_name, "Tovren Receiver Sim");
    }
}

TEST_F(BackendTest, SerialThatDisagreesWithReportMakesTheInterfaceUnusable) {
    auto wrong = sim.add_receiver({.usb_serial = std::string("a4c1385e7d22")});
    auto right = sim.add_receiver({.product = std::nullopt});
    connect();
    EXPECT_EQ(sim.opens(wrong), 1);
    EXPECT_EQ(backend->identity()->connection_key, connection_key(right));
    EXPECT_EQ(backend->identity()->product_name, kDefaultProductName);
}

TEST_F(BackendTest, MaintenanceAndUpdateModeIdentity) {
    sim.add_receiver({.vendor_id = 0xCAFE, .product_id = 0x4041,
                      .identity = {.magic = "QKUP", .capabilities = 0, .display_switch = true}});
    connect();
    EXPECT_TRUE(backend->identity()->is_maintenance());
    EXPECT_FALSE(backend->identity()->display_switch_supported);
}

TEST_F(BackendTest, UnplugAndReplugGivesANewConnection) {
    auto path = sim.add_receiver({.identity = {.display_switch = true}});
    auto id = connect();
    EXPECT_TRUE(backend->identity()->display_switch_supported);
    sim.unplug(path);
    EXPECT_EQ(read(9).error(), std::string(text::kDriverVoid) + "No such device");
    auto again = sim.replug(path);
    backend->poll(false);
    reconnect();
    ASSERT_TRUE(backend->identity());
    EXPECT_EQ(backend->identity()->id, id + 1);
    EXPECT_EQ(backend->connection_path(id + 1).value(), again);
    EXPECT_EQ(backend->check_device(id).error(), text::kDisconnected);
}

TEST_F(BackendTest, QueuedWriteCountsAsInFlight) {
    auto id = connect();
    // The worker is stuck in a read; a write waits in the channel's one slot.
    sim.inject({.kind = Fault::Kind::Hang, .op = SimOp::Get, .report = 9});
    auto reader = std::async(std::launch::async, [&] { return read(9); });
    ASSERT_TRUE(eventually([&] { return sim.hanging() == 1; }));
    auto first = backend->make_write_request(id, 2, kPayload, std::nullopt).value();
    auto writer = std::async(std::launch::async, [&] { return transact_write(first); });
    ASSERT_TRUE(eventually([&] { return first.flags->writes_in_flight.load() == 1; }));
    EXPECT_EQ(backend->pending_write_error(), std::optional<std::string>(text::kWriteInFlight));
    EXPECT_EQ(backend->make_write_request(id, 2, kPayload, std::nullopt).error(), text::kWriteInFlight);
    EXPECT_EQ(transact_write(first).error(), text::kWriteInFlight);  // a second caller with a built request
    sim.release_hangs();
    EXPECT_TRUE(reader.get());
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(first.flags->writes_in_flight.load(), 0u);
    EXPECT_FALSE(backend->pending_write_error());
}

TEST_F(BackendTest, InFlightCountDropsOnRefusedAndCancelledWrites) {
    auto id = connect();
    auto cancelled = backend->make_write_request(id, 2, kPayload, std::nullopt).value();
    cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(transact_write(cancelled).error(), text::kExpired);

    // Worker busy and slot taken: the write is refused once its deadline passes.
    sim.inject({.kind = Fault::Kind::Hang, .op = SimOp::Get, .report = 9});
    auto r1 = backend->make_read_request(id, 9).value();
    auto r2 = backend->make_read_request(id, 9).value();
    auto w = backend->make_write_request(id, 2, kPayload, clock.now() + 100ms).value();
    auto f1 = std::async(std::launch::async, [&] { return transact_read(r1); });
    ASSERT_TRUE(eventually([&] { return sim.hanging() == 1; }));
    auto f2 = std::async(std::launch::async, [&] { return transact_read(r2); });
    EXPECT_TRUE(eventually([&] { return r2.sender.holds_job(); }));
    auto refused = transact_write(w);
    EXPECT_FALSE(refused);
    EXPECT_EQ(w.flags->writes_in_flight.load(), 0u);
    EXPECT_FALSE(w.flags->write_unknown.load());
    clock.advance(2s);
    sim.release_hangs();
    (void)f1.get();
    (void)f2.get();
    EXPECT_EQ(sim.calls(SimOp::Send, 2), 0);
}

TEST_F(BackendTest, ConfigurationWriteCountsSkipReport15) {
    sim.add_receiver();
    auto id = connect();
    auto counts = backend->write_counts();
    for (std::uint8_t report : {15, 2}) {
        auto w = backend->make_write_request(id, report, kPayload, std::nullopt).value();
        w.counts = counts;
        (void)transact_write(w);  // report 15 is refused by the sim, but the write was started
    }
    EXPECT_EQ(counts->mutating.load(), 2u);
    EXPECT_EQ(counts->mutating_not_led.load(), 1u);
}

TEST_F(BackendTest, ApplyTokenAndBusyState) {
    auto id = connect();
    EXPECT_FALSE(backend->ui_busy());
    {
        auto token = backend->try_take_apply_token();
        ASSERT_TRUE(token);
        EXPECT_TRUE(backend->apply_token_held());
        EXPECT_FALSE(backend->try_take_apply_token());
    }
    EXPECT_FALSE(backend->apply_token_held());
    backend->guard_lease() = clock.now() + 4s;
    EXPECT_TRUE(backend->ui_busy());
    EXPECT_FALSE(backend->try_take_apply_token());
    clock.advance(4s);
    backend->poll(false);
    EXPECT_FALSE(backend->guard_lease());
    backend->ui_session() = UiSession{id, 1, std::make_shared<std::atomic<bool>>(false), clock.now() + 30s};
    EXPECT_TRUE(backend->ui_busy());
    clock.advance(30s);
    backend->poll(false);
    ASSERT_TRUE(backend->ui_session());
    EXPECT_FALSE(backend->ui_session()->expiry);  // expired, kept
    EXPECT_FALSE(backend->ui_busy());
    auto end = backend->ui_session()->end;
    backend->mark_dead(id);
    backend->poll(false);
    settle_attempt();
    EXPECT_TRUE(end->load());
    EXPECT_FALSE(backend->ui_session());
    backend->set_shutdown();
    EXPECT_FALSE(backend->try_take_apply_token());
}

TEST(SharedBackendLock, BusyAndPoisoned) {
    test_support::FakeClock clock;
    test_support::SimReceiver sim(clock);
    SharedBackend shared(sim, clock);
    {
        auto held = shared.lock_backend();
        ASSERT_TRUE(held);
        auto other = std::async(std::launch::async, [&] {
            SharedBackend::LockFailure why{};
            bool got = shared.try_lock_for(750ms, &why).has_value();
            return std::make_pair(got, why);
        });
        auto [got, why] = other.get();
        EXPECT_FALSE(got);
        EXPECT_EQ(why, SharedBackend::LockFailure::Busy);
    }
    try {
        auto l = shared.lock_backend();
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(shared.lock_backend().error(), text::kPoisoned);
    SharedBackend::LockFailure why{};
    EXPECT_FALSE(shared.try_lock(&why));
    EXPECT_EQ(why, SharedBackend::LockFailure::Poisoned);
}

}  // namespace
