#include "app/dialogs/save_target.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The save chooser only asks about the name as typed: a name that gets its extension afterwards
// must be asked about when the extended file exists, and only then.
TEST(SaveTarget, ExtensionAddedBeforeTheReplaceQuestion) {
    const std::set<std::string> existing{"/d/Tovren-DS5-presets.json", "/d/log.json", "/d/plain"};
    const auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
    struct Case {
        const char* typed;
        const char* extension;
        const char* path;
        bool ask;
    } cases[] = {
        {"/d/Tovren-DS5-presets", "json", "/d/Tovren-DS5-presets.json", true},
        {"/d/Tovren-DS5-presets.", "json", "/d/Tovren-DS5-presets.json", true},
        {"/d/new", "json", "/d/new.json", false},
        // Typed with an extension: the chooser has asked already, nothing is added.
        {"/d/Tovren-DS5-presets.json", "json", "/d/Tovren-DS5-presets.json", false},
        {"/d/log.txt", "json", "/d/log.txt", false},
        // No default extension: the name as typed.
        {"/d/plain", "", "/d/plain", false},
        {"/d/", "json", "/d/", false},
        {"/d.x/log", "json", "/d.x/log.json", false},
    };
    for (const Case& c : cases) {
        const app::SaveTarget target = app::save_target(c.typed, c.extension, exists);
        EXPECT_EQ(target.path, c.path) << c.typed;
        EXPECT_EQ(target.ask_replace, c.ask) << c.typed;
    }
}

}  // namespace
