/*
 * Checks that a list of arguments leads to one run mode plus its value, and that the small option
 * readers agree on what counts as a match. Modes have a fixed rank, so the position of an argument
 * matters only between repeats of the same option, where the first wins. Flags must match exactly,
 * and prefix options need their equals sign, after which the rest is taken byte for byte. A
 * required value that is missing is reported by a thrown ModeStop.
 */
#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/entry.h"

namespace {

using app::CommandLine;
using app::Mode;

// Puts a program path in front, as in a real argument list, so the cases list only what follows
// it.
CommandLine line(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/tovren-console");
    return CommandLine(std::move(args));
}

// value is the text after the equals sign; it stays empty for modes chosen by a plain flag.
struct ModeCase {
    const char* name;
    std::vector<std::string> args;
    Mode mode;
    std::string value;
};

TEST(ModeSelection, TableOfCommandLines) {
    // Bytes that are not valid UTF-8. They must neither stop the scan nor hide the valid flag that
    // comes after them.
    const std::string bad_utf8 = std::string("--probe-output=\xff\xfe/x");
    // Many rows give the lower-ranked mode first to show that rank decides: with apply, recover
    // and inspect all present, inspect wins with "c" although it comes last. A near miss such as a
    // flag with an extra letter is skipped, and the search goes on to the next mode.
    const std::vector<ModeCase> cases = {
        {"nothing", {}, Mode::Windowed, ""},
        {"background alone", {"--background"}, Mode::Windowed, ""},
        {"smoke test alone", {"--smoke-test", "--smoke-output=x"}, Mode::Windowed, ""},
        {"order wins over position", {"--probe-native", "--probe-diagnostics"}, Mode::ProbeDiagnostics, ""},
        {"update mode beats earlier probe", {"--probe-gamescope", "--apply-signed-update=/j/job.json"},
         Mode::ApplyUpdate, "/j/job.json"},
        {"inspect first of the update modes", {"--apply-signed-update=a", "--recover-signed-update=b",
                                               "--inspect-signed-update=c"},
         Mode::InspectUpdate, "c"},
        {"recover before apply", {"--apply-signed-update=a", "--recover-signed-update=b"}, Mode::RecoverUpdate, "b"},
        {"first value wins", {"--inspect-signed-update=one", "--inspect-signed-update=two"}, Mode::InspectUpdate,
         "one"},
        {"empty value is a value", {"--inspect-signed-update="}, Mode::InspectUpdate, ""},
        {"prefix needs its =", {"--inspect-signed-update"}, Mode::Windowed, ""},
        {"prefix is case-sensitive", {"--Inspect-signed-update=x"}, Mode::Windowed, ""},
        {"value may hold =", {"--probe-signed-package=a=b"}, Mode::ProbeSignedPackage, "a=b"},
        {"apply without digest stays apply", {"--apply-signed-update=/j/job.json", "--probe-native"},
         Mode::ApplyUpdate, "/j/job.json"},
        {"flag with a letter after is no flag", {"--probe-gamescopeX"}, Mode::Windowed, ""},
        {"flag with =value is no flag", {"--probe-gamescope=1"}, Mode::Windowed, ""},
        {"flag with letter falls to the next mode", {"--probe-gamescopeX", "--probe-native"}, Mode::ProbeNative, ""},
        {"gamescope", {"--probe-gamescope"}, Mode::ProbeGamescope, ""},
        {"controller input", {"--probe-controller-input"}, Mode::ProbeControllerInput, ""},
        {"notification", {"--probe-notification"}, Mode::ProbeNotification, ""},
        {"battery notification", {"--probe-battery-notification"}, Mode::ProbeBatteryNotification, ""},
        {"both notifications: battery", {"--probe-notification", "--probe-battery-notification"},
         Mode::ProbeBatteryNotification, ""},
        {"notification before game audio", {"--probe-game-audio", "--probe-notification"}, Mode::ProbeNotification,
         ""},
        {"game audio before web sync", {"--probe-web-sync", "--probe-game-audio"}, Mode::ProbeGameAudio, ""},
        {"web sync before native", {"--probe-native", "--probe-web-sync"}, Mode::ProbeWebSync, ""},
        {"non-UTF-8 arguments still compared", {bad_utf8, "\xc3(", "--probe-native"}, Mode::ProbeNative, ""},
        {"non-UTF-8 value kept as bytes", {"--probe-signed-package=\xff\x80"}, Mode::ProbeSignedPackage,
         "\xff\x80"},
        {"program path is not a flag either way", {}, Mode::Windowed, ""},
    };
    for (const ModeCase& c : cases) {
        app::ModeChoice choice = app::select_mode(line(c.args));
        EXPECT_EQ(choice.mode, c.mode) << c.name;
        EXPECT_EQ(choice.value, c.value) << c.name;
    }
}

TEST(CommandLineHelpers, FlagsAndPrefixOptions) {
    // The first --probe-output wins although its value is empty, so the later "second" is ignored.
    // The last two arguments each have one letter too many and must not count as flags.
    auto l = line({"--probe-output=", "--probe-output=second", "--offline", "--smoke-testX", "--backgroundd"});
    ASSERT_TRUE(app::probe_output_text(l).has_value());
    EXPECT_EQ(*app::probe_output_text(l), "");  // empty, not missing
    EXPECT_EQ(*app::probe_output_path(l), std::filesystem::path(""));
    EXPECT_TRUE(app::has_offline_flag(l));
    EXPECT_FALSE(app::is_smoke_test(l));
    EXPECT_FALSE(app::has_background_flag(l));
    // Without the equals sign the option is missing, unlike the empty value above.
    EXPECT_FALSE(app::probe_output_text(line({"--probe-output"})).has_value());
    EXPECT_TRUE(app::is_smoke_test(line({"x", "--smoke-test"})));
}

TEST(CommandLineHelpers, CommandLineValueStopsWhenMissing) {
    auto l = line({"--sync-cache=/c"});
    EXPECT_EQ(app::command_line_value(l, app::kSyncCachePrefix), "/c");
    // Only the output option is absent, yet the message names both. FAIL ends the test if nothing
    // is thrown.
    try {
        app::command_line_value(l, app::kSyncOutputPrefix);
        FAIL() << "expected a stop";
    } catch (const app::ModeStop& stop) {
        EXPECT_EQ(stop.message, "Specify --sync-cache and --sync-output");
    }
}

}  // namespace
