// setup_finish over the simulated receiver: the checks in their order and texts, the receiver
// change between the reads, the start-at-log-on choice, and the completion file setup_status sees.
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/setup_commands.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/file_util.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"

namespace {

using app::SetupCommandDeps;
using hid::Report;
using test_support::SimReceiver;

// Report bytes that pass every check with `dual` true.
Report ready_identity() {
    // Byte 45 comes to 0x53. Its 0x10 bit counts only with `dual` true: the cases below clear it
    // to get 0x43, which passes for one host and is refused for both.
    Report r = test_support::identity_report();
    r[44] = 1;
    r[45] = 0x41 | 0x02 | 0x10;
    r[46] = 3;
    r[47] = 0;
    return r;
}

// Writes the value low byte first, whatever the host's byte order: 2000 (0x7D0) becomes D0 07 00
// 00, and 0x10000 becomes 00 00 01 00. A reader that took only the first two bytes would see age 0
// there, which is what the "beyond 16 bits" case rules out.
void put_u32(Report& r, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The default age of 12 is well under the limit of 2000. The flag byte needs both low bits, since
// 0x01 alone is refused.
Report ready_input(std::uint32_t age = 12) {
    Report r{};
    r[0] = 13;
    r[1] = 1;
    r[2] = 0x03;
    put_u32(r, 17, age);
    return r;
}

// Phases 0 and 5 count as saved and phase 1 does not. Byte 3 must be nonzero as well, whatever the
// phase.
Report saved_calibration(std::uint8_t phase = 0) {
    Report r{};
    r[0] = 12;
    r[1] = 1;
    r[2] = phase;
    r[3] = 1;
    return r;
}

// Limited to Get on one report number, so the reads that come before it in setup still succeed.
test_support::Fault get_fault(test_support::Fault::Kind kind, std::uint8_t report) {
    test_support::Fault f;
    f.kind = kind;
    f.op = test_support::SimOp::Get;
    f.report = report;
    return f;
}

// Member order matters: `sim` is built on `clock` and `backend` on both, so they are declared in
// that order and destroyed in reverse.
struct Rig {
    test_support::FakeClock clock;
    SimReceiver sim{clock};
    std::shared_ptr<hid::SharedBackend> backend = std::make_shared<hid::SharedBackend>(sim, clock);
    test_support::TempDir dir;
    std::string path;
    std::vector<bool> autostart_calls;
    std::optional<common::Expected<bool>> autostart_answer;  // default: the state asked for

    // The reports are in place before the first connect, so a case starts from a connected
    // receiver that passes every check.
    Rig() {
        path = sim.add_receiver();
        sim.set_report(path, 1, ready_identity());
        sim.set_report(path, 13, ready_input());
        sim.set_report(path, 12, saved_calibration());
        tick();
    }
    // The destructor body runs before any member is destroyed, so a held read is let go while the
    // simulator and the backend still exist.
    ~Rig() { sim.release_hangs(); }

    // The lock lasts to the end of the function. Calling this while the same scope already holds
    // the backend lock would ask for it twice.
    void tick() {
        auto lock = backend->lock_backend();
        lock.value()->connect_blocking();
    }
    // Gives 0 when nothing is connected, so a test must rule out 0 before it takes a different id
    // as proof of a new connection.
    std::uint64_t id() {
        auto lock = backend->lock_backend();
        auto live = lock.value()->live_identity();
        return live ? live->id : 0;
    }
    std::filesystem::path user_data() const { return dir / "user-data"; }
    std::filesystem::path marker() const { return user_data() / app::kSetupCompleteFile; }

    // The callback captures `this`, so the rig must outlive every copy of the deps. It records the
    // call before it picks the answer, which means refused calls are counted too.
    SetupCommandDeps deps() {
        return SetupCommandDeps{backend, user_data(), [this](bool enabled) -> common::Expected<bool> {
                                    autostart_calls.push_back(enabled);
                                    if (autostart_answer) return *autostart_answer;
                                    return enabled;
                                }};
    }
    // Turns success into an empty string, so one comparison with `FinishCase::error` covers both
    // outcomes.
    std::string finish(bool enabled, bool dual) {
        auto done = app::setup_finish(deps(), enabled, dual);
        return done ? "" : done.error();
    }
    // Changes one byte of the report as it stands, so earlier edits to the same report are kept.
    void edit(std::uint8_t report, std::size_t at, std::uint8_t value) {
        Report r = sim.report(path, report);
        r[at] = value;
        sim.set_report(path, report, r);
    }
};

struct FinishCase {
    const char* name;
    std::function<void(Rig&)> arrange;
    bool dual;
    std::string error;  // empty: setup completes
};

TEST(SetupFinish, ChecksTheReceiverInOrderAndWritesOnlyOnSuccess) {
    const std::vector<FinishCase> cases = {
        {"all ready, one host", [](Rig&) {}, false, ""},
        {"all ready, both hosts", [](Rig&) {}, true, ""},
        {"second host bit clear fails with both hosts", [](Rig& r) { r.edit(1, 45, 0x41 | 0x02); }, true,
         app::kSetupPairingUnconfirmed},
        {"second host bit clear passes with one host", [](Rig& r) { r.edit(1, 45, 0x41 | 0x02); }, false, ""},
        {"identity not ready", [](Rig& r) { r.edit(1, 44, 0); }, false, app::kSetupPairingUnconfirmed},
        {"pairing bits off the mask", [](Rig& r) { r.edit(1, 45, 0x41 | 0x04); }, false,
         app::kSetupPairingUnconfirmed},
        {"host state 2", [](Rig& r) { r.edit(1, 46, 2); }, false, app::kSetupPairingUnconfirmed},
        {"reserved byte set", [](Rig& r) { r.edit(1, 47, 1); }, false, app::kSetupPairingUnconfirmed},
        {"input age 2000 fails", [](Rig& r) { r.sim.set_report(r.path, 13, ready_input(2000)); }, false,
         app::kSetupInputNotReady},
        {"input age 1999 passes", [](Rig& r) { r.sim.set_report(r.path, 13, ready_input(1999)); }, false, ""},
        {"input age beyond 16 bits fails", [](Rig& r) { r.sim.set_report(r.path, 13, ready_input(0x10000)); },
         false, app::kSetupInputNotReady},
        {"input flag missing", [](Rig& r) { r.edit(13, 2, 0x01); }, false, app::kSetupInputNotReady},
        {"pairing is checked before input", [](Rig& r) {
             // Both reports are spoiled, and only the pairing text may come back. That shows the
             // order of the checks, not just their presence.
             r.edit(1, 44, 0);
             r.edit(13, 1, 2);
         }, false, app::kSetupPairingUnconfirmed},
        {"calibration saved (phase 5) passes", [](Rig& r) { r.sim.set_report(r.path, 12, saved_calibration(5)); },
         false, ""},
        {"calibration phase 1 fails", [](Rig& r) { r.sim.set_report(r.path, 12, saved_calibration(1)); }, false,
         app::kSetupCalibrationMissing},
        {"calibration not valid", [](Rig& r) { r.edit(12, 3, 0); }, false, app::kSetupCalibrationMissing},
        {"failed read gives the backend's text",
         [](Rig& r) {
             // The identity read is left alone, so setup gets as far as the input report and must
             // pass on the text of the failed read.
             r.sim.inject(get_fault(test_support::Fault::Kind::Error, 13));
         },
         false, "Broken pipe"},
        {"no receiver at all", [](Rig& r) {
             // The tick after the unplug lets the backend find out that the receiver is gone.
             r.sim.unplug(r.path);
             r.tick();
         }, false, app::kSetupReceiverGone},
    };
    for (const auto& c : cases) {
        // A new rig for each case keeps edits, faults and recorded calls from leaking into the
        // next one.
        Rig rig;
        c.arrange(rig);
        EXPECT_EQ(rig.finish(true, c.dual), c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(rig.autostart_calls, std::vector<bool>{true}) << c.name;
            EXPECT_EQ(test_support::slurp(rig.marker()),
                      c.dual ? R"({"dual":true,"schema":1})" : R"({"dual":false,"schema":1})")
                << c.name;
        } else {
            EXPECT_TRUE(rig.autostart_calls.empty()) << c.name;
            // Checks the folder and not just the file: a refused setup must not even create user
            // data.
            EXPECT_FALSE(std::filesystem::exists(rig.user_data())) << c.name;
        }
    }
}

TEST(SetupFinish, ReceiverReplacedBetweenTheReadsIsRefused) {
    Rig rig;
    const auto first = rig.id();
    // Report 12 is the one held because the identity and input checks come before it. They have
    // then already passed on the first connection.
    rig.sim.inject(get_fault(test_support::Fault::Kind::Hang, 12));
    auto running = std::async(std::launch::async, [&] { return rig.finish(true, false); });
    // Without this wait the swap could happen before setup has read anything, and the test would
    // then see an ordinary run on the new receiver.
    ASSERT_TRUE(test_support::eventually([&] { return rig.sim.hanging() > 0; }));
    // While report 12 is on its way the connection is lost and the receiver comes back.
    {
        // The inner scope gives the lock back before `tick` takes it again.
        auto lock = rig.backend->lock_backend();
        lock.value()->mark_dead(first);
    }
    const std::string again = rig.sim.add_receiver();
    // The newcomer has a good identity too, so the refusal has to come from the changed connection
    // and not from a failed pairing check.
    rig.sim.set_report(again, 1, ready_identity());
    rig.tick();
    ASSERT_NE(rig.id(), 0u);
    ASSERT_NE(rig.id(), first);
    rig.sim.release_hangs();
    // `get` waits for the task to end, so the rig's recorded calls can be read afterwards without
    // a race.
    EXPECT_EQ(running.get(), app::kSetupReceiverChanged);
    EXPECT_TRUE(rig.autostart_calls.empty());
    EXPECT_FALSE(std::filesystem::exists(rig.marker()));
}

TEST(SetupFinish, StartAtLogOnOutcome) {
    {
        Rig rig;
        // The store answers without an error but with the opposite of what was asked. Setup treats
        // that as not saved and writes no completion file.
        rig.autostart_answer = false;
        EXPECT_EQ(rig.finish(true, false), app::kSetupAutostartNotSaved);
        EXPECT_FALSE(std::filesystem::exists(rig.marker()));
    }
    {
        Rig rig;
        // An error from the store is passed on word for word, and the recorded `false` shows that
        // switching the option off goes through the store as well.
        rig.autostart_answer = common::Unexpected(std::string("autostart store refused"));
        EXPECT_EQ(rig.finish(false, false), "autostart store refused");
        EXPECT_EQ(rig.autostart_calls, std::vector<bool>{false});
        EXPECT_FALSE(std::filesystem::exists(rig.marker()));
    }
    {
        // A file where the user-data folder should be: the write's own text, after autostart ran.
        Rig rig;
        test_support::spit(rig.user_data(), "x");
        const std::string error = rig.finish(false, true);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(rig.autostart_calls, std::vector<bool>{false});
        EXPECT_EQ(test_support::slurp(rig.user_data()), "x");
    }
}

TEST(SetupCommands, StatusFollowsTheCompletionFile) {
    Rig rig;
    common::CommandTable table;
    app::register_setup_commands(table, rig.deps());
    const auto* status = table.find("setup_status");
    const auto* finish = table.find("setup_finish");
    ASSERT_TRUE(status && finish);
    EXPECT_EQ(status->kind, common::CommandKind::Sync);
    EXPECT_EQ(finish->kind, common::CommandKind::Task);
    const common::CallContext ctx;

    EXPECT_EQ(status->body(common::Json::object(), ctx).value, false);
    auto done = finish->body({{"enabled", true}, {"dual", false}, {"id", 7}}, ctx);
    ASSERT_TRUE(done.ok) << done.error;
    EXPECT_TRUE(done.value.is_null());
    EXPECT_EQ(status->body(common::Json::object(), ctx).value, true);

    std::filesystem::remove(rig.marker());
    // The answer goes back to false through the same table entry, so the status follows the file
    // on disk and not a remembered result.
    EXPECT_EQ(status->body(common::Json::object(), ctx).value, false);
    // A folder of that name is no completion record.
    std::filesystem::create_directories(rig.marker());
    EXPECT_EQ(status->body(common::Json::object(), ctx).value, false);
}

}  // namespace
