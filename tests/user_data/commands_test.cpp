// The user_data_* commands through the command table, and the desktop opener.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "user_data/linux/xdg_opener.h"
#include "user_data/opener.h"
#include "common/clock.h"
#include "common/commands.h"
#include "fixture.h"

namespace user_data_test {
namespace {

using common::Json;

// Stands in for the desktop: it notes each folder it is asked to open and starts no process.
class RecordingOpener final : public user_data::DirectoryOpener {
public:
    std::optional<std::string> open(const fs::path& dir) override {
        opened.push_back(dir);
        return error;
    }
    std::vector<fs::path> opened;
    // The answer open() gives. Left empty it means success; a text set by a test makes the
    // following opens fail with that text.
    std::optional<std::string> error;
};

class UserDataCommands : public UserDataStore {
protected:
    // The base SetUp has to run first, because load() needs the base folder it sets. The opener
    // stays in a field so that a test can still change its answer after the commands are
    // registered.
    void SetUp() override {
        UserDataStore::SetUp();
        store_ = load();
        ASSERT_TRUE(store_);
        opener_ = std::make_shared<RecordingOpener>();
        user_data::register_commands(table_, store_, opener_);
    }

    // Brings both ways a command can fail, a returned reply and a thrown CommandFailure, to one
    // failed reply, so the tests need look only at ok and error. An unknown name fails the test
    // here instead of being dereferenced.
    common::Reply call(std::string_view name, const Json& args) {
        const common::Command* command = table_.find(name);
        if (!command) {
            ADD_FAILURE() << "no command " << name;
            return common::Reply::fail("missing");
        }
        try {
            // The body is called directly, so the command's kind plays no part in these calls.
            return command->body(args, common::CallContext{"main"});
        } catch (const common::CommandFailure& failure) {
            return common::Reply::fail(failure.what());
        }
    }

    common::CommandTable table_;
    std::shared_ptr<user_data::UserData> store_;
    std::shared_ptr<RecordingOpener> opener_;
};

TEST_F(UserDataCommands, RegistersTheThreeCommandsWithTheirKinds) {
    EXPECT_EQ(table_.size(), 3u);
    // The lookups are asserted because the lines below dereference their results.
    ASSERT_TRUE(table_.find("user_data_save") && table_.find("user_data_directory") && table_.find("user_data_open"));
    EXPECT_EQ(table_.find("user_data_save")->kind, common::CommandKind::Task);
    EXPECT_EQ(table_.find("user_data_directory")->kind, common::CommandKind::Sync);
    EXPECT_EQ(table_.find("user_data_open")->kind, common::CommandKind::Sync);
}

TEST_F(UserDataCommands, SaveRepliesWithRevisionAndConflict) {
    auto saved = call("user_data_save", {{"values", {{"tovren.a", "1"}}}, {"expectedRevision", 0}});
    ASSERT_TRUE(saved.ok) << saved.error;
    // Comparing the whole object pins that a save without conflict still carries the conflict key,
    // as null.
    EXPECT_EQ(saved.value, Json({{"revision", 1}, {"conflict", nullptr}}));

    // Without expectedRevision the in-memory revision is trusted.
    saved = call("user_data_save", {{"values", {{"tovren.a", "2"}}}});
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.value["revision"], 2);

    // The store stands at revision 2 by now, so expecting 1 is stale. That is still an ok reply:
    // it hands back revision 2 with the stored "2", and the "3" is not saved.
    auto conflict = call("user_data_save", {{"values", {{"tovren.a", "3"}}}, {"expectedRevision", 1}, {"id", 5}});
    ASSERT_TRUE(conflict.ok) << conflict.error;
    EXPECT_EQ(conflict.value, Json({{"revision", 2}, {"conflict", {{"tovren.a", "2"}}}}));

    // Invalid values give a failed reply, unlike the conflict above.
    auto refused = call("user_data_save", {{"values", {{"bad", "x"}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "用户设置的键名或数据大小无效");
}

TEST_F(UserDataCommands, SaveArgumentErrors) {
    struct Case {
        const char* name;
        Json args;
        // Only the start of the message is compared, which leaves the wording of any detail after
        // it free.
        std::string error_start;
    };
    // The two revision cases pass a valid, empty values object, so nothing but expectedRevision
    // can be the reason for their refusal.
    const Case cases[] = {
        {"no values", Json::object(), "command user_data_save missing required key values"},
        {"values not an object", {{"values", "x"}}, "invalid args `values` for command `user_data_save`"},
        {"value not a text", {{"values", {{"tovren.a", 1}}}}, "invalid args `values` for command `user_data_save`"},
        {"negative revision", {{"values", Json::object()}, {"expectedRevision", -1}},
         "invalid args `expectedRevision` for command `user_data_save`"},
        {"fractional revision", {{"values", Json::object()}, {"expectedRevision", 1.5}},
         "invalid args `expectedRevision` for command `user_data_save`"},
    };
    for (const auto& c : cases) {
        auto reply = call("user_data_save", c.args);
        EXPECT_FALSE(reply.ok) << c.name;
        // Searching backwards from position 0 can match only there, so this is a starts-with test;
        // any other text gives npos.
        EXPECT_EQ(reply.error.rfind(c.error_start, 0), 0u) << c.name << ": " << reply.error;
    }
    // The arguments are checked before the store writes: after all these cases there is still no
    // main file.
    EXPECT_FALSE(fs::exists(main_file()));
}

TEST_F(UserDataCommands, DirectoryAndOpen) {
    auto directory = call("user_data_directory", Json::object());
    ASSERT_TRUE(directory.ok);
    EXPECT_EQ(directory.value, dir_.string());

    auto opened = call("user_data_open", Json::object());
    ASSERT_TRUE(opened.ok);
    EXPECT_TRUE(opened.value.is_null());
    // Exactly one entry also shows that user_data_directory, called before, opened nothing.
    EXPECT_EQ(opener_->opened, std::vector<fs::path>{dir_});

    // The opener's text must reach the caller unchanged.
    opener_->error = "No such file or directory (os error 2)";
    auto failed = call("user_data_open", Json::object());
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "No such file or directory (os error 2)");
}

// Puts a fake `xdg-open` first on PATH for the test's lifetime.
class FakeOpenerOnPath {
public:
    // The script records three lines: its argument count, its first argument, and whether
    // watched_fd is open in its own process. It writes to a .part file and renames it, so whoever
    // sees the record sees all of it. The record path sits in single quotes in the script and must
    // not contain one itself.
    FakeOpenerOnPath(const fs::path& bin, const fs::path& record, int watched_fd) : record_(record) {
        fs::create_directories(bin);
        put_bytes(bin / "xdg-open",
                  "#!/bin/sh\n"
                  "{ echo \"$#\"; printf '%s\\n' \"$1\"; "
                  "if [ -e /proc/$$/fd/" + std::to_string(watched_fd) + " ]; then echo inherited; else echo closed; fi; "
                  "} > '" + record.string() + ".part'\n"
                  "mv '" + record.string() + ".part' '" + record.string() + "'\n");
        // A file without execute permission could not be started from PATH.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const char* old = std::getenv("PATH");
        // Copied before setenv, which may invalidate the pointer getenv returned. The old value
        // stays behind the new folder, so the script still finds mv.
        old_path_ = old ? old : "";
        ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    }
    // Runs on every way out of the test, including the early return of a failed ASSERT.
    ~FakeOpenerOnPath() { ::setenv("PATH", old_path_.c_str(), 1); }

private:
    fs::path record_;
    std::string old_path_;
};

bool wait_for(const std::function<bool()>& ready) {
    // A generous bound so a loaded machine cannot hang the test; nothing is timed.
    common::Deadline deadline(common::system_clock(), common::Millis(20000));
    return common::poll_until(common::system_clock(), deadline, common::Millis(5), ready);
}

TEST_F(UserDataStore, XdgOpenGetsThePathAsOneArgumentWithoutAShellAndIsReaped) {
    // A folder name a shell would split or expand.
    const fs::path odd = tmp_ / "a b;$(touch pwned)`id`" / "user-data";
    fs::create_directories(odd);
    const fs::path record = tmp_ / "argv.txt";

    // A descriptor without close-on-exec, as a careless library might leave one.
    int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are the standard streams, so the check needs a higher one; this also
    // catches a failed open.
    ASSERT_GE(leaked, 3);
    FakeOpenerOnPath fake(tmp_ / "bin", record, leaked);

    std::string error;
    pid_t pid = user_data::linux_impl::spawn_detached("xdg-open", odd.string(), error);
    ASSERT_GT(pid, 0) << error;
    ASSERT_TRUE(wait_for([&] { return fs::exists(record); }));
    // A count of 1 shows that the space did not split the path, and "closed" that the leaked
    // descriptor did not reach the program.
    EXPECT_EQ(read_bytes(record), "1\n" + odd.string() + "\nclosed\n");
    // If a shell had expanded the name, touch would have left this file in its working directory.
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(tmp_ / "pwned"));
    // Reaped in the background: no zombie stays behind.
    EXPECT_TRUE(wait_for([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
    ::close(leaked);

    // The same through the system opener.
    fs::remove(record);
    EXPECT_FALSE(user_data::system_opener()->open(odd).has_value());
    // The first record was removed, so a file here can come only from the second launch.
    ASSERT_TRUE(wait_for([&] { return fs::exists(record); }));
    // Compares the count line, which is 2 bytes, then the path and its newline. The descriptor
    // line after them is left out.
    EXPECT_EQ(read_bytes(record).substr(0, 2 + odd.string().size() + 1), "1\n" + odd.string() + "\n");
}

TEST_F(UserDataStore, MissingOpenerIsTheSystemsError) {
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", (tmp_ / "empty-bin").c_str(), 1);
    // PATH is put back before the first assertion, so a failure cannot leave the later tests
    // without it.
    auto error = user_data::system_opener()->open(tmp_.path());
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace user_data_test
