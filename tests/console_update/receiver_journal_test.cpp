// The receiver firmware journal: the pending record's life, the activity flag, the guard that
// blocks console updates, and the two page commands.
#include "console_update/receiver_journal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/commands.h"
#include "common/files.h"
#include "common/files_faults.h"
#include "common/state_registry.h"
#include "console_update/service.h"
#include "signed_updates/update_service.h"
#include "support/temp_dir.h"

namespace {

namespace cu = console_update;
namespace fs = std::filesystem;

// A missing file reads as an empty string, so tests that expect no record check for existence
// instead.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The transaction id mixes lower and upper case hex digits, which shows that both are accepted and
// gives the closing test a variant that differs in case alone.
cu::OtaIntent sample(std::string version = "1.4.0") {
    return {"0123456789abcdefABCDEF0123456789", "rx-7f3a", 7, std::move(version), std::string(64, 'c')};
}

// The order of the members matters: the folder is built from tmp, the record path from the folder,
// and the journal works on the flags declared before it. Tests change those flags directly and the
// journal sees the change.
struct Fixture {
    test_support::TempDir tmp;
    fs::path dir = tmp / "signed-updates";
    fs::path record = dir / cu::kPendingRecordFile;
    cu::UpdateFlags flags;
    cu::ReceiverJournal journal{flags};

    Fixture() { fs::create_directories(dir); }
    // Turns success into the word ok, so one string comparison covers both outcomes and a failed
    // check prints the error text.
    std::string error_of(const common::Status& s) const { return s ? std::string("ok") : s.error(); }
    std::string intent(std::string_view action, const cu::OtaIntent& i) { return error_of(journal.intent(dir, action, i)); }
    std::string activity(bool working, bool uncertain) { return error_of(journal.activity(dir, working, uncertain)); }
};

TEST(ReceiverJournal, IntentIsWrittenCompactInKeyOrder) {
    cu::OtaIntent i = sample("2.0 \"beta\"");
    // The largest layout that fits 8 bits. It must be written as the number 255, not as a
    // character.
    i.layout = 255;
    EXPECT_EQ(cu::serialise_intent(i),
              R"({"transactionId":"0123456789abcdefABCDEF0123456789","deviceId":"rx-7f3a","layout":255,)"
              R"("version":"2.0 \"beta\"","digest":")" + std::string(64, 'c') + "\"}");
}

TEST(ReceiverJournal, BeginWritesTheRecordAndASecondBeginIsRefusedWithTheFirstKept) {
    Fixture f;
    EXPECT_EQ(f.intent("begin", sample()), "ok");
    const std::string first = read_text(f.record);
    EXPECT_EQ(first, cu::serialise_intent(sample()));
    cu::OtaIntent other = sample("1.5.0");
    // Even a transaction with its own id is refused, because the folder has room for one pending
    // record only.
    other.transactionId = std::string(32, 'e');
    EXPECT_EQ(f.intent("begin", other), cu::kReceiverPending);
    EXPECT_EQ(read_text(f.record), first);
    EXPECT_EQ(f.error_of(cu::ensure_no_pending_receiver_ota(f.dir)), cu::kReceiverPending);
}

TEST(ReceiverJournal, BeginIsRefusedWhileAConsoleInstallOwnsTheUpdate) {
    Fixture f;
    // Any value other than zero marks a console install as running; the first ticket of fresh
    // flags is 1.
    f.flags.console_install_word.store(f.flags.take_ticket());
    EXPECT_EQ(f.intent("begin", sample()), cu::kConsoleUpdating);
    EXPECT_FALSE(fs::exists(f.record));
}

TEST(ReceiverJournal, ClosingNeedsTheVeryIntentAndAMismatchKeepsTheRecord) {
    for (std::string action : {"healthy", "rejected"}) {
        // Closing removes the record, so each action needs its own fixture with a fresh one.
        Fixture f;
        ASSERT_EQ(f.intent("begin", sample()), "ok");
        cu::OtaIntent upper = sample();
        // Closing compares the id as written and does not fold case, although the digits have the
        // same value.
        upper.transactionId = "0123456789ABCDEFABCDEF0123456789";  // same id, other case: other bytes
        for (const cu::OtaIntent& wrong : {sample("1.4.1"), upper}) {
            EXPECT_EQ(f.intent(action, wrong), cu::kIntentMismatch) << action;
            EXPECT_EQ(read_text(f.record), cu::serialise_intent(sample())) << action;
        }
        EXPECT_EQ(f.intent(action, sample()), "ok") << action;
        EXPECT_FALSE(fs::exists(f.record)) << action;
        EXPECT_EQ(f.error_of(cu::ensure_no_pending_receiver_ota(f.dir)), "ok") << action;
    }
}

TEST(ReceiverJournal, ARepeatedHealthyAnswersOkOnlyForTheLastConfirmedIntent) {
    Fixture f;
    ASSERT_EQ(f.intent("begin", sample()), "ok");
    ASSERT_EQ(f.intent("healthy", sample()), "ok");
    // The first call removed the record, so this answer rests on a confirmation the journal keeps
    // apart from it. A caller that missed the first reply can repeat the call.
    EXPECT_EQ(f.intent("healthy", sample()), "ok");
    EXPECT_FALSE(fs::exists(f.record));  // nothing written
    // Another intent, or a rejection, finds no record.
    EXPECT_EQ(f.intent("healthy", sample("9.9.9")), common::kUpdateFileUnavailable);
    // The remembered confirmation serves the healthy action only. Rejecting the same intent has to
    // find a record, and there is none.
    EXPECT_EQ(f.intent("rejected", sample()), common::kUpdateFileUnavailable);
    // A new transaction forgets the confirmation.
    ASSERT_EQ(f.intent("begin", sample()), "ok");
    ASSERT_EQ(f.intent("rejected", sample()), "ok");
    // The same intent was confirmed earlier in this test, but the begin and rejection since then
    // have dropped that memory, so the missing record decides.
    EXPECT_EQ(f.intent("healthy", sample()), common::kUpdateFileUnavailable);
}

TEST(ReceiverJournal, MalformedIntentsAndActionsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::string action;
        cu::OtaIntent intent;
        const char* want;
    };
    cu::OtaIntent short_id = sample(), bad_digit = sample(), too_long = sample(), just_fits = sample();
    short_id.transactionId.pop_back();
    bad_digit.transactionId[3] = 'g';
    // The size of the record with an empty version. Each v adds one byte without escaping, so a
    // version of cap minus base fills the record to exactly the cap, and one more goes past it.
    const std::size_t base = cu::serialise_intent(sample("")).size();
    too_long.version = std::string(cu::kPendingRecordCap + 1 - base, 'v');
    just_fits.version = std::string(cu::kPendingRecordCap - base, 'v');
    // Pins the cap itself at 2048, since the version was built to exceed it by one.
    ASSERT_EQ(cu::serialise_intent(too_long).size(), 2049u);
    const Case cases[] = {
        {"31 digits", "begin", short_id, cu::kInvalidIntent},
        {"not hex", "begin", bad_digit, cu::kInvalidIntent},
        {"2049 bytes", "begin", too_long, cu::kInvalidIntent},
        {"unknown action", "commit", sample(), cu::kInvalidAction},
        {"action case", "Begin", sample(), cu::kInvalidAction},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so a record left by one could not hide the result of the
        // next.
        Fixture f;
        EXPECT_EQ(f.intent(c.action, c.intent), c.want) << c.name;
        EXPECT_FALSE(fs::exists(f.record)) << c.name;
    }
    Fixture f;
    EXPECT_EQ(f.intent("begin", just_fits), "ok");
    // The cap is inclusive: a record of exactly that size is still written.
    EXPECT_EQ(fs::file_size(f.record), cu::kPendingRecordCap);
}

TEST(ReceiverJournal, WorkingIsRefusedWhileAnUploadOrAConsoleInstallRuns) {
    Fixture f;
    EXPECT_EQ(f.activity(true, false), "ok");
    EXPECT_TRUE(f.flags.receiver_update_active.load());
    // Starting is not repeatable: a second start while the flag is set is refused rather than
    // taken as the same upload.
    EXPECT_EQ(f.activity(true, false), cu::kUpdateBusy);
    EXPECT_EQ(f.activity(false, false), "ok");
    EXPECT_FALSE(f.flags.receiver_update_active.load());

    // The receiver flag is clear at this point, so the owner word alone causes the refusal below.
    f.flags.console_install_word.store(f.flags.take_ticket());
    EXPECT_EQ(f.activity(true, false), cu::kUpdateBusy);
    EXPECT_FALSE(f.flags.receiver_update_active.load());
    EXPECT_FALSE(fs::exists(f.record));
}

TEST(ReceiverJournal, AnUncertainEndWithoutARecordLeavesTheUnknownOutcomeRecord) {
    Fixture f;
    ASSERT_EQ(f.activity(true, false), "ok");
    // Ending with an uncertain result must leave something on disk, or nothing would hold back
    // later updates once the flag is cleared.
    EXPECT_EQ(f.activity(false, true), "ok");
    EXPECT_FALSE(f.flags.receiver_update_active.load());
    EXPECT_EQ(read_text(f.record), R"({"status":"UNKNOWN","automaticReplay":false})");
    EXPECT_EQ(fs::file_size(f.record), 44u);
    EXPECT_EQ(f.error_of(cu::ensure_no_pending_receiver_ota(f.dir)), cu::kReceiverPending);
    // No intent closes it, and a new transaction cannot start over it.
    EXPECT_EQ(f.intent("healthy", sample()), cu::kIntentMismatch);
    // The record holds a status and no intent, so no intent can equal it, and the journal offers
    // no way to close it.
    EXPECT_EQ(f.intent("rejected", sample()), cu::kIntentMismatch);
    EXPECT_EQ(f.intent("begin", sample()), cu::kReceiverPending);
    // The size is unchanged after the three refused calls, so none of them replaced or extended
    // the record.
    EXPECT_EQ(fs::file_size(f.record), 44u);
}

// Shows that the unknown outcome is written only where no record exists. Overwriting an open
// intent would lose the id and digest needed to close it.
TEST(ReceiverJournal, AnUncertainEndKeepsAnOpenIntentAsItIs) {
    Fixture f;
    ASSERT_EQ(f.intent("begin", sample()), "ok");
    ASSERT_EQ(f.activity(true, false), "ok");
    EXPECT_EQ(f.activity(false, true), "ok");
    EXPECT_FALSE(f.flags.receiver_update_active.load());
    EXPECT_EQ(read_text(f.record), cu::serialise_intent(sample()));
}

// If the flag were cleared although the record could not be stored, neither would be left to show
// that the receiver's state is unknown.
TEST(ReceiverJournal, AFailedUnknownOutcomeWriteKeepsTheFlagSet) {
    Fixture f;
    ASSERT_EQ(f.activity(true, false), "ok");
    // The two steps fail early and late in the write: no temporary file can be created, or one is
    // created but cannot be synced. The second round depends on the flag having survived the
    // first, as it is not set again.
    for (common::FileStep step : {common::FileStep::TempCreate, common::FileStep::Fsync}) {
        // A nonzero return makes the step fail with that error, and 0 lets it go on. The fault
        // ends with the iteration.
        common::ScopedFileFault fault([step](common::FileStep at, const fs::path&) { return at == step ? EIO : 0; });
        EXPECT_NE(f.activity(false, true), "ok") << common::file_step_name(step);
        EXPECT_TRUE(f.flags.receiver_update_active.load()) << common::file_step_name(step);
        EXPECT_FALSE(fs::exists(f.record)) << common::file_step_name(step);
    }
}

TEST(ReceiverJournal, APoisonedLockRefusesEveryCommand) {
    Fixture f;
    try {
        // The guard is alive when the exception passes through, which leaves the lock poisoned for
        // all later callers.
        auto held = f.flags.receiver_update_lock.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(f.intent("begin", sample()), cu::kUpdateLockFailed);
    EXPECT_EQ(f.activity(true, false), cu::kUpdateLockFailed);
    EXPECT_FALSE(fs::exists(f.record));
    EXPECT_FALSE(f.flags.receiver_update_active.load());
    // The out parameter tells a poisoned lock from one that is merely held, since both make the
    // try fail.
    common::PoisonMutex::Failure why{};
    EXPECT_FALSE(f.flags.receiver_update_lock.try_lock(&why));
    EXPECT_EQ(why, common::PoisonMutex::Failure::Poisoned);
}

TEST(PendingGuard, TellsAPendingRecordFromAPathItCannotTrust) {
    test_support::TempDir tmp;
    const fs::path dir = tmp / "signed-updates";
    // A missing folder counts as nothing pending, so a first run is not blocked.
    EXPECT_TRUE(cu::ensure_no_pending_receiver_ota(dir));  // no folder yet: nothing pending
    fs::create_directories(dir);
    EXPECT_TRUE(cu::ensure_no_pending_receiver_ota(dir));
    // The link leads to the empty folder that was just accepted, so the link itself is the reason
    // for the refusal.
    fs::create_directory_symlink(dir, tmp / "linked");
    EXPECT_EQ(cu::ensure_no_pending_receiver_ota(tmp / "linked").error(), common::kUpdatePathSymlink);
    EXPECT_EQ(cu::ensure_no_pending_receiver_ota("relative/signed-updates").error(), common::kUnsafeUpdatePath);
    std::ofstream(tmp / "plain-file") << "x";
    // Looking for a record below a regular file fails with ENOTDIR. That must surface as an error
    // and not be taken for a missing record.
    EXPECT_EQ(cu::ensure_no_pending_receiver_ota(tmp / "plain-file").error(), common::system_error_text(ENOTDIR));
}

TEST(UpdateFlags, TicketsAreNeverZero) {
    cu::UpdateFlags flags;
    EXPECT_EQ(flags.take_ticket(), 1u);
    // At the highest 64-bit value the ticket is still handed out. The next step would wrap to 0,
    // which stands for no owner, so it is skipped and 1 follows.
    flags.ticket_counter.store(~std::uint64_t{0});
    EXPECT_EQ(flags.take_ticket(), ~std::uint64_t{0});
    EXPECT_EQ(flags.take_ticket(), 1u);
    // Taking tickets does not mark an update as running; only storing one in the owner word does.
    EXPECT_FALSE(flags.console_update_running());
    flags.console_install_word.store(5);
    EXPECT_TRUE(flags.console_update_running());
}

// Drops all events, for registration needs a sink and these tests look at replies and files only.
struct NullSink : common::EventSink {
    void emit(std::string_view, const common::Json&) override {}
};

// Runs the page commands through the command table, as a page call would, with the update service
// optionally left out.
struct Commands {
    test_support::TempDir tmp;
    fs::path dir = tmp / "signed-updates";
    common::StateRegistry state;
    common::CommandTable table;
    NullSink sink;

    explicit Commands(bool with_service = true) {
        // The commands are registered in either case, so without the service the refusal comes
        // when one is called.
        if (with_service) state.put(signed_updates::open_update_service(dir, {}));
        cu::register_commands(table, state, sink, "");
    }
    common::Reply call(std::string_view name, const common::Json& args) {
        const common::Command* c = table.find(name);
        // Thrown outside the try block below, so a wrong name stops the test instead of looking
        // like a refusal by the command.
        if (!c) throw std::logic_error("not registered");
        EXPECT_EQ(c->kind, common::CommandKind::Task);
        // A body can refuse by returning a failed reply or by throwing. Both end up as a reply
        // here, so the tests read one error field.
        try {
            return c->body(args, {});
        } catch (const common::CommandFailure& e) {
            return common::Reply::fail(e.what());
        }
    }
};

// The sample intent as an object with all five keys, which the refusal cases then damage one at a
// time.
common::Json intent_json() {
    const cu::OtaIntent i = sample();
    return {{"transactionId", i.transactionId}, {"deviceId", i.deviceId}, {"layout", i.layout},
            {"version", i.version}, {"digest", i.digest}};
}

TEST(JournalCommands, RunTheJournalInTheServicesUpdateFolder) {
    Commands c;
    auto begun = c.call("signed_update_ota_intent", {{"action", "begin"}, {"intent", intent_json()}});
    ASSERT_TRUE(begun.ok) << begun.error;
    // Success carries no value; the effect is seen in the record on disk.
    EXPECT_TRUE(begun.value.is_null());
    EXPECT_EQ(read_text(c.dir / cu::kPendingRecordFile), cu::serialise_intent(sample()));
    // The array form carries the values in key order.
    const common::Json as_array = {sample().transactionId, sample().deviceId, 7, sample().version, sample().digest};
    auto healthy = c.call("signed_update_ota_intent", {{"action", "healthy"}, {"intent", as_array}});
    ASSERT_TRUE(healthy.ok) << healthy.error;
    EXPECT_FALSE(fs::exists(c.dir / cu::kPendingRecordFile));

    auto working = c.call("signed_update_ota_activity", {{"working", true}, {"uncertain", false}});
    ASSERT_TRUE(working.ok) << working.error;
    // The commands use the flags shared by the whole process, not a set belonging to this test.
    EXPECT_TRUE(cu::update_flags().receiver_update_active.load());
    auto again = c.call("signed_update_ota_activity", {{"working", true}, {"uncertain", false}});
    EXPECT_EQ(again.error, cu::kUpdateBusy);
    // This also puts the shared flag back. Left set, it would make a later test in the same
    // process find the receiver busy.
    auto ended = c.call("signed_update_ota_activity", {{"working", false}, {"uncertain", false}});
    ASSERT_TRUE(ended.ok) << ended.error;
    EXPECT_FALSE(cu::update_flags().receiver_update_active.load());
}

TEST(JournalCommands, RefuseArgumentsOutsideTheIntentRecord) {
    Commands c;
    struct Case {
        const char* name;
        common::Json intent;
        const char* text;
    };
    // Four copies of a valid intent, each damaged in one way below: a key too many, a key too few,
    // 256 as the first value past 8 bits, and a number where text belongs.
    common::Json extra = intent_json(), missing = intent_json(), wide = intent_json(), typed = intent_json();
    extra["status"] = "UNKNOWN";
    missing.erase("digest");
    wide["layout"] = 256;
    typed["version"] = 1;
    const Case cases[] = {
        {"unknown key", extra, "unknown field `status`"},
        {"missing key", missing, "missing field `digest`"},
        {"layout past 8 bits", wide, "invalid value: integer `256`"},
        {"number for text", typed, "invalid type: integer `1`"},
    };
    for (const Case& k : cases) {
        auto r = c.call("signed_update_ota_intent", {{"action", "begin"}, {"intent", k.intent}});
        EXPECT_FALSE(r.ok) << k.name;
        // The search is fixed to position 0, so the message must begin with the argument and
        // command names; the detail is looked for anywhere after that.
        EXPECT_EQ(r.error.rfind("invalid args `intent` for command `signed_update_ota_intent`: ", 0), 0u) << r.error;
        EXPECT_NE(r.error.find(k.text), std::string::npos) << r.error;
    }
    // No case had a valid intent, so not one of the begin calls may have left a record.
    EXPECT_FALSE(fs::exists(c.dir / cu::kPendingRecordFile));
    auto no_flag = c.call("signed_update_ota_activity", {{"working", false}});
    // A key missing from the arguments themselves gets a different text from a field missing
    // inside the intent.
    EXPECT_EQ(no_flag.error, "command signed_update_ota_activity missing required key uncertain");
}

TEST(JournalCommands, WithoutTheUpdateServiceNothingIsWritten) {
    Commands c(false);
    auto r = c.call("signed_update_ota_intent", {{"action", "begin"}, {"intent", intent_json()}});
    EXPECT_EQ(r.error, "更新服务不可用");
    // Not even the folder may exist: the command has to stop before it creates anything.
    EXPECT_FALSE(fs::exists(c.dir));
}

}  // namespace
