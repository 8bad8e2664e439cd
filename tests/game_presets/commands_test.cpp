/*
 * Calls the game and preset commands through the command table, JSON arguments in and a JSON value
 * or an error text out. One Games object behind the table holds the banks, the rules, the revision
 * and the engine status under a mutex, and writes its config to a file in a temporary folder. A
 * fake dialog supplies the export's target path. Order matters in these tests: a bank has to be
 * stored before a rule can name its presets, and a save has to carry the current revision.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "game_presets/commands.h"
#include "game_presets/export.h"
#include "support/fake_file_dialog.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace gp = game_presets;
using namespace game_presets_test;
using common::Json;
using nlohmann::json;

namespace {

class GameCommands : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    std::filesystem::path file = tmp / "user-data" / gp::kConfigFileName;
    std::shared_ptr<test_support::FakeFileDialog> dialog = std::make_shared<test_support::FakeFileDialog>();
    // The last argument is the load error; nullopt means the config counts as loaded. The
    // load-failure test builds its own Games with a text there.
    std::shared_ptr<gp::Games> games = std::make_shared<gp::Games>(file, gp::Config{}, std::nullopt);
    common::CommandTable table;

    void SetUp() override { gp::register_commands(table, games, dialog); }

    // An unknown command and a thrown exception both become failed replies, so a test compares
    // argument errors in the same way as refusals by the command.
    common::Reply call(const std::string& name, const Json& args = Json::object()) {
        const auto* c = table.find(name);
        if (!c) return common::Reply::fail("no command " + name);
        try {
            return c->body(args, {});
        } catch (const std::exception& e) {
            return common::Reply::fail(e.what());
        }
    }
    std::string error_of(const std::string& name, const Json& args) {
        auto r = call(name, args);
        return r.ok ? "ok" : r.error;
    }
    Json state() {
        auto r = call("games_state");
        EXPECT_TRUE(r.ok) << r.error;
        return r.value;
    }
    // Reads the stored text under the mutex, not through games_state, so a test sees exactly the
    // bytes that were kept.
    std::string bank(std::size_t mode) {
        std::lock_guard lock(games->mutex());
        return games->config().banks[mode].value_or("<none>");
    }
    std::uint64_t revision() { return state()["config"]["revision"].get<std::uint64_t>(); }

    // Mode 0 holds a full preset "p", a full preset "q" and a legacy preset "old".
    void seed_bank() {
        const std::string text = bank_text({preset("p", "Race", valid_block(69)), preset("q", "Calm", valid_block(991)),
                                            preset("old", "Legacy", valid_block(69), false)});
        // A null expectation fits only a mode without a bank, so this works once per test and only
        // before mode 0 has been given one.
        ASSERT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", nullptr}, {"raw", text}}), "ok");
    }
    // A rule that passes as it stands if the preset exists: absolute path, enabled, and no exit
    // preset of its own.
    Json rule(const std::string& id, const std::string& preset, bool enabled = true) {
        return {{"id", id}, {"name", "Game"}, {"path", "C:\\Games\\" + id + ".exe"}, {"presetId", preset},
                {"enabled", enabled}, {"restore", true}};
    }
    // Reads the revision just before saving, so a refusal here comes from the rules. The tests for
    // outdated saves call games_save directly.
    std::string save(const Json& rules, bool enabled = true) {
        return error_of("games_save", {{"mode", 0}, {"revision", revision()}, {"enabled", enabled}, {"rules", rules}});
    }
};

}  // namespace

TEST_F(GameCommands, StateWithoutAnEngineIsTheIdleForm) {
    auto r = call("games_state");
    ASSERT_TRUE(r.ok);
    // Compared as text, so the order of the keys and the nulls for absent values are part of what
    // is checked.
    EXPECT_EQ(r.value_text(),
              R"({"status":{"paused":false,"mode":null,"message":"等待游戏启动","activeGame":null,"activePresetId":null,)"
              R"("detected":[],"generation":0,"restoredPresetId":null,"recovery":null,"suspended":false},)"
              R"("config":{"schema":1,"revision":0,"banks":[null,null,null,null],"enabled":[false,false,false,false],)"
              R"("rules":[[],[],[],[]]}})");
}

TEST_F(GameCommands, LoadFailedStateAnswersItsText) {
    const std::string text = "读取游戏关联失败，原文件保留：游戏关联文件版本不支持";
    auto failed = std::make_shared<gp::Games>(file, gp::Config{}, text);
    common::CommandTable t;
    gp::register_commands(t, failed, dialog);
    // The arguments are well formed, so the load error is what answers. It does so for reads and
    // writes alike, and no file is created.
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"games_state", Json::object()},
             {"games_bank", {{"mode", 0}, {"expected", nullptr}, {"raw", gp::kEmptyBank}}},
             {"games_save", {{"mode", 0}, {"revision", 0}, {"enabled", true}, {"rules", Json::array()}}},
             {"preset_export", {{"mode", 0}, {"id", nullptr}}}}) {
        auto r = t.find(name)->body(args, {});
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.error, text) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A bank is replaced only when `expected` equals the text stored now, so a caller with an old copy
// cannot overwrite a newer bank.
TEST_F(GameCommands, BankCompareAndSet) {
    const std::string empty = gp::kEmptyBank;
    EXPECT_EQ(error_of("games_bank", {{"mode", 4}, {"expected", nullptr}, {"raw", empty}}), "固件模式无效");
    EXPECT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", "x"}, {"raw", empty}}), gp::kBankChangedElsewhere);
    EXPECT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", nullptr}, {"raw", empty}}), "ok");
    EXPECT_EQ(bank(0), empty);
    EXPECT_EQ(revision(), 1u);
    // null matches only a mode without a bank.
    EXPECT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", nullptr}, {"raw", empty}}), gp::kBankChangedElsewhere);
    // The bank is checked before the expectation.
    EXPECT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", "wrong"}, {"raw", R"({"version":1})"}}), "预设列表无效");
    // The exact stored text succeeds, even for the same new text; a re-formatted one does not.
    EXPECT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", empty}, {"raw", empty}, {"appliedDevice", 7}}), "ok");
    // Storing the same text again still raises the revision, from 1 to 2, so rule saves that carry
    // the earlier number are then refused.
    EXPECT_EQ(revision(), 2u);
    // dump(1) yields the same JSON with other whitespace. Its refusal shows that the comparison is
    // on the text and not on the parsed value.
    EXPECT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", Json::parse(empty).dump(1)}, {"raw", empty}}),
              gp::kBankChangedElsewhere);
    // The stored text is kept byte for byte.
    const std::string spaced = "{ \"version\": 1, \"items\": [], \"x\": [1.50] }";
    EXPECT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", empty}, {"raw", spaced}, {"appliedDevice", nullptr}}), "ok");
    EXPECT_EQ(bank(0), spaced);
    auto on_disk = gp::read_games_config(test_support::slurp(file));
    ASSERT_TRUE(on_disk);
    // Spacing and the digits of 1.50 have to survive the trip through the file too, since the next
    // comparison will be made against this text.
    EXPECT_EQ(on_disk.value().banks[0], std::optional<std::string>(spaced));
}

TEST_F(GameCommands, ArgumentErrors) {
    EXPECT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", nullptr}}), "command games_bank missing required key raw");
    // 256 does not fit the argument's type and fails while it is being read. 4 fits and reaches
    // the command, which answers with its own mode error.
    EXPECT_EQ(error_of("games_bank", {{"mode", 256}, {"expected", nullptr}, {"raw", "{}"}}),
              "invalid args `mode` for command `games_bank`: invalid value: integer `256`, expected u8");
    // The first 43 characters end just after the command name's first letter, so the wording of
    // the type error is left open.
    EXPECT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", nullptr}, {"raw", "{}"}, {"appliedDevice", "x"}}).substr(0, 43),
              "invalid args `appliedDevice` for command `g");
    const std::string bad_rule = error_of("games_save", {{"mode", 0}, {"revision", 0}, {"enabled", true},
                                                         {"rules", Json::array({{{"id", "a"}}})}});
    EXPECT_EQ(bad_rule.rfind("invalid args `rules` for command `games_save`: missing field `name`", 0), 0u) << bad_rule;
    EXPECT_EQ(error_of("games_pause", Json::object()), "command games_pause missing required key paused");
    EXPECT_EQ(error_of("preset_export", {{"mode", -1}, {"id", nullptr}}).rfind("invalid args `mode`", 0), 0u);
}

TEST_F(GameCommands, SaveLooksUpOnlyWhatChanged) {
    // No bank is stored yet, so even a well-formed rule has nothing to refer to; seed_bank comes
    // after this check for that reason.
    EXPECT_EQ(save(Json::array({rule("a", "p")})), "当前模式没有预设");
    seed_bank();
    EXPECT_EQ(error_of("games_save", {{"mode", 4}, {"revision", revision()}, {"enabled", true}, {"rules", Json::array()}}),
              gp::kRulesOutdated);
    // A revision that is too high is refused like an old one: the number has to match exactly.
    EXPECT_EQ(error_of("games_save", {{"mode", 0}, {"revision", revision() + 1}, {"enabled", true}, {"rules", Json::array()}}),
              gp::kRulesOutdated);
    EXPECT_EQ(save(Json::array({rule("a", "missing")})), "关联预设已删除，请重新选择");
    EXPECT_EQ(save(Json::array({rule("a", "old")})), "此预设缺少完整参数，请先应用后覆盖保存");
    Json exit_legacy = rule("a", "p");
    exit_legacy["restorePresetId"] = "old";
    // The exit preset is looked up like the main one, and its error gets a prefix that tells the
    // two apart.
    EXPECT_EQ(save(Json::array({exit_legacy})), "退出预设不可用：此预设缺少完整参数，请先应用后覆盖保存");
    Json with_exit = rule("a", "p");
    with_exit["restorePresetId"] = "q";
    // An extra key in a rule does not refuse the save, but it is dropped: the saved rule no longer
    // contains it.
    with_exit["soundField"] = {{"any", 1}};
    ASSERT_EQ(save(Json::array({with_exit})), "ok");
    const Json saved = state()["config"];
    EXPECT_EQ(saved["enabled"][0], true);
    EXPECT_EQ(saved["rules"][0][0]["restorePresetId"], "q");
    EXPECT_FALSE(saved["rules"][0][0].contains("soundField"));

    // Delete preset "p" from the bank: the unchanged rule still saves, disabling it too;
    // enabling it again looks "p" up and fails.
    const std::string without_p =
        bank_text({preset("q", "Calm", valid_block(991)), preset("old", "Legacy", valid_block(69), false)});
    ASSERT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", bank(0)}, {"raw", without_p}}), "ok");
    EXPECT_EQ(save(Json::array({with_exit})), "ok");
    Json disabled = with_exit;
    disabled["enabled"] = false;
    EXPECT_EQ(save(Json::array({disabled})), "ok");
    // The stored rule is now the disabled one, so enabling it counts as a change and "p" is looked
    // up again, unlike the save two steps earlier, when the same rule was stored unchanged.
    EXPECT_EQ(save(Json::array({with_exit})), "关联预设已删除，请重新选择");
    // The store's own checks still apply.
    Json relative = disabled;
    // The rule stays disabled, so the missing "p" is not looked up and the path is what refuses
    // it.
    relative["path"] = "game.exe";
    EXPECT_EQ(save(Json::array({relative})), gp::kRuleInvalid);
}

TEST_F(GameCommands, PauseWithoutAnEngine) {
    ASSERT_TRUE(call("games_pause", {{"paused", true}}).ok);
    Json s = state()["status"];
    EXPECT_EQ(s["paused"], true);
    EXPECT_EQ(s["message"], "自动切换已暂停，保留当前参数");
    ASSERT_TRUE(call("games_pause", {{"paused", false}}).ok);
    s = state()["status"];
    EXPECT_EQ(s["paused"], false);
    EXPECT_EQ(s["message"], "已恢复自动识别");
    {
        // The inner scope gives the mutex back before the command runs on this same thread.
        std::lock_guard lock(games->mutex());
        games->engine().step_in_progress = true;
    }
    ASSERT_TRUE(call("games_pause", {{"paused", true}}).ok);
    std::lock_guard lock(games->mutex());
    EXPECT_FALSE(games->engine().paused);  // the step's end applies it
    // During a step the command succeeds but only records the wish: paused stays false and
    // pause_request holds Pause.
    EXPECT_EQ(games->engine().pause_request, gp::EngineStatus::PauseRequest::Pause);
}

TEST_F(GameCommands, ExportFileBytesAndDialog) {
    EXPECT_EQ(error_of("preset_export", {{"mode", 4}, {"id", nullptr}}), "预设模式无效");
    // A mode without a bank and a mode with an empty one get different messages; an id that is not
    // in the bank gets the same one as the empty bank.
    EXPECT_EQ(error_of("preset_export", {{"mode", 2}, {"id", nullptr}}), "此模式没有预设");
    ASSERT_EQ(error_of("games_bank", {{"mode", 2}, {"expected", nullptr}, {"raw", gp::kEmptyBank}}), "ok");
    EXPECT_EQ(error_of("preset_export", {{"mode", 2}, {"id", nullptr}}), "没有可导出的预设");

    // Keys are out of order on purpose to the comparison below: the export sorts them. The unknown
    // "zz" is kept with its item.
    const std::string stored =
        R"({"items":[{"name":"A","id":"x","data":{"trigger":false,"mapping":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20],)"
        R"("gains":[1,2,3,4],"deadzone":[0,5,95,5,95]},"zz":1.5},{"id":"y","name":"B","data":{"gains":[0,0,0,0],)"
        R"("mapping":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"deadzone":[0,0,55,0,55],"trigger":true}}],"version":1,"lastApplied":"y"})";
    ASSERT_EQ(error_of("games_bank", {{"mode", 2}, {"expected", gp::kEmptyBank}, {"raw", stored}}), "ok");
    EXPECT_EQ(error_of("preset_export", {{"mode", 2}, {"id", "nope"}}), "没有可导出的预设");

    const auto target = tmp / "out.json";
    test_support::spit(target, std::string(5000, 'z'));  // truncated, not appended to
    dialog->answer(common::FileDialogAnswer::chosen(target));
    auto r = call("preset_export", {{"mode", 2}, {"id", "x"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, target.string());
    // Only item "x" is written, wrapped with the format, mode, mode name and version. lastApplied
    // belongs to the bank and does not appear.
    EXPECT_EQ(test_support::slurp(target),
              R"({"format":"tovren-presets","items":[{"data":{"deadzone":[0,5,95,5,95],"gains":[1,2,3,4],)"
              R"("mapping":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20],"trigger":false},"id":"x","name":"A","zz":1.5}],)"
              R"("mode":2,"modeName":"DSE","version":1})");
    const auto asked = dialog->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "导出预设文件");
    // The suggested file name uses a longer name for mode 2 than the modeName inside the file, so
    // the two are separate tables.
    EXPECT_EQ(asked[0].default_name, "Tovren-DS5-Edge-presets.json");
    ASSERT_EQ(asked[0].filters.size(), 1u);
    EXPECT_EQ(asked[0].filters[0].label, "预设文件 (*.json)");
    EXPECT_EQ(asked[0].filters[0].pattern, "*.json");
    EXPECT_EQ(asked[0].default_extension, "json");

    // No new answer is given to the dialog, so it hands out the same path again and the file is
    // replaced. A null id exports both items.
    auto all = call("preset_export", {{"mode", 2}, {"id", nullptr}});
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(Json::parse(test_support::slurp(target))["items"].size(), 2u);

    // Cancelling is a success with a null value and not an error, unlike a dialog that fails,
    // whose text is passed on.
    dialog->answer(common::FileDialogAnswer::cancelled());
    auto cancelled = call("preset_export", {{"mode", 2}, {"id", nullptr}});
    ASSERT_TRUE(cancelled.ok);
    EXPECT_TRUE(cancelled.value.is_null());
    dialog->answer(common::FileDialogAnswer::failed("保存文件选择失败：12"));
    EXPECT_EQ(error_of("preset_export", {{"mode", 2}, {"id", nullptr}}), "保存文件选择失败：12");
    // The folder does not exist, so opening the file fails and the system's message becomes the
    // reply.
    dialog->answer(common::FileDialogAnswer::chosen(tmp / "missing-dir" / "a.json"));
    EXPECT_EQ(error_of("preset_export", {{"mode", 2}, {"id", nullptr}}), "No such file or directory");

    for (std::size_t m = 0; m < 4; ++m) {
        EXPECT_EQ(gp::export_default_name(m), std::string("Tovren-") + gp::kExportModeNames[m] + "-presets.json");
    }
    EXPECT_EQ(gp::export_default_name(3), "Tovren-Tovren-presets.json");
}

TEST_F(GameCommands, ExportOfAFullBankStaysUnderTheCap) {
    Json items = Json::array();
    for (int i = 0; i < 100; ++i) {
        Block b = valid_block(998);
        for (int m = 0; m < 4; ++m) {
            // 96 bytes fill the whole name area, offsets 4 to 99, in all four macros. 'a' is 97
            // and takes two digits in the JSON list, where a zero takes one, so the text grows.
            b[macro_at(m, 3)] = 96;
            for (int k = 0; k < 96; ++k) b[macro_at(m, 4 + k)] = 'a';
        }
        items.push_back(preset("id-" + std::to_string(i), "Preset " + std::to_string(i), b));
    }
    const std::string text = bank_text(items);
    // Asserted first, because an oversized bank would be refused on storing and the export would
    // never be measured. The build is then called directly, without the dialog.
    ASSERT_LT(text.size(), gp::kBankMaxBytes);
    ASSERT_EQ(error_of("games_bank", {{"mode", 1}, {"expected", nullptr}, {"raw", text}}), "ok");
    auto built = gp::build_preset_export(*games, 1, std::nullopt);
    ASSERT_TRUE(built) << built.error();
    EXPECT_LE(built.value().size(), gp::kExportMaxBytes);
}

TEST_F(GameCommands, ExportOverTheCapIsRefused) {
    // Numbers written short in the bank come out long in the export: 1E9 becomes 1000000000.0.
    std::string pad;
    // Each entry takes 4 bytes with its comma in the bank, about 500,000 in all, but 13 in the
    // export, about 1,625,000, which is over 1 MiB (1,048,576).
    for (int i = 0; i < 125000; ++i) pad += i ? ",1E9" : "1E9";
    json item = preset("x", "A", valid_block(69));
    std::string text = bank_text(json::array({item}));
    // Inserted into the finished text, because going through a json value would already write the
    // numbers in their long form.
    text.insert(text.find("\"id\""), "\"pad\":[" + pad + "],");
    ASSERT_LE(text.size(), gp::kBankMaxBytes);
    ASSERT_EQ(error_of("games_bank", {{"mode", 0}, {"expected", nullptr}, {"raw", text}}), "ok");
    dialog->answer(common::FileDialogAnswer::chosen(tmp / "big.json"));
    EXPECT_EQ(error_of("preset_export", {{"mode", 0}, {"id", nullptr}}), "导出文件超过 1 MiB");
    EXPECT_TRUE(dialog->asked().empty());  // refused before the dialog
    EXPECT_FALSE(std::filesystem::exists(tmp / "big.json"));
}
