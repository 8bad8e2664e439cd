/*
 * Pins down how the game-preset configuration is written, read back, checked and saved. The first
 * group of tests works on text and Config values: writer output goes through the reader, and
 * validate_games_config judges configurations that differ from a good one in a known place. The
 * GamesStore group saves through gp::Games into a temporary folder, where a save must start from
 * the revision that memory and the file both hold, and the stored revision then rises by one.
 * Refused saves are checked from both sides, the text left on disk and the configuration left in
 * memory. The last test covers the entry point that throws instead of returning an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>

#include "fixtures.h"
#include "game_presets/config.h"
#include "game_presets/games.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace gp = game_presets;
using namespace game_presets_test;
using nlohmann::json;

namespace {

// Builds a rule that passes validation when id, path and preset are good, so a test can spoil a
// single field and know what was refused. The name follows from the id: "r1" gives "Game r1".
// restorePresetId stays unset.
gp::Rule rule(std::string id, std::string path, std::string preset = "p") {
    gp::Rule r;
    r.id = std::move(id);
    r.name = "Game " + r.id;
    r.path = std::move(path);
    r.presetId = std::move(preset);
    r.enabled = true;
    r.restore = true;
    return r;
}

std::string read_text(const std::filesystem::path& p) { return test_support::slurp(p); }

// The parent folders are made first because tests write into places such as x/y before anything
// else has created them.
void write_text(const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    test_support::spit(p, s);
}

// Folds the check into one string, "ok" or the error text, so accepted and refused cases can share
// a single EXPECT_EQ.
std::string refusal(const gp::Config& c) {
    auto s = gp::validate_games_config(c);
    return s ? "ok" : s.error();
}

}  // namespace

TEST(GamesFile, WriterLayoutAndRoundTrip) {
    gp::Config c;
    c.revision = 7;
    c.enabled = {true, false, false, true};
    // A bank is itself JSON text held in a string, so the writer has to escape its quotes; the
    // expected prefix below shows the bank opening with an escaped quote.
    c.banks[0] = gp::kEmptyBank;
    gp::Rule r = rule("r1", "C:\\Games\\a.exe");
    r.restorePresetId = "q";
    c.rules[0] = {r, rule("r2", "D:/b.EXE")};
    c.rules[0][1].restore = false;
    const std::string text = gp::write_games_config(c);
    // The first 60 characters fix the two-space indent, the key order at the top and the bank's
    // form as an escaped string, not a nested object.
    EXPECT_EQ(text.substr(0, 60), "{\n  \"schema\": 1,\n  \"revision\": 7,\n  \"banks\": [\n    \"{\\\"versi");
    EXPECT_NE(text.find("\"id\": \"r1\",\n        \"name\": \"Game r1\",\n        \"path\": \"C:\\\\Games\\\\a.exe\",\n"
                        "        \"presetId\": \"p\",\n        \"enabled\": true,\n        \"restore\": true,\n"
                        "        \"restorePresetId\": \"q\"\n"),
              std::string::npos)
        << text;
    // The search starts at r2's id, past the restorePresetId that r1 does have. An unset exit
    // preset is therefore left out of the text altogether, not written as null.
    EXPECT_EQ(text.find("restorePresetId", text.find("\"r2\"")), std::string::npos);
    // The object form puts banks before enabled, while the array form read in the next test has
    // enabled before banks. Reordering the writer's keys changes the file's bytes even though the
    // reader would still find each key by name.
    EXPECT_LT(text.find("\"banks\""), text.find("\"enabled\""));
    EXPECT_NE(text.back(), '\n');
    auto back = gp::read_games_config(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value(), c);
    EXPECT_EQ(back.value().banks[0], std::optional<std::string>(gp::kEmptyBank));
}

TEST(GamesFile, ReaderRefusalsAndLeniency) {
    const std::string rules = R"([[],[],[],[]])";
    // Text passed as extra lands after the rules and before the closing brace, so it has to bring
    // its own leading comma.
    auto base = [&](const std::string& extra) {
        return R"({"schema":1,"revision":0,"enabled":[false,false,false,false],"banks":[null,null,null,null],"rules":)" +
               rules + extra + "}";
    };
    ASSERT_TRUE(gp::read_games_config(base("")));
    EXPECT_TRUE(gp::read_games_config(base(R"(,"future":{"x":1})")));
    // The array form: schema, revision, enabled, banks, rules; a rule's last two values optional.
    auto arr = gp::read_games_config(
        R"([1,3,[true,false,false,false],[null,null,null,null],[[["i","n","C:\\a.exe","p",true,false]],[],[],[]]])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr.value().revision, 3u);
    EXPECT_EQ(arr.value().rules[0][0].path, "C:\\a.exe");
    // The array rule above has six values and stops after restore, which leaves the exit preset
    // unset.
    EXPECT_FALSE(arr.value().rules[0][0].restorePresetId);

    auto sound = gp::read_games_config(
        R"({"schema":1,"revision":0,"enabled":[false,false,false,false],"banks":[null,null,null,null],"rules":[[{"id":"i","name":"n","path":"C:\\a.exe","presetId":"p","enabled":true,"restore":false,"soundField":{"a":1},"other":2}],[],[],[]]})");
    ASSERT_TRUE(sound) << sound.error();
    // The reader notes that a soundField was present and still accepts the rule, whatever else it
    // carries. The writer does not put the field back, so reading and rewriting such a file loses
    // it.
    EXPECT_TRUE(sound.value().rules[0][0].sound_field);
    EXPECT_EQ(gp::write_games_config(sound.value()).find("soundField"), std::string::npos);

    struct Case {
        std::string text;
        // Just the beginning of the error is compared, so text that follows the reason may change
        // without breaking the case.
        std::string starts;
    };
    // These errors come from the reader, before validate_games_config has a say. Where several
    // fields are absent the first one in field order is named: a rule holding just an id is
    // reported for its missing name, though path and the rest are absent too.
    const Case cases[] = {
        {R"({"schema":1,"schema":1,"revision":0,"enabled":[false,false,false,false],"banks":[null,null,null,null],"rules":[[],[],[],[]]})",
         "duplicate field `schema`"},
        {R"({"revision":0,"enabled":[false,false,false,false],"banks":[null,null,null,null],"rules":[[],[],[],[]]})",
         "missing field `schema`"},
        {R"({"schema":1,"revision":-1,"enabled":[false,false,false,false],"banks":[null,null,null,null],"rules":[[],[],[],[]]})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"schema":1,"revision":0,"enabled":[false,false,false],"banks":[null,null,null,null],"rules":[[],[],[],[]]})",
         "invalid length 3, expected an array of length 4"},
        {R"({"schema":1,"revision":0,"enabled":[false,false,false,false],"banks":[1,null,null,null],"rules":[[],[],[],[]]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"schema":1,"revision":0,"enabled":[false,false,false,false],"banks":[null,null,null,null],"rules":[[{"id":"i"}],[],[],[]]})",
         "missing field `name`"},
        {R"("x")", "invalid type: string \"x\", expected struct Config"},
        {R"({"schema":1,"revision":0,"enabled":[false,false,false,false],"banks":[null,null,null,null],"rules":[[7],[],[],[]]})",
         "invalid type: integer `7`, expected struct Rule"},
    };
    for (const Case& c : cases) {
        auto r = gp::read_games_config(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().substr(0, c.starts.size()), c.starts) << r.error();
    }
}

TEST(GamesFile, ConfigurationCheck) {
    gp::Config c;
    EXPECT_EQ(refusal(c), "ok");
    c.schema = 2;
    EXPECT_EQ(refusal(c), "游戏关联文件版本不支持");
    // Starting again from a default configuration keeps the earlier schema error from hiding the
    // one tested next.
    c = {};
    // lastApplied names "x" while the item list is empty, so the number points at no preset in the
    // bank.
    c.banks[2] = R"({"version":1,"items":[],"lastApplied":"x"})";
    EXPECT_EQ(refusal(c), "默认预设编号无效");
    c = {};
    // Ids and paths differ from rule to rule, so nothing but the count can be refused. With 101
    // rules the check fails; dropping one leaves exactly 100, which passes.
    for (int i = 0; i < 101; ++i) c.rules[1].push_back(rule("r" + std::to_string(i), "C:\\g" + std::to_string(i) + ".exe"));
    EXPECT_EQ(refusal(c), "每个模式最多 100 条关联");
    c.rules[1].pop_back();
    EXPECT_EQ(refusal(c), "ok");

    // The bad rules below share this one message, so the case's own label, printed on failure, is
    // what tells them apart.
    const std::string bad = gp::kRuleInvalid;
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(gp::Rule&);
        bool ok;
    };
    // Limits are tested in pairs on both sides. For the path, 3 characters of drive and root plus
    // 32761 plus 4 for the extension make 32768, which is accepted; one more letter makes 32769,
    // which is refused. The NUL case passes the length 9 explicitly, since the string would
    // otherwise end at the NUL and become the four characters C:\g, refused for its missing
    // extension instead.
    const Case cases[] = {
        {"plain", [](gp::Rule&) {}, true},
        {"80-character name", [](gp::Rule& r) { r.name = std::string(80, 'n'); }, true},
        {"81-character name", [](gp::Rule& r) { r.name = std::string(81, 'n'); }, false},
        {"blank name", [](gp::Rule& r) { r.name = " \t"; }, false},
        {"empty id", [](gp::Rule& r) { r.id = ""; }, false},
        {"129-byte preset id", [](gp::Rule& r) { r.presetId = std::string(129, 'p'); }, false},
        {"exit preset without restore", [](gp::Rule& r) { r.restore = false; r.restorePresetId = "q"; }, false},
        {"exit preset with restore", [](gp::Rule& r) { r.restorePresetId = "q"; }, true},
        {"empty exit preset", [](gp::Rule& r) { r.restorePresetId = ""; }, false},
        {"bare file name", [](gp::Rule& r) { r.path = "game.exe"; }, false},
        {"relative folder", [](gp::Rule& r) { r.path = "games\\game.exe"; }, false},
        {"drive without root", [](gp::Rule& r) { r.path = "C:game.exe"; }, false},
        {"UNC path", [](gp::Rule& r) { r.path = "\\\\server\\share\\g.exe"; }, true},
        {"verbatim path", [](gp::Rule& r) { r.path = "\\\\?\\C:\\g.exe"; }, true},
        {"upper-case extension", [](gp::Rule& r) { r.path = "C:\\G.EXE"; }, true},
        {"not an exe", [](gp::Rule& r) { r.path = "C:\\g.bat"; }, false},
        {"NUL inside", [](gp::Rule& r) { r.path = std::string("C:\\g\0.exe", 9); }, false},
        {"too long", [](gp::Rule& r) { r.path = "C:\\" + std::string(32762, 'a') + ".exe"; }, false},
        {"longest", [](gp::Rule& r) { r.path = "C:\\" + std::string(32761, 'a') + ".exe"; }, true},
    };
    for (const Case& k : cases) {
        // Configuration and rule are rebuilt for each case, so an edit cannot leak into the next
        // one.
        gp::Config one;
        gp::Rule r = rule("r", "C:\\Games\\g.exe");
        k.edit(r);
        one.rules[0] = {r};
        EXPECT_EQ(refusal(one), k.ok ? "ok" : bad) << k.what;
    }
}

TEST(GamesFile, DuplicatePathsAndIdsWithinAMode) {
    gp::Config c;
    c.rules[0] = {rule("a", "C:\\Games\\X\\Game.exe"), rule("b", "\\\\?\\c:/games/x/GAME.EXE")};
    EXPECT_EQ(refusal(c), gp::kRuleInvalid);
    // The second spelling moves to mode 1 and leaves mode 0, so the same program now appears once
    // in each of two modes, which is allowed.
    c.rules[1] = {c.rules[0][1]};
    c.rules[0].pop_back();
    EXPECT_EQ(refusal(c), "ok");  // another mode
    c.rules[0].push_back(rule("a", "C:\\other.exe"));
    EXPECT_EQ(refusal(c), gp::kRuleInvalid);  // the same id
}

// ---- the store ----

class GamesStore : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: tmp has to come before dir, and dir
    // before file and backup, as each path is built from the one before.
    test_support::TempDir tmp;
    std::filesystem::path dir = tmp / "user-data";
    std::filesystem::path file = dir / gp::kConfigFileName;
    std::filesystem::path backup = dir / "game-presets-v1.bak";

    // Copies a configuration and changes one bank, keeping the revision of from. That revision
    // tells store() which state the caller started from, so a copy of an old configuration makes a
    // stale save.
    gp::Config with_bank(const gp::Config& from, std::size_t mode, std::string bank) {
        gp::Config next = from;
        next.banks[mode] = std::move(bank);
        return next;
    }
};

TEST_F(GamesStore, SavesWithTheNextRevisionAndKeepsTheBackup) {
    gp::Games games(file, {}, std::nullopt);
    ASSERT_TRUE(games.store(with_bank(games.config(), 0, gp::kEmptyBank)));
    EXPECT_EQ(games.config().revision, 1u);
    EXPECT_EQ(read_text(file), gp::write_games_config(games.config()));
    // Nothing was on disk before the first save, so there was nothing to keep as a backup.
    EXPECT_FALSE(std::filesystem::exists(backup));
    ASSERT_TRUE(games.store(with_bank(games.config(), 1, gp::kEmptyBank)));
    EXPECT_EQ(games.config().revision, 2u);
    // The backup holds the state just before the latest save: revision 1 while the file and memory
    // are at 2.
    auto old = gp::read_games_config(read_text(backup));
    ASSERT_TRUE(old);
    EXPECT_EQ(old.value().revision, 1u);
    EXPECT_TRUE(std::filesystem::exists(dir / ".config.lock"));
}

TEST_F(GamesStore, RefusesAStaleRevisionOrAChangedFile) {
    gp::Games games(file, {}, std::nullopt);
    const gp::Config start = games.config();
    ASSERT_TRUE(games.store(with_bank(start, 0, gp::kEmptyBank)));
    // A second save from the revision the first one started from: the file equals memory, but
    // the caller's revision is behind.
    auto again = games.store(with_bank(start, 1, gp::kEmptyBank));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), gp::kConfigChangedElsewhere);
    EXPECT_EQ(games.config().revision, 1u);

    // Another instance saved revision 2 with its own bank: memory takes its data.
    gp::Config other = games.config();
    other.revision = 2;
    other.banks[3] = gp::kEmptyBank;
    write_text(file, gp::write_games_config(other));
    auto stale = games.store(with_bank(games.config(), 2, gp::kEmptyBank));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), gp::kConfigChangedElsewhere);
    EXPECT_EQ(games.config(), other);
    // The refusal above brought memory to revision 2, so the same change tried again starts from
    // the current state and is saved as 3.
    EXPECT_TRUE(games.store(with_bank(games.config(), 2, gp::kEmptyBank)));
    EXPECT_EQ(games.config().revision, 3u);

    // A file that differs without a higher revision: refused, memory unchanged.
    gp::Config edited = games.config();
    // Here the flag differs while the revision stays 3, so the text cannot count as a newer save
    // and memory must not adopt it.
    edited.enabled[0] = true;
    write_text(file, gp::write_games_config(edited));
    const gp::Config before = games.config();
    EXPECT_EQ(games.store(with_bank(before, 1, gp::kEmptyBank)).error(), gp::kConfigChangedElsewhere);
    EXPECT_EQ(games.config(), before);
}

// Revisions through the turns: a saves 1; b, still at 0, is refused and adopts 1, then saves 2; a,
// still at 1, is refused and adopts 2.
TEST_F(GamesStore, TwoInstancesTakeTurnsThroughTheFile) {
    gp::Games a(file, {}, std::nullopt);
    gp::Games b(file, {}, std::nullopt);
    ASSERT_TRUE(a.store(with_bank(a.config(), 0, gp::kEmptyBank)));
    EXPECT_EQ(b.store(with_bank(b.config(), 1, gp::kEmptyBank)).error(), gp::kConfigChangedElsewhere);
    EXPECT_EQ(b.config(), a.config());  // b now shows a's save
    ASSERT_TRUE(b.store(with_bank(b.config(), 1, gp::kEmptyBank)));
    EXPECT_EQ(a.store(with_bank(a.config(), 2, gp::kEmptyBank)).error(), gp::kConfigChangedElsewhere);
    EXPECT_EQ(a.config().revision, 2u);
    EXPECT_TRUE(a.config().banks[1]);
    // The refused change is dropped, not merged: a ends with b's bank 1 and without its own bank
    // 2.
    EXPECT_FALSE(a.config().banks[2]);
}

TEST_F(GamesStore, MissingFileWithAndWithoutBackup) {
    gp::Games games(file, {}, std::nullopt);
    ASSERT_TRUE(games.store(with_bank(games.config(), 0, gp::kEmptyBank)));
    // The second save is what creates the backup, which the next check needs to find.
    ASSERT_TRUE(games.store(with_bank(games.config(), 1, gp::kEmptyBank)));
    std::filesystem::remove(file);
    EXPECT_EQ(games.store(with_bank(games.config(), 2, gp::kEmptyBank)).error(), "游戏配置丢失，已保留备份");
    std::filesystem::remove(backup);
    // Memory is no longer the empty configuration, which is what a missing file stands for.
    EXPECT_EQ(games.store(with_bank(games.config(), 2, gp::kEmptyBank)).error(), gp::kConfigChangedElsewhere);

    // A new instance holds the empty configuration, which agrees with the missing file, so its
    // first save goes through and creates the folder as well.
    gp::Games fresh(tmp / "other" / gp::kConfigFileName, {}, std::nullopt);
    EXPECT_TRUE(fresh.store(with_bank(fresh.config(), 0, gp::kEmptyBank)));
}

TEST_F(GamesStore, RefusalsLeaveFileAndMemoryAlone) {
    gp::Games games(file, {}, std::nullopt);
    ASSERT_TRUE(games.store(with_bank(games.config(), 0, gp::kEmptyBank)));
    const std::string on_disk = read_text(file);
    const gp::Config before = games.config();

    EXPECT_EQ(games.store(with_bank(before, 1, R"({"version":1,"items":[],"lastApplied":"x"})")).error(),
              "默认预设编号无效");
    games.engine().step_in_progress = true;
    EXPECT_EQ(games.store(with_bank(before, 1, gp::kEmptyBank)).error(), "正在核对游戏预设，请稍后重试");
    // The flag has to be cleared, or the remaining stores on this instance would be refused for
    // the running step and not for the file's contents.
    games.engine().step_in_progress = false;

    write_text(file, "{ not json");
    EXPECT_FALSE(games.store(with_bank(before, 1, gp::kEmptyBank)));
    write_text(file, R"({"schema":2,"revision":1,"enabled":[false,false,false,false],"banks":[null,null,null,null],"rules":[[],[],[],[]]})");
    EXPECT_EQ(games.store(with_bank(before, 1, gp::kEmptyBank)).error(), "游戏关联文件版本不支持");
    write_text(file, on_disk);

    // File, memory and caller agree on the highest 64-bit revision, so the stale check passes and
    // the refusal comes from the next revision, which would wrap round to 0.
    gp::Config top = before;
    top.revision = std::numeric_limits<std::uint64_t>::max();
    write_text(file, gp::write_games_config(top));
    gp::Games full(file, top, std::nullopt);
    EXPECT_EQ(full.store(with_bank(top, 1, gp::kEmptyBank)).error(), "配置版本溢出");
    EXPECT_EQ(read_text(file), gp::write_games_config(top));
    write_text(file, on_disk);

    // A file where the folder should be: the store fails with the system's text.
    write_text(tmp / "x" / "y", "");
    gp::Games under_file(tmp / "x" / "y" / gp::kConfigFileName, {}, std::nullopt);
    EXPECT_FALSE(under_file.store(with_bank(gp::Config{}, 0, gp::kEmptyBank)));
    EXPECT_EQ(games.config(), before);
    EXPECT_EQ(read_text(file), on_disk);

    // A bare file name has no parent path, so there is no folder for the lock and the backup.
    gp::Games no_dir(gp::kConfigFileName, {}, std::nullopt);
    EXPECT_EQ(no_dir.store(gp::Config{}).error(), "游戏配置目录无效");
}

TEST_F(GamesStore, AFailedWriteAtAnyStepKeepsFileAndMemory) {
    gp::Games games(file, {}, std::nullopt);
    ASSERT_TRUE(games.store(with_bank(games.config(), 0, gp::kEmptyBank)));
    ASSERT_TRUE(games.store(with_bank(games.config(), 1, gp::kEmptyBank)));
    const gp::Config before = games.config();
    const std::string on_disk = read_text(file);
    // Records the file steps of one successful save; the loop below then fails them one at a time
    // by index.
    test_support::StepRecorder count;
    {
        // A separate instance does the trial save, so the memory of games stays at the state in
        // before. The fault hook ends with this block.
        gp::Games probe(file, before, std::nullopt);
        common::ScopedFileFault fault(count.hook());
        ASSERT_TRUE(probe.store(with_bank(before, 2, gp::kEmptyBank)));
    }
    // The trial save moved the file on to revision 3. Without putting the old text back, the
    // stores below would be refused as changed elsewhere and never reach the failing step.
    write_text(file, on_disk);
    // Guards against an empty recording, with which the loop would run zero times and the test
    // would pass without checking anything.
    ASSERT_TRUE(std::any_of(count.seen.begin(), count.seen.end(),
                            [](const auto& s) { return s.step == common::FileStep::Rename; }));
    for (int step = 0; step < static_cast<int>(count.seen.size()); ++step) {
        if (count.seen[step].step == common::FileStep::DirFsync) continue;  // after the rename: the data is in place
        test_support::StepRecorder fail;
        fail.fail_at = step;
        common::ScopedFileFault fault(fail.hook());
        auto stored = games.store(with_bank(before, 2, gp::kEmptyBank));
        ASSERT_FALSE(stored) << common::file_step_name(count.seen[step].step);
        EXPECT_EQ(stored.error(), "Input/output error");
        EXPECT_EQ(games.config(), before);
        EXPECT_EQ(read_text(file), on_disk) << common::file_step_name(count.seen[step].step);
    }
}

TEST_F(GamesStore, LoadFailedStateRefusesEveryStore) {
    write_text(file, "broken");
    // An instance told that loading failed holds the empty configuration, so a save would replace
    // the user's unreadable file with almost nothing. The load error is returned for the store
    // instead.
    gp::Games games(file, {}, std::string("读取游戏关联失败，原文件保留：x"));
    EXPECT_EQ(games.store(with_bank(games.config(), 0, gp::kEmptyBank)).error(), "读取游戏关联失败，原文件保留：x");
    EXPECT_EQ(read_text(file), "broken");
}

TEST(GamesSetup, FileFromSetup) {
    EXPECT_NO_THROW(gp::games_config_from_file(gp::write_games_config(gp::Config{})));
    try {
        gp::games_config_from_file(
            R"({"schema":2,"revision":1,"enabled":[false,false,false,false],"banks":[null,null,null,null],"rules":[[],[],[],[]]})");
        FAIL();
    } catch (const std::runtime_error& e) {
        // The exception carries the same text that validate_games_config gives for this schema.
        EXPECT_STREQ(e.what(), "游戏关联文件版本不支持");
    }
    gp::Config bad_bank;
    // The bank is valid JSON without an item list, so the reader takes it as a string and the
    // check of its contents is what throws.
    bad_bank.banks[1] = R"({"version":1})";
    EXPECT_THROW(gp::games_config_from_file(gp::write_games_config(bad_bank)), std::runtime_error);
}
