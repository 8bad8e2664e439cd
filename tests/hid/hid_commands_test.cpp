/*
 * Drives HidCommands against a simulated receiver, first by direct calls through Rig and then with
 * JSON arguments through the app dispatcher in DispatchRig. A test usually arranges a state, makes
 * a call, and compares the answer with what the simulator counted and what the shared Backend
 * holds under its lock. Steady time is fake: tests advance it and the lock waits sleep on it, so
 * budgets, leases and session expiry can be checked to the millisecond. Wall time is a separate
 * value that does not move with it. A write needs a token from an opened session and the id of the
 * live connection, so most tests fetch both first.
 */
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "app/dispatcher.h"
#include "diagnostics/diagnostics.h"
#include "hid/commands.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace hid;
using namespace std::chrono_literals;
using common::Json;
using test_support::Fault;
using test_support::SimOp;
using test_support::SimReceiver;

// Wall time in milliseconds, the unit of a write's expiry. Advancing the fake steady clock leaves
// it unchanged, so an expiry of kWallNow + 4000 stays ahead however long a test waits.
constexpr long long kWallNow = 1'700'000'000'000;

using test_support::eventually;

// Every report a page may write is stored and read back as raw bytes.
SimReceiver::HandlerTable writable_reports() {
    // The defaults stay in force for reports 0 and 1 and for the two ids the loop skips.
    auto table = SimReceiver::default_handlers();
    auto stored = [](SimReceiver::Firmware& fw, const Report& asked) { return fw.reports.at(asked[0]); };
    auto store = [](SimReceiver::Firmware& fw, const Report& sent) -> std::optional<IoError> {
        // Byte 0 is the report id and is stored with the rest, so a later read returns the id
        // followed by the payload.
        fw.reports[sent[0]] = sent;
        return std::nullopt;
    };
    // The counter is an int because a std::uint8_t could never exceed 255 and the loop would not
    // end.
    for (int n = 2; n <= 255; ++n)
        if (n != report_id::kRuntimeStatus && n != report_id::kAddress)
            table[static_cast<std::uint8_t>(n)] = {stored, store};
    return table;
}

// Builds the data of a report without its id byte. Data index 1 is therefore byte 2 of the full
// report: payload(6, 0x3C) reads back with 6 at byte 2 and 0x3C at byte 63.
std::vector<std::uint8_t> payload(std::uint8_t sub, std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> d(kPayloadSize, fill);
    d[1] = sub;
    return d;
}

// One simulated receiver, a shared backend on the fake clock and the command bodies over it.
struct Rig {
    // The declaration order matters. Each of sim, shared and hid is built from members above it,
    // and destruction runs the other way, so the commands go before the backend, and the backend
    // before the receiver and clock.
    test_support::FakeClock clock;
    SimReceiver sim{clock, writable_reports()};
    std::shared_ptr<SharedBackend> shared = std::make_shared<SharedBackend>(sim, clock);
    // This and wall_ms are atomic because the commands read them through callbacks, which in
    // DispatchRig can run on a runtime thread while the test thread sets them.
    std::atomic<bool> console_updating{false};
    std::atomic<long long> wall_ms{kWallNow};
    HidCommands hid{shared, sim, clock, [this] { return console_updating.load(); }, [this] { return wall_ms.load(); }};
    std::vector<std::string> paths;
    // Keeps a taken apply token alive beyond the lambda that took it. Resetting it hands the token
    // back, which is how a test ends a preset round.
    std::optional<ApplyToken> apply_token;

    // Connects before the test body starts, so id() is nonzero from the first line. With several
    // receivers the others stay available for later connections.
    explicit Rig(int receivers = 1) {
        for (int i = 0; i < receivers; ++i) paths.push_back(sim.add_receiver());
        shared->lock_backend().value()->connect_blocking();
    }
    // Parked driver calls are let go first, so that none is still stuck in the simulator when the
    // members are torn down.
    ~Rig() {
        sim.release_hangs();
        apply_token.reset();
    }

    // Runs f with the backend lock held for its whole length and returns the result by value. f
    // must not call with() or a command of hid, since those ask for the same lock.
    template <class F>
    auto with(F f) {
        auto l = shared->lock_backend();
        return f(*l.value());
    }
    // Returns 0 when there is no live connection; reconnect() relies on that to see when the new
    // one is up.
    std::uint64_t id() {
        return with([](Backend& b) { return b.live_identity() ? b.live_identity()->id : 0; });
    }
    std::uint64_t open() { return hid.open_session(id()).value(); }
    // Gives nullopt in two cases: there is no session, or there is one whose expiry the tick has
    // already cleared.
    std::optional<common::SteadyTime> expiry() {
        return with([](Backend& b) { return b.ui_session() ? b.ui_session()->expiry : std::nullopt; });
    }
    // The device id is read now, not when the write runs. A reconnect after this leaves the call
    // with the old id, which some cases use on purpose.
    WriteCall call(std::uint8_t report, std::vector<std::uint8_t> data, std::uint64_t token) {
        return WriteCall{id(), report, std::move(data), token, std::nullopt};
    }
    // The receiver comes back under a new path and the tick installs a new connection.
    void reconnect() {
        paths[0] = sim.replug(paths[0]);
        with([](Backend& b) {
            b.poll(true);
            b.finish_connect(true);
        });
        // A failed ASSERT leaves only this function, so the calling test would carry on with id()
        // still 0.
        ASSERT_TRUE(eventually([&] { return id() != 0; }));
    }
    // Runs `call` on a thread while the sim hangs, then moves time past the request deadline.
    template <class Call>
    auto across_deadline(Call call) {
        // Calls from earlier timeouts may still be parked, so the count is taken first and the
        // wait is for one more than that.
        const int parked = sim.hanging();
        auto fut = std::async(std::launch::async, call);
        EXPECT_TRUE(eventually([&] { return sim.hanging() > parked; }));
        // Time may move only once the call sits in the driver. Moved earlier, the call could
        // compute its deadline from the later time and then never reach it, and get() would block.
        clock.advance(2s);
        return fut.get();
    }
    // Runs `call` on a thread while this one holds the backend lock.
    template <class Call>
    auto while_locked(Call call) {
        // The call runs on another thread because this one owns the lock. get() returns before the
        // lock is released, so the call meets a busy lock from start to end, and its wait passes
        // on the fake clock.
        auto l = shared->lock_backend();
        return std::async(std::launch::async, call).get();
    }
};

// ---- hid_write: the outcome of each call, in the order the checks run ----

struct WriteCase {
    const char* name;
    // Runs after the session is opened and a valid call is built, so a case needs to change only
    // the one thing it is about.
    std::function<void(Rig&, WriteCall&)> arrange;
    std::string error;  // empty: the write runs
    // When set, the write is made while another thread holds the backend lock.
    bool lock_held = false;
};

TEST(HidWrite, CallsAndTheirOutcome) {
    const std::vector<WriteCase> cases = {
        {"accepted", [](Rig&, WriteCall&) {}, ""},
        {"expiry ahead", [](Rig&, WriteCall& c) { c.expires_at_ms = kWallNow + 4000; }, ""},
        {"expiry now", [](Rig&, WriteCall& c) { c.expires_at_ms = kWallNow; }, text::kWriteRequestExpired},
        {"expiry past", [](Rig&, WriteCall& c) { c.expires_at_ms = kWallNow - 1; }, text::kWriteRequestExpired},
        {"clock before 1970",
         [](Rig& r, WriteCall& c) {
             // The expiry of 10 lies ahead of -5, so the refusal comes from the negative clock and
             // not from the request being late.
             r.wall_ms = -5;
             c.expires_at_ms = 10;
         },
         text::kWallClockUnavailable},
        {"no expiry ignores the wall clock", [](Rig& r, WriteCall&) { r.wall_ms = -5; }, ""},
        {"wrong token", [](Rig&, WriteCall& c) { c.session_token += 1; }, text::kSessionEnded},
        {"other device id", [](Rig&, WriteCall& c) { c.device_id += 1; }, text::kDisconnected},
        {"session closed",
         [](Rig& r, WriteCall& c) { ASSERT_TRUE(r.hid.close_session(c.device_id, c.session_token)); },
         text::kSessionEnded},
        {"stale token after reconnect",
         [](Rig& r, WriteCall& c) {
             // Gives the call the new connection's id, which leaves the old token as the only
             // thing wrong with it.
             r.reconnect();
             c.device_id = r.id();
         },
         text::kSessionEnded},
        {"old device id after reconnect", [](Rig& r, WriteCall&) { r.reconnect(); }, text::kDisconnected},
        {"busy lock", [](Rig&, WriteCall&) {}, text::kInterfaceBusy, true},
        {"apply token held",
         [](Rig& r, WriteCall& c) {
             ASSERT_TRUE(r.hid.close_session(c.device_id, c.session_token));  // a live session blocks the token
             // The token is stored in the rig so that it is still held when the write is made.
             r.apply_token = r.with([](Backend& b) { return b.try_take_apply_token(); });
             ASSERT_TRUE(r.apply_token);
         },
         text::kPresetCheckRunning},
        {"expiry is checked before the apply token",
         [](Rig& r, WriteCall& c) {
             ASSERT_TRUE(r.hid.close_session(c.device_id, c.session_token));
             r.apply_token = r.with([](Backend& b) { return b.try_take_apply_token(); });
             // Now two checks would refuse this write. The error that comes back shows which of
             // them runs first.
             c.expires_at_ms = kWallNow - 1;
         },
         text::kWriteRequestExpired},
        {"report 42 during a console update",
         [](Rig& r, WriteCall& c) {
             r.console_updating = true;
             c.report = report_id::kAddress;
         },
         text::kConsoleUpdating},
        {"console update is checked before the token",
         [](Rig& r, WriteCall& c) {
             r.console_updating = true;
             c.report = report_id::kAddress;
             // With a wrong token as well, a session check that ran first would answer
             // kSessionEnded.
             c.session_token += 7;
         },
         text::kConsoleUpdating},
        {"report 42 without a console update", [](Rig&, WriteCall& c) { c.report = report_id::kAddress; }, ""},
        {"other reports during a console update", [](Rig& r, WriteCall&) { r.console_updating = true; }, ""},
        {"62 data bytes", [](Rig&, WriteCall& c) { c.data.pop_back(); }, text::kBadWriteShape},
        {"report 0", [](Rig&, WriteCall& c) { c.report = 0; }, text::kBadWriteShape},
        {"void connection",
         [](Rig& r, WriteCall& c) { r.with([&](Backend& b) { b.mark_dead(c.device_id); }); },
         text::kDisconnected},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case gets its own rig, since some of them close the session, mark the connection
        // dead or leave a flag set.
        Rig rig;
        auto call = rig.call(3, payload(1), rig.open());
        tc.arrange(rig, call);
        // Counted after arrange, which may have switched the call to another report and may itself
        // have talked to the receiver.
        auto sends = rig.sim.calls(SimOp::Send, call.report);
        auto counted = rig.with([](Backend& b) { return b.write_counts()->mutating.load(); });
        // Both counts are read with the lock free, before and after this line, because with()
        // needs the lock that while_locked holds.
        auto result = tc.lock_held ? rig.while_locked([&] { return rig.hid.write(call); }) : rig.hid.write(call);
        if (tc.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(rig.sim.calls(SimOp::Send, call.report), sends + 1);
        } else {
            EXPECT_EQ(result.error(), tc.error);
            // A refused write must leave no trace: nothing sent to the receiver and no change in
            // the count of configuration writes.
            EXPECT_EQ(rig.sim.calls(SimOp::Send, call.report), sends);
            EXPECT_EQ(rig.with([](Backend& b) { return b.write_counts()->mutating.load(); }), counted);
        }
    }
}

TEST(HidWrite, AcceptedWriteReachesTheReceiverAndReadsBack) {
    Rig rig;
    auto token = rig.open();
    auto data = payload(4, 0xA7);
    ASSERT_TRUE(rig.hid.write(rig.call(3, data, token)));
    auto back = rig.hid.read(rig.id(), 3);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value()[0], 3);
    // The reply is one byte longer than the data because of the leading id, hence the offset of 1.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.value().begin() + 1));
}

TEST(HidWrite, DeadlineFollowsExpiryCappedAtFourSeconds) {
    // An expiry 10 s ahead is cut to 4 s, one exactly 4 s ahead is kept, and 300.7 ms becomes 300
    // ms because the fraction is dropped. An expiry equal to the current time already counts as
    // past, and NaN is refused in the same way.
    const auto now = common::SteadyTime(100s);
    EXPECT_EQ(write_deadline(now, kWallNow, kWallNow + 10'000).value(), now + 4s);
    EXPECT_EQ(write_deadline(now, kWallNow, kWallNow + 4'000).value(), now + 4s);
    EXPECT_EQ(write_deadline(now, kWallNow, kWallNow + 300.7).value(), now + 300ms);
    EXPECT_EQ(write_deadline(now, kWallNow, kWallNow).error(), text::kWriteRequestExpired);
    EXPECT_EQ(write_deadline(now, kWallNow, std::nan("")).error(), text::kWriteRequestExpired);
    EXPECT_EQ(write_deadline(now, -1, kWallNow).error(), text::kWallClockUnavailable);
}

// The rig's fake clock, with a hook that runs before each sleep of the lock wait.
class HookedClock final : public common::Clock {
public:
    explicit HookedClock(test_support::FakeClock& base) : base_(base) {}
    common::SteadyTime now() const override { return base_.now(); }
    void sleep_for(common::Millis d) override {
        // Counted before the hook runs, so the hook sees 1 for the first sleep. Something freed in
        // the hook at n == 3 is found by the try that follows the third sleep, and the count stops
        // at 3.
        ++sleeps;
        if (on_sleep) on_sleep(sleeps);
        base_.sleep_for(d);
    }
    // Runs on the waiting thread, inside its wait. It may be empty, in which case the clock only
    // counts and sleeps.
    std::function<void(int)> on_sleep;
    int sleeps = 0;

private:
    test_support::FakeClock& base_;
};

TEST(HidWrite, WaitsOutTheApplyTokenAndTheLockWithinTheBudget) {
    Rig rig;
    HookedClock hooked(rig.clock);
    // A second set of commands over the rig's own backend. Only its waits go through the hooked
    // clock, while sessions and tokens are shared with the rig.
    HidCommands hid(rig.shared, rig.sim, hooked, [] { return false; }, [] { return kWallNow; });
    auto id = rig.id();

    // The preset round ends during the wait: the session opens and the write runs.
    rig.apply_token = rig.with([](Backend& b) { return b.try_take_apply_token(); });
    ASSERT_TRUE(rig.apply_token);
    hooked.on_sleep = [&](int n) {
        if (n == 3) rig.apply_token.reset();
    };
    auto token = hid.open_session(id);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(hooked.sleeps, 3);

    // Held all along: the opening waits its whole 2 s, a write 750 ms, in 5 ms tries.
    hooked.sleeps = 0;
    // The earlier hook would free the token at the third sleep, but this wait has to run to its
    // end.
    hooked.on_sleep = nullptr;
    ASSERT_TRUE(hid.close_session(id, token.value()));
    rig.apply_token = rig.with([](Backend& b) { return b.try_take_apply_token(); });
    ASSERT_TRUE(rig.apply_token);
    token = hid.open_session(id);  // refused after its whole wait
    EXPECT_EQ(token.error(), text::kPresetCheckRunning);
    // The whole budget is used: 2000 ms in steps of 5 ms makes 400 sleeps.
    EXPECT_EQ(hooked.sleeps, 400);
    hooked.sleeps = 0;
    hooked.on_sleep = [&](int n) {
        // A write has 750 ms, or 150 sleeps of 5 ms. Freeing the token just before the 149th
        // leaves the write one step inside its budget.
        if (n == 149) rig.apply_token.reset();
    };
    auto refused = hid.write(WriteCall{id, 3, payload(1), 1, std::nullopt});
    EXPECT_EQ(refused.error(), text::kSessionEnded);  // got past the token, to the session check
    EXPECT_EQ(hooked.sleeps, 149);

    // A lock held by another thread that is let go in time.
    hooked.sleeps = 0;
    // Two signals in opposite directions: locked tells this thread that the holder owns the lock,
    // and release tells the holder to let it go. Without the first, guard() could get the lock
    // before the holder does and never wait.
    std::promise<void> release;
    std::promise<void> locked;
    std::thread holder([&] {
        auto l = rig.shared->lock_backend();
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    hooked.on_sleep = [&](int n) {
        if (n != 10) return;
        release.set_value();
        holder.join();  // let go for certain before the next try
    };
    EXPECT_TRUE(hid.guard(true));
    EXPECT_EQ(hooked.sleeps, 10);
}

// ---- which writes count as changing the configuration ----

TEST(HidWrite, MutatingClassificationPerReportAndDataByte) {
    struct Case {
        std::uint8_t report;
        std::uint8_t sub;  // data[1]
        bool mutating;
    };
    // The rows cover both sides of each rule that depends on data[1]. Report 28 is harmless with 2
    // but not with 0 or 3, and report 25 with 0 or 1 but not with 2 or 9. Report 2 does not count
    // with either value, while reports such as 3, 16 and 200 count even with 0.
    const Case cases[] = {
        {2, 0, false},  {2, 5, false},  {28, 2, false}, {28, 0, true},  {28, 3, true},  {25, 0, false},
        {25, 1, false}, {25, 2, true},  {25, 9, true},  {15, 0, false}, {15, 1, true},  {17, 0, false},
        {17, 1, true},  {20, 0, false}, {22, 3, true},  {24, 0, false}, {24, 2, true},  {27, 0, false},
        {27, 1, true},  {16, 0, true},  {26, 0, true},  {3, 0, true},   {42, 0, true},  {200, 0, true},
    };
    Rig rig;
    auto token = rig.open();
    // The counters are atomic, so they can be read through this pointer later without taking the
    // lock again.
    auto counts = rig.with([](Backend& b) { return b.write_counts(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "report " << int(c.report) << " data[1] " << int(c.sub));
        // The rule is checked on its own here and then through a real write below, so the
        // classification and the counting cannot drift apart.
        EXPECT_EQ(is_ui_mutating(c.report, payload(c.sub)), c.mutating);
        auto before = counts->mutating.load();
        auto before_not_led = counts->mutating_not_led.load();
        ASSERT_TRUE(rig.hid.write(rig.call(c.report, payload(c.sub), token)));
        EXPECT_EQ(counts->mutating.load() - before, c.mutating ? 1u : 0u);
        // Report 15 with data[1] set to 1 raises the first counter but not this one, which leaves
        // that report out.
        EXPECT_EQ(counts->mutating_not_led.load() - before_not_led, c.mutating && c.report != 15 ? 1u : 0u);
    }
}

// ---- sessions and the guard ----

TEST(HidSession, RenewsOnlyOnAMatchingWrite) {
    Rig rig;
    auto token = rig.open();
    auto opened_at = rig.clock.now();
    EXPECT_EQ(rig.expiry(), opened_at + 30s);

    rig.clock.advance(10s);
    EXPECT_FALSE(rig.hid.write(rig.call(3, payload(1), token + 1)));
    EXPECT_FALSE(rig.hid.write(WriteCall{rig.id(), 3, payload(1), token, kWallNow - 1}));  // expired request
    // Ten seconds have passed and two writes were refused, yet the end is still 30 s after the
    // opening. The accepted write below then moves it to 40 s after the opening.
    EXPECT_EQ(rig.expiry(), opened_at + 30s);
    ASSERT_TRUE(rig.hid.write(rig.call(3, payload(1), token)));
    EXPECT_EQ(rig.expiry(), rig.clock.now() + 30s);

    // 30 s without use: the tick marks it expired, the pages no longer hold the receiver,
    // and a write with its token still counts and renews it.
    rig.clock.advance(31s);
    // The last renewal was 31 s ago, one second past its end. The session is only marked by this
    // poll, and it is kept with an empty expiry, which is why its token still works below.
    rig.with([](Backend& b) { b.poll(false); });
    EXPECT_EQ(rig.expiry(), std::nullopt);
    EXPECT_FALSE(rig.with([](Backend& b) { return b.ui_busy(); }));
    ASSERT_TRUE(rig.hid.write(rig.call(3, payload(1), token)));
    EXPECT_EQ(rig.expiry(), rig.clock.now() + 30s);
    EXPECT_TRUE(rig.with([](Backend& b) { return b.ui_busy(); }));
}

TEST(HidSession, OpenCloseAndTokens) {
    Rig rig;
    auto id = rig.id();
    auto first = rig.open();
    // Taken before reopening, because ui_session() afterwards gives the new session with a flag of
    // its own.
    auto first_end = rig.with([](Backend& b) { return b.ui_session()->end; });
    auto second = rig.open();
    EXPECT_EQ(second, first + 1);
    EXPECT_TRUE(first_end->load());  // reopening ends the earlier session
    EXPECT_EQ(rig.hid.write(rig.call(3, payload(1), first)).error(), text::kSessionEnded);

    // A close with a wrong token or device leaves the session as it was.
    EXPECT_TRUE(rig.hid.close_session(id, second + 1));
    EXPECT_TRUE(rig.hid.close_session(id + 1, second));
    EXPECT_TRUE(rig.hid.write(rig.call(3, payload(1), second)));
    auto end = rig.with([](Backend& b) { return b.ui_session()->end; });
    EXPECT_TRUE(rig.hid.close_session(id, second));
    EXPECT_TRUE(end->load());
    EXPECT_EQ(rig.hid.write(rig.call(3, payload(1), second)).error(), text::kSessionEnded);

    EXPECT_EQ(rig.hid.open_session(id + 1).error(), text::kDisconnected);

    // Tokens stop where JSON numbers stop being exact.
    rig.with([](Backend& b) { b.session_token_counter() = kLastSessionTokenBase; });
    EXPECT_EQ(rig.hid.open_session(id).value(), (std::uint64_t{1} << 53) - 1);
    EXPECT_EQ(rig.hid.open_session(id).error(), text::kSessionExhausted);
}

TEST(HidSession, OpeningRefusedWhileApplyTokenHeldOrLockBusy) {
    Rig rig;
    auto id = rig.id();
    rig.apply_token = rig.with([](Backend& b) { return b.try_take_apply_token(); });
    ASSERT_TRUE(rig.apply_token);
    auto before = rig.clock.now();
    EXPECT_EQ(rig.hid.open_session(id).error(), text::kPresetCheckRunning);
    EXPECT_GE(rig.clock.now() - before, 2000ms);  // it waited its whole lock budget on the fake clock
    // Given back here so that the next refusal can only come from the busy lock.
    rig.apply_token.reset();

    before = rig.clock.now();
    EXPECT_EQ(rig.while_locked([&] { return rig.hid.open_session(id); }).error(), text::kInterfaceBusy);
    EXPECT_GE(rig.clock.now() - before, 2000ms);
    before = rig.clock.now();
    EXPECT_EQ(rig.while_locked([&] { return rig.hid.guard(true); }).error(), text::kInterfaceBusy);
    // The guard has the shorter budget of a write, 750 ms, and must not use the 2 s that opening a
    // session is allowed.
    auto waited = rig.clock.now() - before;
    EXPECT_GE(waited, 750ms);
    EXPECT_LT(waited, 2000ms);
}

TEST(HidGuard, LeaseKeepsThePresetEngineOffForFourSeconds) {
    Rig rig;
    ASSERT_TRUE(rig.hid.guard(true));
    EXPECT_EQ(rig.with([](Backend& b) { return b.guard_lease(); }), rig.clock.now() + 4s);
    // A live lease refuses the token. It has to be gone, by guard(false) or by time, before the
    // preset engine can take one.
    EXPECT_FALSE(rig.with([](Backend& b) { return b.try_take_apply_token().has_value(); }));
    ASSERT_TRUE(rig.hid.guard(false));
    EXPECT_EQ(rig.with([](Backend& b) { return b.guard_lease(); }), std::nullopt);

    ASSERT_TRUE(rig.hid.guard(true));
    // The end of the lease is exclusive: at exactly 4 s the token can be taken again.
    rig.clock.advance(4s);
    EXPECT_TRUE(rig.with([](Backend& b) { return b.try_take_apply_token().has_value(); }));
}

// ---- reads ----

TEST(HidRead, BatchLimitsAndOrder) {
    Rig rig;
    auto id = rig.id();
    auto gets = rig.sim.calls(SimOp::Get, 9);
    // A batch holds 1 to 16 reports. An empty list and one of 17 are both refused before any
    // report is fetched, which the unchanged count shows.
    EXPECT_EQ(rig.hid.read_batch(id, {}).error(), text::kBadBatchCount);
    EXPECT_EQ(rig.hid.read_batch(id, std::vector<std::uint8_t>(17, 9)).error(), text::kBadBatchCount);
    EXPECT_EQ(rig.sim.calls(SimOp::Get, 9), gets);

    auto one = rig.hid.read_batch(id, {42});
    ASSERT_TRUE(one) << one.error();
    ASSERT_EQ(one.value().size(), 1u);
    EXPECT_EQ(one.value()[0][0], 42);

    std::vector<std::uint8_t> sixteen;
    // Reports 2 and 9 alternate, so replies returned in the wrong order by one place would fail at
    // every index.
    for (int i = 0; i < 16; ++i) sixteen.push_back(i % 2 ? 9 : 2);
    auto all = rig.hid.read_batch(id, sixteen);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all.value().size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(all.value()[i][0], sixteen[i]);
}

TEST(HidRead, BatchStopsAtTheFirstFailure) {
    Rig rig;
    auto id = rig.id();
    auto gets = rig.sim.calls(SimOp::Get, 9);
    auto gets42 = rig.sim.calls(SimOp::Get, 42);
    // A request that cannot be built stops the batch before anything runs.
    EXPECT_EQ(rig.hid.read_batch(id, {9, 9, 0, 9}).error(), text::kInvalidReportId);
    EXPECT_EQ(rig.sim.calls(SimOp::Get, 9), gets);
    // A failure while running ends it with that failure; later reads are not made.
    rig.sim.inject({.kind = Fault::Kind::Short, .op = SimOp::Get, .report = 2});
    // Report 9 is fetched once, report 2 gets the short reply, and report 42 is never asked for.
    // The caller gets the error and not the one reply that did arrive.
    EXPECT_EQ(rig.hid.read_batch(id, {9, 2, 42}).error(), text::kBadReply);
    EXPECT_EQ(rig.sim.calls(SimOp::Get, 9), gets + 1);
    EXPECT_EQ(rig.sim.calls(SimOp::Get, 42), gets42);
}

TEST(HidRead, FailuresAreLoggedWithDeviceReportAndText) {
    test_support::TempDir tmp;
    auto diag = diagnostics::Diagnostics::start(tmp / "logs");
    diagnostics::install(diag);
    {
        // The rig lives in an inner block, so it is gone before the log is collected and stopped.
        Rig rig;
        auto id = rig.id();
        EXPECT_FALSE(rig.hid.read(id, 0));
        EXPECT_FALSE(rig.hid.read_batch(id + 1, {9}));
        // No session was opened in this rig, so token 99 cannot match.
        EXPECT_FALSE(rig.hid.write(rig.call(3, payload(1), 99)));
    }
    // Copied before stop(), so the checks below work on these entries alone.
    auto entries = diag->recent();
    diag->stop();
    auto find = [&](const std::string& event) -> std::optional<diagnostics::Entry> {
        // Returns the first match, which is enough because each of the three events is caused once
        // above.
        for (const auto& e : entries)
            if (e.event == event) return e;
        return std::nullopt;
    };
    auto read = find("hid.read.failed");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->level, "error");
    EXPECT_EQ(read->data["report"], 0);
    EXPECT_EQ(read->data["error"], text::kInvalidReportId);
    EXPECT_TRUE(read->data.contains("device_id"));
    auto batch = find("hid.read_batch.failed");
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->data["error"], text::kDisconnected);
    auto write = find("hid.write.failed");
    ASSERT_TRUE(write);
    EXPECT_EQ(write->data["report"], 3);
    EXPECT_EQ(write->data["error"], text::kSessionEnded);
}

// ---- hid_status while driver calls are still out ----

TEST(HidStatus, RefusesWhileTwoRetiredConnectionsArePending) {
    struct Case {
        const char* name;
        bool second_is_write;
        std::string error;
    };
    const Case cases[] = {
        {"two stuck reads", false, text::kTwoDriverTasksPending},
        {"a stuck write among them", true, text::kWriteUnknown},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each stuck call costs a connection, so three receivers are needed to get from id 1
        // through 2 to 3.
        Rig rig(3);
        auto stuck_read = [&] {
            rig.sim.inject({.kind = Fault::Kind::Hang, .op = SimOp::Get, .report = 9});
            // Read anew on each use, because the second stuck read happens on the connection that
            // replaced the first.
            auto id = rig.id();
            auto r = rig.across_deadline([&] { return rig.hid.read(id, 9); });
            EXPECT_EQ(r.error(), text::kVoidTimeout);
        };
        // One round of the background tick: poll() notices the state of the connection and
        // finish_connect() completes a new one if it is allowed.
        auto tick = [&] {
            rig.with([](Backend& b) {
                b.poll(false);
                b.finish_connect(true);
            });
        };
        EXPECT_EQ(rig.hid.status().value()["id"], 1);

        stuck_read();
        EXPECT_EQ(rig.hid.status().value(), nlohmann::ordered_json(nullptr));  // void, not yet replaced
        tick();
        auto status = rig.hid.status();
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status.value()["id"], 2);  // one pending entry does not stop it

        if (tc.second_is_write) {
            auto call = rig.call(3, payload(1), rig.open());
            rig.sim.inject({.kind = Fault::Kind::Hang, .op = SimOp::Send, .report = 3});
            // A write that times out is reported as unknown, not as failed, since the driver still
            // holds the call and may yet deliver it.
            EXPECT_EQ(rig.across_deadline([&] { return rig.hid.write(call); }).error(), text::kWriteUnknown);
        } else {
            stuck_read();
        }
        tick();
        // Even after the tick no third connection is made while two retired ones wait for their
        // driver calls. If one of those is a write, status answers with the unknown write in
        // preference to the general message.
        EXPECT_EQ(rig.with([](Backend& b) { return b.pending_retired_count(); }), 2u);
        EXPECT_EQ(rig.hid.status().error(), tc.error);

        rig.sim.release_hangs();
        // The released calls finish on their own threads, so the count falls to 0 some time later
        // and has to be awaited.
        ASSERT_TRUE(eventually([&] { return rig.with([](Backend& b) { return b.pending_retired_count(); }) == 0; }));
        tick();
        EXPECT_EQ(rig.hid.status().value()["id"], 3);
    }
}

// ---- through the dispatcher: argument errors and the command kinds ----

constexpr auto kNoHang = std::chrono::seconds(60);

// Members of a derived class are destroyed before those of its base, so the dispatcher and runtime
// are gone before the receiver and backend they work on.
struct DispatchRig : Rig {
    common::CommandTable table;
    app::AsyncRuntime runtime{2, 8};
    app::Dispatcher dispatcher{table, runtime};

    DispatchRig() {
        // The commands are registered over the rig's own backend, so what with() and id() show is
        // also what dispatched commands see.
        register_commands(table, shared, sim, clock, [this] { return console_updating.load(); },
                          [this] { return wall_ms.load(); });
    }
    common::Reply call(std::string_view name, Json args) {
        // Shared with the callback because a reply could still arrive after this function has
        // given up waiting, when a local promise would no longer exist.
        auto promise = std::make_shared<std::promise<common::Reply>>();
        auto future = promise->get_future();
        dispatcher.dispatch(name, std::move(args), {"main"},
                            [promise](common::Reply r) { promise->set_value(std::move(r)); });
        // The text matches none of the expected errors, so a missing reply fails the comparison
        // and shows up by name.
        if (future.wait_for(kNoHang) != std::future_status::ready) return common::Reply::fail("<no reply>");
        return future.get();
    }
};

TEST(HidDispatch, RegisteredAsTasks) {
    DispatchRig rig;
    for (const char* name : {"hid_status", "hid_inventory", "hid_read", "hid_read_batch", "hid_write",
                             "hid_ui_session", "hid_ui_guard", "host_wake_usb_set"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(rig.table.find(name), nullptr);
        EXPECT_EQ(rig.table.find(name)->kind, common::CommandKind::Task);
    }
    // Together with the list above this pins the full set: a ninth command fails here until it is
    // added to the list.
    EXPECT_EQ(rig.table.size(), 8u);
}

TEST(HidDispatch, ArgumentsAndAnswers) {
    DispatchRig rig;
    const auto id = rig.id();
    auto reports = [](std::size_t n) { return Json(std::vector<int>(n, 9)); };
    struct Case {
        const char* command;
        Json args;
        std::string error;  // empty: succeeds; ends in "…": a prefix
        std::function<void(const Json&)> check = nullptr;
    };
    const std::vector<Case> cases = {
        {"hid_Read", {{"id", id}, {"report", 9}}, "Command hid_Read not found"},
        {"hid_read", {{"id", id}}, "command hid_read missing required key report"},
        {"hid_read", {{"id", id}, {"report", 256}}, "invalid args `report` for command `hid_read`…"},
        {"hid_read", {{"id", id}, {"report", -1}}, "invalid args `report` for command `hid_read`…"},
        {"hid_read", {{"id", "1"}, {"report", 9}}, "invalid args `id` for command `hid_read`…"},
        {"hid_read", {{"id", id}, {"report", 0}}, text::kInvalidReportId},
        {"hid_read", {{"id", id}, {"report", 9}, {"extra", true}}, "",
         [](const Json& v) {
             // An ASSERT inside a check ends only that check, and the loop goes on to the next
             // case.
             ASSERT_TRUE(v.is_array());
             EXPECT_EQ(v.size(), 64u);
             EXPECT_EQ(v[0], 9);
         }},
        {"hid_read_batch", {{"id", id}, {"reports", reports(0)}}, text::kBadBatchCount},
        {"hid_read_batch", {{"id", id}, {"reports", reports(1)}}, "",
         [](const Json& v) { EXPECT_EQ(v.size(), 1u); }},
        {"hid_read_batch", {{"id", id}, {"reports", reports(16)}}, "",
         [](const Json& v) {
             ASSERT_EQ(v.size(), 16u);
             EXPECT_EQ(v[15].size(), 64u);
         }},
        {"hid_read_batch", {{"id", id}, {"reports", reports(17)}}, text::kBadBatchCount},
        {"hid_read_batch", {{"id", id}, {"reports", 9}}, "invalid args `reports` for command `hid_read_batch`…"},
        {"hid_read_batch", {{"id", id}, {"reports", {9, 300}}}, "invalid args `reports` for command `hid_read_batch`…"},
        {"hid_write", {{"id", id}, {"report", 3}, {"data", payload(1)}},
         "command hid_write missing required key sessionToken"},
        {"hid_write", {{"id", id}, {"report", 3}, {"data", payload(1)}, {"sessionToken", "1"}},
         "invalid args `sessionToken` for command `hid_write`…"},
        {"hid_write", {{"id", id}, {"report", 3}, {"data", {1, 2, 256}}, {"sessionToken", 1}},
         "invalid args `data` for command `hid_write`…"},
        {"hid_write", {{"id", id}, {"report", 3}, {"data", payload(1)}, {"sessionToken", 1}, {"expiresAt", "soon"}},
         "invalid args `expiresAt` for command `hid_write`…"},
        {"hid_write", {{"id", id}, {"report", 3}, {"data", payload(1)}, {"sessionToken", 1}}, text::kSessionEnded},
        {"hid_ui_session", {{"id", id}, {"active", false}}, "command hid_ui_session missing required key token"},
        {"hid_ui_session", {{"id", id}, {"active", false}, {"token", 5}}, "",
         [](const Json& v) { EXPECT_TRUE(v.is_null()); }},
        {"hid_ui_guard", Json::object(), "command hid_ui_guard missing required key active"},
        {"hid_ui_guard", {{"active", true}}, "", [](const Json& v) { EXPECT_TRUE(v.is_null()); }},
        {"host_wake_usb_set", Json::object(), "command host_wake_usb_set missing required key enabled"},
        {"host_wake_usb_set", {{"enabled", true}}, "", [](const Json& v) { EXPECT_TRUE(v.is_null()); }},
        {"hid_status", Json::object(), "",
         [&](const Json& v) {
             EXPECT_EQ(v["id"], id);
             EXPECT_EQ(v["vendorId"], 0x054C);
             EXPECT_EQ(v["serialNumber"], "a4c1385e7d20");
             EXPECT_EQ(v["connectionKey"].get<std::string>().size(), 64u);
         }},
        {"hid_inventory", Json::object(), "",
         [](const Json& v) {
             // The inventory leaves the serial number null, although hid_status gives one for the
             // same receiver.
             ASSERT_EQ(v.size(), 1u);
             EXPECT_EQ(v[0]["vendorId"], 0x054C);
             EXPECT_TRUE(v[0]["serialNumber"].is_null());
         }},
    };
    // The cases share one rig and run in order, so state carries over. None of them opens a
    // session, which is why the well-formed write with token 1 ends in kSessionEnded.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto reply = rig.call(c.command, c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(reply.ok) << reply.error;
            if (c.check) c.check(reply.value);
        } else if (c.error.size() > 3 && c.error.ends_with("…")) {
            EXPECT_FALSE(reply.ok);
            // The ellipsis takes three bytes in UTF-8, so cutting three characters off the
            // std::string removes exactly that mark and leaves the prefix.
            EXPECT_TRUE(reply.error.starts_with(c.error.substr(0, c.error.size() - 3))) << reply.error;
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error, c.error);
        }
    }
}

// The identity record reaches the page in its declared member order.
TEST(HidDispatch, StatusAndInventoryKeepTheRecordOrder) {
    DispatchRig rig;
    rig.id();
    auto status = rig.call("hid_status", Json::object());
    ASSERT_TRUE(status.ok) << status.error;
    // The order is checked in the text that is sent, since an object parsed into sorted keys would
    // no longer show it.
    const std::string text = status.value_text();
    std::vector<std::size_t> at;
    for (const char* key : {"\"id\"", "\"vendorId\"", "\"productId\"", "\"productName\"", "\"serialNumber\"",
                            "\"connectionKey\"", "\"displaySwitchSupported\""})
        at.push_back(text.find(key));
    // A position of 1 puts the id right after the opening brace. A missing key would give npos,
    // the largest value, which is either out of order or last, so sorted positions with a last one
    // other than npos prove that every key is there.
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.front() == 1 && at.back() != std::string::npos) << text;
    auto inventory = rig.call("hid_inventory", Json::object());
    ASSERT_TRUE(inventory.ok) << inventory.error;
    ASSERT_NE(inventory.record, nullptr);
    // The reply text comes from the ordered record, not from a second form that might arrange the
    // members differently.
    EXPECT_EQ(inventory.value_text(), inventory.record->dump());
}

TEST(HidDispatch, SessionTokenIsANumberAndCarriesTheWrite) {
    DispatchRig rig;
    const auto id = rig.id();
    auto opened = rig.call("hid_ui_session", {{"id", id}, {"active", true}});
    ASSERT_TRUE(opened.ok) << opened.error;
    // The token goes back into later calls just as it came, and hid_write refuses a token sent as
    // a string.
    ASSERT_TRUE(opened.value.is_number_unsigned());
    auto data = payload(6, 0x3C);
    auto wrote = rig.call("hid_write", {{"id", id}, {"report", 5}, {"data", data}, {"sessionToken", opened.value},
                                        {"expiresAt", kWallNow + 4000}});
    ASSERT_TRUE(wrote.ok) << wrote.error;
    EXPECT_TRUE(wrote.value.is_null());
    auto back = rig.call("hid_read", {{"id", id}, {"report", 5}});
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.value[2], 6);
    // Byte 63 is the last data byte, so the payload arrived at its full length and not only its
    // start.
    EXPECT_EQ(back.value[63], 0x3C);
    auto closed = rig.call("hid_ui_session", {{"id", id}, {"active", false}, {"token", opened.value}});
    EXPECT_TRUE(closed.ok && closed.value.is_null());
    // The same write succeeded before the close, so the refusal is due to the session having
    // ended.
    EXPECT_EQ(rig.call("hid_write", {{"id", id}, {"report", 5}, {"data", data}, {"sessionToken", opened.value}}).error,
              text::kSessionEnded);
}

}  // namespace
