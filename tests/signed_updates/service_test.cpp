/*
 * Drives the update service through its public calls: how sources are ordered and normalised, what
 * the status record holds, how tasks are admitted and committed, and how the commands answer. Most
 * tests open a service on a temporary folder and look at it through snapshot(), while
 * run_update_task hands its body a working copy of the state and merges it back afterwards. Time
 * comes from a fake clock, so a deadline is crossed by advancing it. Tests that need a task in
 * flight use two promises: one reports that the body has started, the other lets it finish.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/commands.h"
#include "common/files.h"
#include "common/state_registry.h"
#include "signed_updates/platform.h"
#include "signed_updates/service.h"
#include "signed_updates/sources.h"
#include "signed_updates/status.h"
#include "signed_updates/update_service.h"
#include "signed_updates/url.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace su = signed_updates;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The order counts: with no user source, the status is expected to show the first entry. The
// .invalid domain is reserved, so these hosts can't resolve to a real server.
const std::vector<std::string> kBuiltin = {"https://a.invalid/updates/", "https://b.invalid/updates/"};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that can't be opened reads as an empty string, so a comparison with the expected text
    // fails instead of throwing.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_bytes(const fs::path& p, std::string_view bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before a service opens the folder. Binary mode keeps bytes such as 0xff unchanged.
    std::ofstream(p, std::ios::binary) << bytes;
}

// Builds a verified channel by hand, with no signature involved. Fields not set here keep their
// defaults.
su::VerifiedChannel release(std::uint32_t sequence, std::vector<std::string> sources = {},
                            std::vector<su::Artifact> artifacts = {}) {
    su::VerifiedChannel c;
    c.manifest.sequence = sequence;
    c.manifest.sources = std::move(sources);
    c.manifest.artifacts = std::move(artifacts);
    return c;
}

// 64 characters is the length of a SHA-256 in hex. No content is hashed to get it.
const std::string kSha(64, 'a');

// Kind and version are the parameters because they decide whether a console update is offered. The
// other fields are fixed so that the expected status text can spell them out.
su::Artifact artifact(std::string kind, std::string version) {
    su::Artifact a;
    a.kind = kind;
    a.version = version;
    a.path = "objects/" + kSha + ".exe";
    a.bytes = 1;
    a.sha256 = kSha;
    return a;
}

// Member order matters: dir is built from tmp, so tmp has to be declared first. The fixture must
// also outlive the service, because advancing this clock after open() changes what the service's
// tasks see.
struct Fixture {
    test_support::TempDir tmp;
    test_support::FakeClock clock;
    fs::path dir = tmp / "signed-updates";
    // May be called again on the same folder, which is how a restart is imitated. The empty braces
    // stand for the accepted-record loader, so no records are loaded.
    std::shared_ptr<su::Service> open() { return su::open_update_service(dir, kBuiltin, {}, clock); }
};

}  // namespace

// The expected order is user source, built-ins, then mirrors, and the first occurrence of a
// repeated entry wins. In the last case six mirror entries shrink to two: the empty one, the two
// already listed and the second copy of /1/ drop out.
TEST(UpdateSources, OrderedSources) {
    struct Case {
        const char* name;
        std::string user;
        std::optional<std::vector<std::string>> mirrors;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"built-in only", "", std::nullopt, kBuiltin},
        {"user first", "https://mine.example/u/", std::nullopt,
         {"https://mine.example/u/", kBuiltin[0], kBuiltin[1]}},
        {"user equal to a built-in is listed once, first", kBuiltin[1], std::nullopt, {kBuiltin[1], kBuiltin[0]}},
        {"mirrors last, repeats and empties left out", "https://mine.example/u/",
         std::vector<std::string>{"", "https://m.example/1/", kBuiltin[0], "https://mine.example/u/",
                                  "https://m.example/1/", "https://m.example/2/"},
         {"https://mine.example/u/", kBuiltin[0], kBuiltin[1], "https://m.example/1/", "https://m.example/2/"}},
    };
    for (const Case& c : cases) {
        su::ServiceState s;
        s.source = c.user;
        // Mirrors are read from the accepted release. Without them accepted stays unset, which is
        // a different state from a release with an empty list.
        if (c.mirrors) s.accepted = release(7, *c.mirrors);
        EXPECT_EQ(su::ordered_update_sources(s, kBuiltin), c.want) << c.name;
    }
}

// A source is stored in normalised form and checked again at the next start, so a second pass must
// not alter it.
TEST(UpdateSources, NormalisingIsIdempotent) {
    std::ifstream in(TOVREN_SOURCE_URL_TABLE);
    // An empty or unopened table makes parse throw, which fails the test.
    const auto table = nlohmann::json::parse(in);
    int accepted = 0;
    for (const auto& entry : table) {
        auto once = su::check_source_url(entry.get<std::string>());
        // Refused entries are skipped, as this test concerns just the texts that pass.
        if (!once) continue;
        ++accepted;
        auto twice = su::check_source_url(*once);
        ASSERT_TRUE(twice) << *once << ": " << twice.error();
        EXPECT_EQ(*twice, *once);
    }
    // Keeps the loop from passing without testing anything: at least 21 entries must have been
    // accepted.
    EXPECT_GT(accepted, 20);
}

TEST(UpdateSources, SourceFileAtStart) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no source.txt
        std::string source;
        std::optional<std::string> warning;
    };
    // The 2049-byte text is no URL either, yet the expected warning is about size, so the cap is
    // applied before the source rule.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "", std::nullopt},
        {"stored upper case is compared in lower case", "HTTPS://Mine.EXAMPLE/u/", "https://mine.example/u/",
         std::nullopt},
        {"invalid UTF-8", "https://mine.example/\xff\xfe/", "", "Invalid source text"},
        {"fails the rule", "http://mine.example/u/", "", su::kSourceNotDirectory},
        {"over the cap", std::string(2049, 'a'), "", common::kUpdateFileTooLarge},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so a source.txt from one can't reach the next.
        Fixture f;
        fs::create_directories(f.dir);
        if (c.file) write_bytes(f.dir / su::kSourceFile, *c.file);
        auto copy = f.open()->snapshot();
        ASSERT_TRUE(copy) << c.name;
        // Each case with a warning expects an empty source: unusable text is dropped, not kept
        // beside the warning.
        EXPECT_EQ(copy->source, c.source) << c.name;
        EXPECT_EQ(copy->warning, c.warning) << c.name;
        // The program starts all the same, and the status shows the warning and the first built-in source.
        const auto status = su::build_update_status(*copy, kBuiltin);
        // Without a warning the key is still present and holds null.
        EXPECT_EQ(status["warning"], c.warning ? ordered_json(*c.warning) : ordered_json(nullptr)) << c.name;
        EXPECT_EQ(status["source"], c.source.empty() ? kBuiltin[0] : c.source) << c.name;
    }
}

TEST(UpdateSources, UnusableFolderBecomesTheWarning) {
    Fixture f;
    // A plain file sits where a parent folder is needed, so the service's folder can't be created.
    // Opening still returns a service, and the failure shows up in its snapshot.
    write_bytes(f.tmp / "file", "x");
    auto copy = su::open_update_service(f.tmp / "file" / "signed-updates", kBuiltin, {}, f.clock)->snapshot();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->warning, std::string(common::kCannotCreatePrivateDir));
    // A failed record load does the same, and keeps nothing of what was read before it.
    fs::create_directories(f.dir);
    write_bytes(f.dir / su::kSourceFile, "https://mine.example/u/");
    // source.txt is valid here, so the empty source expected below comes from the loader's failure
    // alone.
    auto failed = su::open_update_service(
        f.dir, kBuiltin, [](const fs::path&) -> common::Expected<su::AcceptedRecords> {
            return common::Unexpected("Accepted record unreadable");
        }, f.clock)->snapshot();
    EXPECT_EQ(failed->warning, std::string("Accepted record unreadable"));
    EXPECT_EQ(failed->source, "");
}

// The record is compared as text, so a change in key order fails as well as a change in value. The
// sequences differ on purpose: 4 must come from accepted and 5 from latest. Version 9.0.0 doesn't
// make consoleAvailable true, because the artifact is of the other platform's kind.
TEST(UpdateStatus, RecordInKeyOrder) {
    su::ServiceState s;
    s.source = "https://mine.example/u/";
    s.accepted = release(4);
    s.latest = release(5, {}, {artifact("console-windows-x64-portable", "9.0.0")});
    s.warning = "w";
    EXPECT_EQ(su::build_update_status(s, kBuiltin).dump(),
              R"({"consoleAvailable":false,"receiverPending":false,"acceptedSequence":4,"currentVersion":")" +
                  std::string(TOVREN_TEST_VERSION) +
                  R"(","source":"https://mine.example/u/","sources":["https://mine.example/u/",)"
                  R"("https://a.invalid/updates/","https://b.invalid/updates/"],"sequence":5,)"
                  R"("artifacts":[{"kind":"console-windows-x64-portable","version":"9.0.0","path":"objects/)" + kSha +
                  R"(.exe","bytes":1,"sha256":")" + kSha + R"("}],"warning":"w"})");
}

TEST(UpdateStatus, ConsoleAvailableForThisBuildsKindOnly) {
    struct Case {
        const char* name;
        std::vector<su::Artifact> artifacts;
        bool want;
    };
    const std::string kind(su::console_artifact_kind());
    // Versions compare by semantic version rules. 0.10.0 beats 0.4.38 because 10 is greater than
    // 4, although it sorts lower as text. "v9" and "01.0.0" (leading zero) don't parse, and the
    // search goes on to 1.0.0 instead of stopping at them.
    const std::vector<Case> cases = {
        {"newer of this build's kind", {artifact(kind, "0.4.39")}, true},
        {"same version", {artifact(kind, "0.4.38")}, false},
        {"pre-release of the running version ranks below it", {artifact(kind, "0.4.38-rc.1")}, false},
        {"build metadata does not count", {artifact(kind, "0.4.38+2")}, false},
        {"numeric parts compare as numbers", {artifact(kind, "0.10.0")}, true},
        {"the other platform's kind", {artifact(std::string(su::kWindowsConsoleKind), "9.0.0")}, false},
        {"unparsable version passed over", {artifact(kind, "v9"), artifact(kind, "01.0.0"), artifact(kind, "1.0.0")},
         true},
        {"only unparsable", {artifact(kind, "1.0"), artifact(kind, "")}, false},
    };
    // The table assumes this kind. On a build with the Windows kind, the case for the other
    // platform would be expected to come out the other way.
    EXPECT_EQ(kind, "console-linux-x86_64-appimage");
    for (const Case& c : cases) {
        su::ServiceState s;
        s.latest = release(1, {}, c.artifacts);
        // The running version is passed in, so the cases don't depend on the version this test is
        // built with.
        EXPECT_EQ(su::console_update_available(s, "0.4.38", kind), c.want) << c.name;
    }
    EXPECT_FALSE(su::console_update_available(su::ServiceState{}, "0.4.38", kind)) << "no latest";
}

TEST(UpdateTask, SecondTaskRefusedWhileStatusAnswers) {
    Fixture f;
    auto service = f.open();
    std::promise<void> started, release_body;
    // The async policy is needed. A deferred call would not run until running.get(), and the wait
    // for started below would block for good.
    auto running = std::async(std::launch::async, [&] {
        return su::run_update_task(*service, 120, [&](su::ServiceState&) -> common::Expected<ordered_json> {
            started.set_value();
            release_body.get_future().wait();
            return ordered_json("first");
        });
    });
    // Without this wait the second task could be admitted first.
    started.get_future().wait();
    auto second = su::run_update_task(*service, 120, [](su::ServiceState&) -> common::Expected<ordered_json> {
        ADD_FAILURE() << "second body ran";
        return ordered_json();
    });
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), su::kTaskRunning);
    // A snapshot succeeds while the body is blocked, which shows that the body doesn't run under
    // the state lock.
    auto status = service->snapshot();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->task_running);
    release_body.set_value();
    // Waiting for the result also waits for the commit, so the next task finds the running flag
    // cleared.
    auto first = running.get();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "first");
    // Once it ended the next task is admitted.
    auto next = su::run_update_task(*service, 15, [](su::ServiceState&) -> common::Expected<ordered_json> {
        return ordered_json(2);
    });
    EXPECT_TRUE(next);
    // Two, although three tasks were asked for: the refused one used up no number.
    EXPECT_EQ(service->snapshot()->task_counter, 2u);
    EXPECT_FALSE(service->snapshot()->task_running);
}

// The budget is checked after the body returns: its changes are kept, but its answer is replaced
// by the time-out text.
TEST(UpdateTask, OverBudgetAnswersTimeOutAfterCommitting) {
    Fixture f;
    auto service = f.open();
    auto r = su::run_update_task(*service, 120, [&](su::ServiceState& copy) -> common::Expected<ordered_json> {
        EXPECT_TRUE(su::clamp_to_task_deadline(500)) << "time is left at first";
        // A request for 500 seconds is cut to the 120 that the task has left.
        EXPECT_EQ(*su::clamp_to_task_deadline(500), std::chrono::seconds(120));
        copy.latest = release(9);
        // One second past the budget of 120.
        f.clock.advance(std::chrono::seconds(121));
        return ordered_json("done");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), su::kTaskTimedOut);
    EXPECT_EQ(service->snapshot()->latest->manifest.sequence, 9u);
    // The thread's deadline is gone with the task.
    auto free = su::clamp_to_task_deadline(30);
    ASSERT_TRUE(free);
    // Outside a task nothing is cut, so 30 stays 30.
    EXPECT_EQ(*free, std::chrono::seconds(30));
}

TEST(UpdateTask, FailedBodyStillCommitsAndAnswersItsText) {
    Fixture f;
    auto service = f.open();
    // An error result doesn't roll back the copy. The warning set before it must be kept, and the
    // error text must come through unchanged.
    auto failed = su::run_update_task(*service, 120, [](su::ServiceState& copy) -> common::Expected<ordered_json> {
        copy.warning = "record write unconfirmed";
        return common::Unexpected("检查失败");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "检查失败");
    EXPECT_EQ(service->snapshot()->warning, std::string("record write unconfirmed"));
    auto thrown = su::run_update_task(*service, 120, [](su::ServiceState& copy) -> common::Expected<ordered_json> {
        copy.source = "https://x.example/";
        // An exception is turned into an error holding its what() text, and the source set before
        // the throw is still committed.
        throw std::runtime_error("body threw");
    });
    EXPECT_EQ(thrown.error(), "body threw");
    EXPECT_EQ(service->snapshot()->source, "https://x.example/");
    EXPECT_FALSE(service->snapshot()->task_running);
}

// A commit requires that the task still owns the running flag. The body can take the lock to clear
// it, since the lock is free while a body runs.
TEST(UpdateTask, StaleCopyIsDropped) {
    Fixture f;
    auto service = f.open();
    auto r = su::run_update_task(*service, 120, [&](su::ServiceState& copy) -> common::Expected<ordered_json> {
        copy.source = "https://lost.example/";
        // Another party cleared the running flag meanwhile.
        EXPECT_TRUE(service->locked([](su::ServiceState& s) { s.task_running = false; }));
        return ordered_json(1);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), su::kTaskStale);
    EXPECT_EQ(service->snapshot()->source, "");
}

TEST(UpdateTask, ExceptionInLockedSectionPoisons) {
    Fixture f;
    auto service = f.open();
    // The exception reaches the caller, but the state may be half changed, so later access is
    // refused instead of showing "half".
    EXPECT_THROW(service->locked([](su::ServiceState& s) {
        s.source = "half";
        throw std::runtime_error("inside");
    }),
                 std::runtime_error);
    auto status = service->snapshot();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), su::kStatusLockPoisoned);
    auto task = su::run_update_task(*service, 15, [](su::ServiceState&) -> common::Expected<ordered_json> {
        ADD_FAILURE() << "body ran under a poisoned lock";
        return ordered_json();
    });
    // The task path answers with its own text, different from the one snapshot() gives.
    EXPECT_EQ(task.error(), su::kStateLockPoisoned);
}

TEST(UpdateTask, NumbersExhausted) {
    Fixture f;
    su::ServiceState s;
    // One more would wrap to 0, so the task must be refused. The service is constructed directly
    // to let the counter be preset.
    s.task_counter = std::numeric_limits<std::uint64_t>::max();
    su::Service service(s, kBuiltin, f.clock);
    auto r = su::run_update_task(service, 15, [](su::ServiceState&) -> common::Expected<ordered_json> {
        return ordered_json();
    });
    EXPECT_EQ(r.error(), su::kTaskNumbersExhausted);
}

namespace {

struct NullSink : common::EventSink {
    void emit(std::string_view, const common::Json&) override {}
};

struct Commands {
    Fixture f;
    common::CommandTable table;
    common::StateRegistry state;
    NullSink events;
    std::shared_ptr<su::Service> service;
    // The service goes into the registry before the commands are registered, and the tests keep
    // their own pointer to look behind the commands.
    Commands() {
        service = f.open();
        state.put(service);
        su::register_commands(table, state, events);
    }
    // Runs a command body directly on the calling thread. A CommandFailure becomes a failed reply,
    // so tests read the error in one place whichever way it was reported.
    common::Reply call(const std::string& name, const common::Json& args = common::Json::object()) {
        const common::Command* c = table.find(name);
        EXPECT_NE(c, nullptr) << name;
        EXPECT_EQ(c->kind, common::CommandKind::Task) << name;
        try {
            return c->body(args, {});
        } catch (const common::CommandFailure& e) {
            return common::Reply::fail(e.what());
        }
    }
};

}  // namespace

TEST(UpdateCommands, SourceIsWrittenNormalisedAndClearsLatest) {
    Commands c;
    // Seeds latest, so that its clearing can be seen in the null sequence and empty artifacts
    // below.
    ASSERT_TRUE(c.service->locked([](su::ServiceState& s) { s.latest = release(3); }));
    // Scheme and host become lower case, and :443 goes because it is the default port for https.
    auto r = c.call("signed_update_source", {{"source", "HTTPS://Mine.Example:443/u/"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read_all(c.f.dir / su::kSourceFile), "https://mine.example/u/");
    ASSERT_TRUE(r.record);
    EXPECT_EQ((*r.record)["source"], "https://mine.example/u/");
    EXPECT_EQ((*r.record)["sources"][0], "https://mine.example/u/");
    EXPECT_EQ((*r.record)["sequence"], nullptr);
    EXPECT_EQ((*r.record)["artifacts"], ordered_json::array());
    // The status answers the same afterwards, and a new start reads the file back.
    auto status = c.call("signed_update_status");
    EXPECT_EQ(status.record->dump(), r.record->dump());
    // Opens a second service on the same folder, so the value must come from the file and not from
    // memory.
    EXPECT_EQ(c.f.open()->snapshot()->source, "https://mine.example/u/");
}

TEST(UpdateCommands, RefusedSourceStartsNoTask) {
    Commands c;
    std::promise<void> started, release_body;
    auto running = std::async(std::launch::async, [&] {
        return su::run_update_task(*c.service, 120, [&](su::ServiceState&) -> common::Expected<ordered_json> {
            started.set_value();
            release_body.get_future().wait();
            return ordered_json();
        });
    });
    started.get_future().wait();
    // The rule answers first, even while a task runs; a valid entry then meets the running task.
    EXPECT_EQ(c.call("signed_update_source", {{"source", ""}}).error, su::kSourceInvalid);
    EXPECT_EQ(c.call("signed_update_source", {{"source", "https://x.example/?"}}).error, su::kSourceNotDirectory);
    EXPECT_EQ(c.call("signed_update_source", {{"source", "https://x.example/"}}).error, su::kTaskRunning);
    EXPECT_EQ(c.call("signed_update_check").error, su::kTaskRunning);
    auto status = c.call("signed_update_status");
    EXPECT_TRUE(status.ok) << status.error;
    release_body.set_value();
    (void)running.get();
    // Neither the entries refused by the rule nor the valid one that met the running task may have
    // touched the file.
    EXPECT_FALSE(fs::exists(c.f.dir / su::kSourceFile));
    EXPECT_EQ(c.call("signed_update_source", {{"source", 5}}).error,
              "invalid args `source` for command `signed_update_source`: invalid type: a number, expected a string");
}

TEST(UpdateCommands, FailedWriteAnswersItsText) {
    Commands c;
    fs::create_directories(c.f.dir / su::kSourceFile);  // a folder where the file goes
    auto r = c.call("signed_update_source", {{"source", "https://x.example/"}});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    // The source in memory must not move ahead of the file, or it would be lost at the next start.
    EXPECT_EQ(c.service->snapshot()->source, "");
}

// These helpers report failure by throwing std::runtime_error, where check_source_url itself
// returns an error value.
TEST(OfflineHelpers, ForwardToTheFileHelpers) {
    test_support::TempDir tmp;
    auto files = su::make_offline();
    const fs::path target = tmp / "new.bin";
    files->write_new_update_file(target, "abc");
    try {
        files->write_new_update_file(target, "again");
        ADD_FAILURE() << "second create succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), common::kStagingFileUnavailable);
    }
    // The size limit is inclusive: three bytes pass with a limit of 3 and throw with a limit of 2.
    EXPECT_EQ(files->read_update_file(target, 3), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_THROW(files->read_update_file(target, 2), std::runtime_error);
    EXPECT_THROW(files->check_update_path("relative/x"), std::runtime_error);
    EXPECT_EQ(files->join_owned_path(tmp.path(), "a.json"), tmp / "a.json");
    // The joined part must be a single plain name, so neither a parent step nor a nested path can
    // leave the folder.
    EXPECT_THROW(files->join_owned_path(tmp.path(), ".."), std::runtime_error);
    EXPECT_THROW(files->join_owned_path(tmp.path(), "a/b"), std::runtime_error);
    EXPECT_EQ(files->check_source_url("HTTPS://X.example/"), "https://x.example/");
    EXPECT_THROW(files->check_source_url("http://x.example/"), std::runtime_error);
}
