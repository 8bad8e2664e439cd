// The report-41 overlay thread against the simulated receiver.
#include "game_audio/overlay.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/sim_receiver.h"

namespace {

using namespace game_audio;
using namespace std::chrono_literals;
using test_support::eventually;

// The members are public because the failure table at the end drives this fixture from captureless
// lambdas and from a local subclass. The backend is built on a reference to the simulated
// receiver, so sim is declared first and destroyed last.
class OverlayTest : public ::testing::Test {
public:
    test_support::SimReceiver sim{common::system_clock()};
    std::string path = sim.add_receiver();
    std::shared_ptr<hid::SharedBackend> backend = std::make_shared<hid::SharedBackend>(sim, common::system_clock());
    std::uint64_t connection = 0;

    // Connects once and keeps the connection id that start() later hands to the overlay. The lock
    // is a local, so it is released on return; if it were held longer, the overlay thread could
    // not get at the backend.
    void SetUp() override {
        auto lock = backend->lock_backend().value();
        lock->connect_blocking();
        ASSERT_TRUE(lock->identity());
        connection = lock->identity()->id;
    }

    // The overlay commands the receiver accepted, in order: true for on.
    std::vector<bool> commands() {
        // Byte 0 selects the overlay report, byte 1 must be 4, byte 2 is the switch and the rest
        // must be zero. Only a switch byte of 1 counts as on; other values are listed as off.
        std::vector<bool> out;
        for (const auto& r : sim.sent(path)) {
            if (r[0] != kOverlayReport) continue;
            EXPECT_EQ(r[1], 4);
            for (std::size_t i = 3; i < r.size(); ++i) EXPECT_EQ(r[i], 0) << i;
            out.push_back(r[2] == 1);
        }
        return out;
    }
    // Each match adds 1, so commands of on, on, off give count(true) = 2 and count(false) = 1. The
    // log is read afresh on each call, which lets tests poll this.
    std::size_t count(bool on) {
        std::size_t n = 0;
        for (bool c : commands()) n += c == on;
        return n;
    }
    std::unique_ptr<Overlay> start() {
        auto o = Overlay::start(backend, connection);
        EXPECT_TRUE(o);
        return std::move(o.value());
    }
    // The exception leaves the block while the lock is still alive, so the guard is destroyed
    // during stack unwinding. Catching it here lets the test go on and look at how the overlay
    // reports such a backend.
    void poison() {
        try {
            auto lock = backend->lock_backend().value();
            throw std::runtime_error("a task failed inside");
        } catch (const std::runtime_error&) {
        }
    }
};

TEST_F(OverlayTest, OnIsRenewedThenOffStopsTheRenewalsAndStoppingWritesNothingMore) {
    auto overlay = start();
    EXPECT_EQ(overlay->update(true), std::nullopt);
    // update(true) was called once, so at least two of the three on commands come from the
    // overlay's own thread.
    ASSERT_TRUE(eventually([&] { return count(true) >= 3; }));  // renewed
    EXPECT_EQ(sim.calls(test_support::SimOp::Get, kOverlayReport), 1);  // support read once

    EXPECT_EQ(overlay->update(false), std::nullopt);
    ASSERT_TRUE(eventually([&] { return count(false) == 1; }));
    // The count is taken after the off command has arrived. A renewal during the 120 ms sleep
    // would make it grow.
    const auto after_off = commands().size();
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(commands().size(), after_off);  // idle while off
    overlay.reset();
    EXPECT_EQ(commands().size(), after_off);  // nothing to switch off
    EXPECT_FALSE(commands().back());
}

TEST_F(OverlayTest, StoppingWithTheOverlayOnSwitchesItOffOnceUnlessTheBackendIsBusy) {
    auto overlay = start();
    overlay->update(true);
    ASSERT_TRUE(eventually([&] { return count(true) >= 1; }));
    overlay.reset();
    EXPECT_EQ(count(false), 1u);
    EXPECT_FALSE(commands().back());

    auto second = start();
    second->update(true);
    ASSERT_TRUE(eventually([&] { return count(true) >= 3; }));
    {
        // The test thread itself holds the lock while it destroys the overlay, so a destructor
        // that waited for the lock without a limit would hang here.
        auto held = backend->lock_backend().value();
        second.reset();  // the backend is busy: no off write
    }
    // The simulator's log covers both overlays. The single off command is the one the first
    // overlay wrote when it stopped.
    EXPECT_EQ(count(false), 1u);
}

TEST_F(OverlayTest, ABusyBackendDelaysTheFirstWriteUntilItIsFree) {
    auto overlay = start();
    {
        auto held = backend->lock_backend().value();
        EXPECT_EQ(overlay->update(true), std::nullopt);
        // The lock stays held through the sleep, so the overlay thread has time to try and still
        // nothing may reach the receiver.
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(commands().size(), 0u);
        EXPECT_EQ(overlay->update(true), std::nullopt);  // busy is no failure
    }
    ASSERT_TRUE(eventually([&] { return count(true) >= 1; }));
    EXPECT_EQ(overlay->update(true), std::nullopt);
}

TEST(Overlay, FailuresEndTheThreadWithTheirText) {
    struct Case {
        const char* name;
        void (*arrange)(OverlayTest&);
        std::string text;
    } cases[] = {
        {"firmware without the overlay",
         [](OverlayTest& t) { t.sim.set_report(t.path, kOverlayReport, test_support::overlay_report(false)); },
         kOverlayFirmwareTooOld},
        {"poisoned backend", [](OverlayTest& t) { t.poison(); }, kReceiverStateUnavailable},
        {"receiver gone", [](OverlayTest& t) {
             t.sim.unplug(t.path);
             t.backend->lock_backend().value()->connect_blocking();
         }, hid::text::kDisconnected},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TestBody is pure virtual in the gtest base class, so the local type must define it
        // before it can be instantiated. Each case gets its own rig, and SetUp is called by hand
        // because gtest does not run this object.
        struct Rig : OverlayTest {
            void TestBody() override {}
        } rig;
        rig.SetUp();
        c.arrange(rig);
        auto overlay = rig.start();
        std::optional<std::string> failure;
        // The failure happens on the overlay's thread, so update is repeated until it returns a
        // text. The assignment inside the condition keeps that text for the comparison below.
        ASSERT_TRUE(eventually([&] { return (failure = overlay->update(true)).has_value(); }));
        EXPECT_EQ(*failure, c.text);
        EXPECT_EQ(overlay->update(true), c.text);  // the text stays
        EXPECT_EQ(rig.count(true), 0u);
    }
}

}  // namespace
