// The switched-off web sync: its fixed status, the check that changes nothing, and the probe
// record and its output file.
#include <sstream>

#include <gtest/gtest.h>

#include "app/probes.h"
#include "app/web_sync.h"
#include "common/json_write.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace {

// Compared as text as well as by value, so key order and the lack of spaces are part of what is
// checked.
const std::string kStatusText =
    R"({"revision":"","checking":false,"message":"网页界面随签名控制台更新，已停用旧版未签名网页同步"})";

// The exact bytes of the output file, with two-space indents and no line break at the end.
const std::string kProbeText = R"({
  "before": null,
  "cacheLoaded": false,
  "disabled": true,
  "files": 0,
  "networkAccess": false,
  "result": {
    "Err": "Unsigned web sync permanently disabled"
  },
  "revision": null
})";

TEST(WebSync, StatusIsFixedAndTheCheckChangesNothing) {
    auto sync = std::make_shared<web_sync::Sync>();
    EXPECT_EQ(common::json::write_compact(web_sync::status_json(*sync)), kStatusText);

    common::CommandTable table;
    web_sync::register_commands(table, sync);
    const auto* status = table.find("web_sync_status");
    const auto* check = table.find("web_sync_check");
    // Both lookups give pointers, so the test has to stop here if a command was not registered.
    ASSERT_TRUE(status && check);
    EXPECT_EQ(status->kind, common::CommandKind::Sync);
    EXPECT_EQ(check->kind, common::CommandKind::Sync);
    const common::CallContext ctx;
    // Status is read on both sides of the check, so a change of state made by the check would show
    // as a difference.
    const auto before = status->body(common::Json::object(), ctx);
    const auto checked = check->body(common::Json::object(), ctx);
    ASSERT_TRUE(checked.ok);
    EXPECT_TRUE(checked.value.is_null());
    const auto after = status->body(common::Json::object(), ctx);
    EXPECT_EQ(before.value, after.value);
    EXPECT_EQ(after.value, common::Json::parse(kStatusText));
}

TEST(WebSync, ProbeRecordIgnoresItsArguments) {
    test_support::TempDir dir;
    const std::string existing = dir.path().string();
    // Covers an existing folder, a missing one and an empty path, with both values of the offline
    // flag. The record must be the same for all three.
    for (const auto& [cache, offline] : {std::pair{existing, false}, std::pair{existing + "/missing", true},
                                         std::pair{std::string(), false}}) {
        EXPECT_EQ(common::json::write_pretty(web_sync::probe_web_sync(cache, offline)), kProbeText) << cache;
    }
}

TEST(WebSyncProbe, WritesTheRecordOrEndsWithStatusTwo) {
    test_support::TempDir dir;
    std::ostringstream err;
    // The "nested" folder does not exist yet, so the probe has to create it.
    const auto out = dir / "nested" / "sync.json";
    EXPECT_EQ(app::run_web_sync_probe((dir / "none").string(), out.string(), true, err), 0);
    EXPECT_EQ(test_support::slurp(out), kProbeText);
    EXPECT_EQ(err.str(), "");

    // An earlier report is replaced whole.
    test_support::spit(out, "old and longer than the record itself, by quite a margin, surely" + kProbeText);
    EXPECT_EQ(app::run_web_sync_probe("", out.string(), false, err), 0);
    EXPECT_EQ(test_support::slurp(out), kProbeText);

    // A file where the output's folder should be.
    test_support::spit(dir / "blocker", "x");
    // "blocker" is a plain file, so no folder can be made there and the status is 2.
    EXPECT_EQ(app::run_web_sync_probe("", (dir / "blocker" / "sync.json").string(), false, err), 2);
    EXPECT_EQ(err.str().rfind("Web sync probe output refused: ", 0), 0u) << err.str();
    // Longer than the prefix and line break together, which proves that some reason is printed
    // between them without fixing its wording.
    EXPECT_GT(err.str().size(), std::string("Web sync probe output refused: \n").size());
    EXPECT_EQ(test_support::slurp(dir / "blocker"), "x");
}

}  // namespace
