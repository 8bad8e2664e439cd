// Value rules, the file format, the load at start with its three modes, and the migration.
#include <unistd.h>

#include "fixture.h"

namespace user_data_test {
namespace {

using user_data::Mode;

// Builds a key of exactly the given length by padding the 7-byte prefix with 'k': key_of(256) is
// the prefix plus 249 letters. A length under 7 would cut into the prefix and test the wrong rule.
std::string key_of(std::size_t bytes) {
    std::string key = "tovren.";
    key.resize(bytes, 'k');
    return key;
}

TEST(UserDataValueRules, LimitsOfKeysAndSizes) {
    // Makes n distinct keys with one-byte values, so the case stays far below the size limits and
    // only the number of keys can cause a refusal.
    auto many = [](std::size_t n) {
        Values v;
        for (std::size_t i = 0; i < n; ++i) v["tovren.k" + std::to_string(i)] = "x";
        return v;
    };
    struct Case {
        const char* name;
        Values values;
        bool ok;
    };
    // The limits come in pairs, the largest accepted input beside one a single step over. The
    // total counts key bytes as well as value bytes: "tovren.a" is 8 bytes, so 8 + (2097152 - 8)
    // is 2097152 per entry, and four entries give exactly 8388608. The last case adds one byte to
    // one value. Each value there stays under the 2 MiB limit for a single value, so only the
    // total can refuse it.
    const Case cases[] = {
        {"empty", {}, true},
        {"256 keys", many(256), true},
        {"257 keys", many(257), false},
        {"prefix alone", {{"tovren.", "v"}}, true},
        {"6-byte key", {{"tovren", "v"}}, false},
        {"256-byte key", {{key_of(256), "v"}}, true},
        {"257-byte key", {{key_of(257), "v"}}, false},
        {"other prefix", {{"other.key", "v"}}, false},
        {"prefix in other case", {{"Tovren.key", "v"}}, false},
        {"2 MiB value", {{"tovren.a", std::string(2097152, 'v')}}, true},
        {"2 MiB + 1 value", {{"tovren.a", std::string(2097153, 'v')}}, false},
        {"8 MiB in total",
         {{"tovren.a", std::string(2097152 - 8, 'v')},
          {"tovren.b", std::string(2097152 - 8, 'v')},
          {"tovren.c", std::string(2097152 - 8, 'v')},
          {"tovren.d", std::string(2097152 - 8, 'v')}},
         true},
        {"over 8 MiB in total",
         {{"tovren.a", std::string(2097152 - 8, 'v')},
          {"tovren.b", std::string(2097152 - 8, 'v')},
          {"tovren.c", std::string(2097152 - 8, 'v')},
          {"tovren.d", std::string(2097152 - 7, 'v')}},
         false},
    };
    for (const auto& c : cases) {
        // The validator returns an empty optional for accepted values and an error text otherwise,
        // hence the negation in the comparison below.
        auto error = user_data::validate_preference_values(c.values);
        EXPECT_EQ(!error.has_value(), c.ok) << c.name;
        if (error) {
            // Every refusal gives the same text, whichever rule was broken, so the case name is
            // what tells failures apart.
            EXPECT_EQ(*error, "用户设置的键名或数据大小无效") << c.name;
        }
    }
}

TEST(UserDataFormat, PrettyWithDeclaredOrderAndSortedKeys) {
    Values values{{"tovren.b", "2"}, {"tovren.a", "1"}, {"tovren.\xc3\xa9", "e"}, {"tovren.Z", "z"}};
    EXPECT_EQ(prefs(7, values),
              "{\n"
              "  \"schema\": 1,\n"
              "  \"revision\": 7,\n"
              "  \"values\": {\n"
              "    \"tovren.Z\": \"z\",\n"
              "    \"tovren.a\": \"1\",\n"
              "    \"tovren.b\": \"2\",\n"
              "    \"tovren.\xc3\xa9\": \"e\"\n"
              "  }\n"
              "}");
    // Parsing the written text must give back the same values and revision, so the writer and the
    // parser have to change together.
    auto parsed = user_data::parse_preferences(prefs(7, values));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed.value().values, values);
    EXPECT_EQ(parsed.value().revision, 7u);
}

TEST_F(UserDataStore, FirstStartHasNoValuesAndCreatesTheLockFile) {
    auto store = load();
    ASSERT_TRUE(store);
    auto globals = store->page_globals();
    EXPECT_EQ(globals.mode, Mode::Normal);
    // The values are absent here, which is not the same as present but empty. With neither file on
    // disk the mode is still Normal, not a recovery mode.
    EXPECT_FALSE(globals.values);
    EXPECT_EQ(globals.revision, 0u);
    EXPECT_FALSE(globals.recovery);
    EXPECT_EQ(store->directory(), dir_);
    EXPECT_TRUE(fs::is_regular_file(dir_ / ".config.lock"));
}

TEST_F(UserDataStore, LoadsTheMainFile) {
    // The two files differ in both theme and revision, so the checks show which one was loaded.
    put_bytes(main_file(), prefs(5, {{"tovren.theme", "dark"}}));
    put_bytes(backup_file(), prefs(4, {{"tovren.theme", "light"}}));
    auto store = load();
    ASSERT_TRUE(store);
    auto globals = store->page_globals();
    EXPECT_EQ(globals.mode, Mode::Normal);
    EXPECT_EQ(globals.values, (Values{{"tovren.theme", "dark"}}));
    EXPECT_EQ(globals.revision, 5u);
    EXPECT_FALSE(globals.recovery);
}

const std::string kGoodBackup = prefs(3, {{"tovren.theme", "light"}});

// Every way a settings file can be unusable. Each is refused, left on disk byte for byte, and
// never replaced by a save.
struct BadFile {
    const char* name;
    std::string bytes;
};

// Most entries break one rule in otherwise well-formed JSON. 257 is there because it becomes 1
// when cut to a byte (257 - 256), so a parser that narrows before checking would accept it as
// schema 1. The duplicate entries catch a parser that silently keeps the first or last of two
// equal names.
std::vector<BadFile> bad_files() {
    return {
        {"schema 2", "{\"schema\":2,\"revision\":1,\"values\":{}}"},
        {"extra member", "{\"schema\":1,\"revision\":1,\"values\":{},\"extra\":true}"},
        {"missing values", "{\"schema\":1,\"revision\":1}"},
        {"missing revision", "{\"schema\":1,\"values\":{}}"},
        {"duplicate member", "{\"schema\":1,\"revision\":1,\"revision\":2,\"values\":{}}"},
        {"duplicate value key", "{\"schema\":1,\"revision\":1,\"values\":{\"tovren.a\":\"1\",\"tovren.a\":\"2\"}}"},
        {"key without prefix", "{\"schema\":1,\"revision\":1,\"values\":{\"theme\":\"dark\"}}"},
        {"value not a string", "{\"schema\":1,\"revision\":1,\"values\":{\"tovren.a\":1}}"},
        {"revision negative", "{\"schema\":1,\"revision\":-1,\"values\":{}}"},
        {"revision a text", "{\"schema\":1,\"revision\":\"1\",\"values\":{}}"},
        {"schema not a byte", "{\"schema\":257,\"revision\":1,\"values\":{}}"},
        {"not an object", "[1,2,3]"},
        {"truncated", "{\"schema\":1,\"revision\":1,\"val"},
        {"empty", ""},
        {"invalid UTF-8", "{\"schema\":1,\"revision\":1,\"values\":{\"tovren.a\":\"\xff\xfe\"}}"},
    };
}

TEST_F(UserDataStore, BadMainFileWithGoodBackupLoadsTheBackupAndProtectsBoth) {
    for (const auto& bad : bad_files()) {
        SCOPED_TRACE(bad.name);
        // Both files are rewritten on each pass, so no case depends on what the previous one left
        // behind.
        put_bytes(main_file(), bad.bytes);
        put_bytes(backup_file(), kGoodBackup);
        auto store = load();
        ASSERT_TRUE(store);
        auto globals = store->page_globals();
        EXPECT_EQ(globals.mode, Mode::Backup);
        EXPECT_EQ(globals.values, (Values{{"tovren.theme", "light"}}));
        EXPECT_EQ(globals.revision, 3u);
        EXPECT_EQ(globals.recovery, std::optional<std::string>("已从备份载入设置。"));

        // The revision passed is the one the store has just reported, which leaves the recovery
        // mode as the reason for the refusal. The error is the recovery text followed by a fixed
        // sentence saying that both files are protected.
        EXPECT_EQ(expect_error(store->save({{"tovren.theme", "blue"}}, 3)),
                  "已从备份载入设置。恢复模式下原设置文件与备份受保护。");
        EXPECT_EQ(read_bytes(main_file()), bad.bytes);
        EXPECT_EQ(read_bytes(backup_file()), kGoodBackup);
    }
}

TEST_F(UserDataStore, MissingMainFileWithGoodBackupLoadsTheBackup) {
    put_bytes(backup_file(), kGoodBackup);
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->mode(), Mode::Backup);
    EXPECT_EQ(store->page_globals().values, (Values{{"tovren.theme", "light"}}));
    // Saving without a revision is refused too, and the refused save must not create the missing
    // main file.
    EXPECT_EQ(expect_error(store->save({}, std::nullopt)), "已从备份载入设置。恢复模式下原设置文件与备份受保护。");
    EXPECT_FALSE(fs::exists(main_file()));
    EXPECT_EQ(read_bytes(backup_file()), kGoodBackup);
}

TEST_F(UserDataStore, NoUsableFileRunsIsolatedAndWritesNothing) {
    const std::string isolated = "主设置与备份均不可用，已隔离载入默认设置，保留浏览器原副本。";
    struct Case {
        const char* name;
        // An empty optional means the file is not created at all, as opposed to created with bad
        // content.
        std::optional<std::string> main;
        std::optional<std::string> backup;
    };
    const std::string bad = "{\"schema\":1}";
    const Case cases[] = {
        {"bad main, bad backup", bad, "not json"},
        {"bad main, no backup", bad, std::nullopt},
        {"no main, bad backup", std::nullopt, bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the folder between cases. Without this the main file of the second case would
        // still be there in the third, which needs it missing.
        fs::remove_all(dir_);
        if (c.main) put_bytes(main_file(), *c.main);
        if (c.backup) put_bytes(backup_file(), *c.backup);
        auto store = load();
        ASSERT_TRUE(store);
        auto globals = store->page_globals();
        EXPECT_EQ(globals.mode, Mode::Isolated);
        EXPECT_FALSE(globals.values);
        EXPECT_EQ(globals.revision, 0u);
        EXPECT_EQ(globals.recovery, std::optional<std::string>(isolated));
        EXPECT_EQ(expect_error(store->save({{"tovren.a", "1"}}, 0)), isolated + "恢复模式下原设置文件与备份受保护。");
        // Checks presence as well as content: a file that was missing must stay missing after the
        // load and the refused save.
        EXPECT_EQ(fs::exists(main_file()), c.main.has_value());
        if (c.main) {
            EXPECT_EQ(read_bytes(main_file()), *c.main);
        }
        EXPECT_EQ(fs::exists(backup_file()), c.backup.has_value());
        if (c.backup) {
            EXPECT_EQ(read_bytes(backup_file()), *c.backup);
        }
    }
}

TEST_F(UserDataStore, FileOverTheSizeCapIsRefusedAndKept) {
    // A sparse file one byte over 50 MiB: refused by size, without being read.
    fs::create_directories(dir_);
    put_bytes(main_file(), prefs(1, {}));
    // 50 * 1048576 is 52428800, plus one byte. The added part reads as zeros.
    fs::resize_file(main_file(), 52428801);
    put_bytes(backup_file(), kGoodBackup);
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->mode(), Mode::Backup);
    // An unchanged size shows that the load neither truncated nor replaced the refused file.
    EXPECT_EQ(fs::file_size(main_file()), 52428801u);
}

TEST_F(UserDataStore, SettingsFileThatIsNotAFileIsRefused) {
    // A folder or a FIFO in place of the file: refused without blocking, nothing replaced.
    fs::create_directories(main_file());
    put_bytes(backup_file(), kGoodBackup);
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->mode(), Mode::Backup);
    // This removes a folder only if it is empty, and it has to go first because mkfifo fails on a
    // path that exists.
    fs::remove(main_file());
    // Opening a FIFO for reading normally waits for a writer. None exists here, so a load that
    // opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(main_file().c_str(), 0600), 0);
    // The new store is loaded before the old one is released, so two stores on the same folder
    // exist for a moment.
    store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->mode(), Mode::Backup);
    EXPECT_TRUE(fs::is_fifo(main_file()));
}

TEST_F(UserDataStore, MigrationCopiesOnceAndNeverOverwrites) {
    put_bytes(base_ / "game-presets-v1.json", "old presets");
    put_bytes(base_ / "setup-complete-v1.json", "old setup");
    put_bytes(base_ / "autostart-initialized", "1");
    // One target already exists in the new folder, so its content must win over the old file of
    // the same name.
    put_bytes(dir_ / "setup-complete-v1.json", "newer setup");
    ASSERT_TRUE(load());
    EXPECT_EQ(read_bytes(dir_ / "game-presets-v1.json"), "old presets");
    EXPECT_EQ(read_bytes(dir_ / "setup-complete-v1.json"), "newer setup");
    EXPECT_EQ(read_bytes(dir_ / "autostart-initialized"), "1");
    // The old files stay where they were.
    EXPECT_EQ(read_bytes(base_ / "game-presets-v1.json"), "old presets");

    // A later start copies nothing again, even when the old file changed.
    put_bytes(dir_ / "game-presets-v1.json", "edited presets");
    put_bytes(base_ / "game-presets-v1.json", "changed old presets");
    ASSERT_TRUE(load());
    EXPECT_EQ(read_bytes(dir_ / "game-presets-v1.json"), "edited presets");
    // Leaving the existing target alone also means that no backup copy of it is made.
    EXPECT_FALSE(fs::exists(dir_ / "game-presets-v1.bak"));
}

TEST_F(UserDataStore, MigrationTakesOnlyRegularFiles) {
    fs::create_directories(base_ / "game-presets-v1.json");  // a folder of that name
    put_bytes(tmp_ / "elsewhere", "outside");
    // The link points to a readable regular file, so the copy would succeed if links were
    // followed. Migration has to judge the entry itself, not its target.
    fs::create_symlink(tmp_ / "elsewhere", base_ / "setup-complete-v1.json");
    put_bytes(base_ / "autostart-initialized", "1");
    fs::create_directories(dir_);
    // fs::exists follows links and reports false for this one, so a check based on it would take
    // the name as free. The entry counts as present and must stay a link.
    fs::create_symlink(tmp_ / "missing", dir_ / "autostart-initialized");  // a dangling entry
    // Legacy entries of the wrong kind are skipped and the start still succeeds, unlike the
    // oversized regular file in the next test.
    ASSERT_TRUE(load());
    EXPECT_FALSE(fs::exists(dir_ / "game-presets-v1.json"));
    // symlink_status looks at the entry without following it, so a copied link would be noticed
    // even if it pointed nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "setup-complete-v1.json")));
    EXPECT_TRUE(fs::is_symlink(dir_ / "autostart-initialized"));
}

// The legacy file is one byte over the same 50 MiB cap. A regular file that cannot be migrated
// stops the start with an error text instead of being passed over, and nothing appears under the
// new name.
TEST_F(UserDataStore, UnreadableLegacyFileFailsTheStart) {
    put_bytes(base_ / "game-presets-v1.json", "x");
    fs::resize_file(base_ / "game-presets-v1.json", 52428801);
    auto loaded = user_data::UserData::load(base_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_FALSE(loaded.error().empty());
    EXPECT_FALSE(fs::exists(dir_ / "game-presets-v1.json"));
}

TEST_F(UserDataStore, UserDataFolderThatIsAFileFailsTheStart) {
    // A plain file takes the folder's name, so the folder cannot be created. The load must report
    // an error and leave that file as it was.
    put_bytes(dir_, "not a folder");
    auto loaded = user_data::UserData::load(base_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(read_bytes(dir_), "not a folder");
}

}  // namespace
}  // namespace user_data_test
