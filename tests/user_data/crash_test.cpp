// A save killed at every step of its write: the next start finds the old or the new values,
// never a mix and never nothing, no temporary of the dead save, and saving still works.
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "common/files_faults.h"
#include "fixture.h"

namespace user_data_test {
namespace {

const Values kOld{{"tovren.a", "old"}, {"tovren.b", "kept"}};
const Values kPrevious{{"tovren.a", "previous"}};
const Values kNew{{"tovren.a", "new"}, {"tovren.c", "added"}};

// Runs one save in a child process that dies (as if killed) at the `crash_at`-th file step.
// Returns whether the save got that far before finishing.
bool save_in_child_and_crash_at(const fs::path& base, int crash_at) {
    pid_t pid = ::fork();
    if (pid == 0) {
        auto loaded = user_data::UserData::load(base);
        if (!loaded.has_value()) ::_exit(3);
        auto store = loaded.value();
        int steps = 0;
        common::ScopedFileFault crash([&](common::FileStep, const fs::path&) {
            if (++steps == crash_at) ::_exit(9);
            return 0;
        });
        auto saved = store->save(kNew, 2);
        ::_exit(saved.has_value() ? 0 : 4);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == 9) << "child exit " << code;
    return code == 9;
}

TEST_F(UserDataStore, KilledAtEveryStepOfASaveLeavesOldOrNewValues) {
    int crashed_runs = 0;
    bool finished = false;
    for (int crash_at = 1; crash_at < 64 && !finished; ++crash_at) {
        SCOPED_TRACE("killed at step " + std::to_string(crash_at));
        fs::remove_all(dir_);
        put_bytes(main_file(), prefs(2, kOld));
        put_bytes(backup_file(), prefs(1, kPrevious));

        finished = !save_in_child_and_crash_at(base_, crash_at);
        if (!finished) ++crashed_runs;

        auto store = load();
        ASSERT_TRUE(store);
        // The start removes the dead save's temporaries under the folder lock.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{".config.lock", "ui-preferences-v1.bak", "ui-preferences-v1.json"}));
        auto globals = store->page_globals();
        EXPECT_EQ(globals.mode, user_data::Mode::Normal);
        ASSERT_TRUE(globals.values);
        const bool is_old = globals.revision == 2 && *globals.values == kOld;
        const bool is_new = globals.revision == 3 && *globals.values == kNew;
        EXPECT_TRUE(is_old || is_new) << read_bytes(main_file());
        if (finished) {
            EXPECT_TRUE(is_new);
        }
        // The backup is the earlier backup or the replaced file, whole either way.
        const std::string backup = read_bytes(backup_file());
        EXPECT_TRUE(backup == prefs(1, kPrevious) || backup == prefs(2, kOld)) << backup;
        if (is_new) {
            EXPECT_EQ(backup, prefs(2, kOld));
        }

        // Whatever the crash left behind does not stop the next save.
        auto next = expect_saved(store->save({{"tovren.after", "crash"}}, globals.revision));
        EXPECT_EQ(next.revision, globals.revision + 1);
        EXPECT_FALSE(next.conflict);
    }
    EXPECT_TRUE(finished);
    EXPECT_GE(crashed_runs, 6);  // the write has at least that many steps to die in
}

}  // namespace
}  // namespace user_data_test
