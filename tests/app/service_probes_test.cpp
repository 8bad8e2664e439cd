/*
 * Runs the signed-package, gamescope and controller-input probe modes against fake services and
 * checks the JSON file and exit status each one produces. The fakes are steered through their
 * public fields, which a test sets before a run and may change between runs to get a different
 * outcome at the same path. A bad result from a service is still written as a report, whereas a
 * report that cannot be written ends the mode with app::ModeStop. The last two tests cause such
 * write failures with a folder, a FIFO, a missing parent folder and an injected I/O error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>

#include "app/command_line.h"
#include "app/service_probes.h"
#include "common/files.h"
#include "common/files_faults.h"
#include "support/fake_clock.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A missing or empty file throws in parse, so a report that was never written fails the test
// rather than reading as null.
nlohmann::json read_json(const fs::path& p) {
    std::ifstream in(p);
    return nlohmann::json::parse(in);
}

// Only probe_signed_package matters to these tests; the other overrides are the least that makes
// the class concrete. The text of the exception thrown under fail is what the report must show as
// "Err".
struct PackageService : signed_updates::Offline {
    bool fail = false;
    void check_update_path(const fs::path&) override {}
    void create_private_update_dir(const fs::path&) override {}
    std::vector<std::uint8_t> read_update_file(const fs::path&, std::uint64_t) override { return {}; }
    void write_new_update_file(const fs::path&, std::string_view) override {}
    void write_update_file_atomic(const fs::path&, std::string_view) override {}
    fs::path join_owned_path(const fs::path& d, const fs::path& n) override { return d / n; }
    std::string check_source_url(std::string_view t) override { return std::string(t); }
    nlohmann::json probe_signed_package(const fs::path& dir) override {
        if (fail) throw std::runtime_error("签名无效");
        return {{"dir", dir.string()}};
    }
};

// The two lists hold different ids, so the test can tell that each ends up under its own key of
// the report.
struct Inputs : controller_hotkey::ControllerInputs {
    std::vector<std::string> hid_interfaces() const override { return {"hid:1"}; }
    std::vector<std::string> system_gamepads() const override { return {"pad:0"}; }
    std::string enumeration_error() const override { return ""; }
};

struct InputProbe : controller_hotkey::InputProbe {
    nlohmann::json gamescope = {{"ok", false}, {"error", "Linux only"}};
    int empty_reads = 0;  // reads before the first snapshot; -1: never any
    int reads = 0;
    bool released = false;
    nlohmann::json probe_gamescope() override { return gamescope; }
    std::shared_ptr<void> init_runtime() override {
        // A shared_ptr runs its deleter even when the stored pointer is null, so released turns
        // true when the last owner lets go. The deleter captures this, so the fake has to outlive
        // the returned pointer.
        return std::shared_ptr<void>(nullptr, [this](void*) { released = true; });
    }
    std::unique_ptr<controller_hotkey::ControllerInputs> enumerate_controllers() override {
        return std::make_unique<Inputs>();
    }
    std::vector<controller_hotkey::ControllerSnapshot> read_controller_snapshots(
        controller_hotkey::ControllerInputs&) override {
        // Counted before the comparison: with empty_reads at 2, reads 1 and 2 return nothing and
        // read 3 returns the pad.
        ++reads;
        if (empty_reads < 0 || reads <= empty_reads) return {};
        // The NaN axis is there because JSON has no such number; the report must show null in its
        // place and keep the other three values.
        controller_hotkey::ControllerSnapshot pad{"pad:0", {}, {0.5, -1.0, 0.0, std::nan("")}, 4};
        pad.buttons[0] = true;
        return {pad};
    }
};

TEST(ServiceProbes, SignedPackageReportAndStatus) {
    test_support::TempDir dir;
    PackageService service;
    EXPECT_EQ(app::run_signed_package_probe("/pkg", dir / "r.json", service), 0);
    EXPECT_EQ(read_json(dir / "r.json"), (nlohmann::json{{"ok", true}, {"result", {{"Ok", {{"dir", "/pkg"}}}}}}));
    // The second run uses the same path, so it also shows that an existing report is replaced.
    service.fail = true;
    EXPECT_EQ(app::run_signed_package_probe("/pkg", dir / "r.json", service), 1);
    EXPECT_EQ(read_json(dir / "r.json"), (nlohmann::json{{"ok", false}, {"result", {{"Err", "签名无效"}}}}));
}

TEST(ServiceProbes, GamescopeStatusFollowsOkBeingTrue) {
    test_support::TempDir dir;
    InputProbe probe;
    const std::vector<std::pair<nlohmann::json, int>> cases = {
        {{{"ok", false}, {"error", "Linux only"}}, 1},
        {{{"ok", true}}, 0},
        {{{"ok", "true"}}, 1},
        {nlohmann::json::array(), 1},
    };
    // Only the boolean true gives status 0: the string "true" and a report that is not an object
    // both give 1. The report itself is written unchanged in each case.
    for (const auto& [report, status] : cases) {
        probe.gamescope = report;
        EXPECT_EQ(app::run_gamescope_probe(dir / "g.json", probe), status) << report.dump();
        EXPECT_EQ(read_json(dir / "g.json"), report);
    }
}

TEST(ServiceProbes, ControllerInputStopsAtTheFirstSnapshot) {
    test_support::TempDir dir;
    test_support::FakeClock clock;
    InputProbe probe;
    probe.empty_reads = 2;
    EXPECT_EQ(app::run_controller_input_probe(dir / "c.json", probe, clock), 0);
    EXPECT_EQ(probe.reads, 3);
    // Three reads need two pauses, so the probe sleeps only between reads and not after the one
    // that succeeds.
    EXPECT_EQ(clock.slept_ms(), 2 * app::kControllerReadPause.count());
    EXPECT_TRUE(probe.released);
    auto report = read_json(dir / "c.json");
    EXPECT_EQ(report["supported"], true);
    EXPECT_EQ(report["winrt"], false);
    EXPECT_EQ(report["error"], nullptr);
    EXPECT_EQ(report["hidInterfaces"], nlohmann::json({"hid:1"}));
    EXPECT_EQ(report["xboxInterfaces"], nlohmann::json({"pad:0"}));
    nlohmann::json buttons(std::vector<bool>(controller_hotkey::kButtonCount, false));
    buttons[0] = true;
    EXPECT_EQ(report["pads"], nlohmann::json::array({{{"id", "pad:0"},
                                                      {"buttons", buttons},
                                                      {"axes", {0.5, -1.0, 0.0, nullptr}},
                                                      {"sampleAgeMs", 4}}}));
    // Keys in byte order, the age an integer and a value that is not finite null.
    const std::string text = test_support::slurp(dir / "c.json");
    EXPECT_NE(text.find("\"axes\": [\n        0.5,"), std::string::npos) << text;
    EXPECT_LT(text.find("\"axes\""), text.find("\"buttons\""));
    // Comparing json values treats 4 and 4.0 as equal, so only the written text can show that the
    // age is an integer.
    EXPECT_NE(text.find("\"sampleAgeMs\": 4\n"), std::string::npos) << text;

    InputProbe idle;
    idle.empty_reads = -1;
    EXPECT_EQ(app::run_controller_input_probe(dir / "c.json", idle, clock), 0);
    // When no snapshot comes, the probe stops after its fixed number of tries. That still counts
    // as success, with pads as an empty array instead of null.
    EXPECT_EQ(idle.reads, app::kControllerReadTries);
    EXPECT_EQ(read_json(dir / "c.json")["pads"], nlohmann::json::array());
}

TEST(ServiceProbes, AReportThatCannotBeWrittenStopsTheMode) {
    test_support::TempDir dir;
    fs::create_directory(dir / "taken");
    InputProbe probe;
    EXPECT_THROW(app::run_gamescope_probe(dir / "taken", probe), app::ModeStop);
    // A FIFO in the report's place is refused, never opened: an open for writing would wait for
    // a reader for ever (here the test holds one, so a faulty writer would fill it instead).
    test_support::HeldFifo fifo(dir / "fifo.json");
    ASSERT_TRUE(fifo.ready());
    try {
        app::run_gamescope_probe(dir / "fifo.json", probe);
        ADD_FAILURE() << "a FIFO target was written";
    } catch (const app::ModeStop& e) {
        EXPECT_EQ(e.message, "Cannot write the probe report " + (dir / "fifo.json").string() +
                              ": " + common::kReportTargetNotRegular);
    }
    // Still being a FIFO shows that the file was not replaced by a rename, and the empty content
    // shows that nothing was written into it.
    EXPECT_TRUE(fifo.still_fifo());
    EXPECT_EQ(fifo.received(), "");
    // This mode does not create a missing parent folder, and the failed run must not leave one
    // behind.
    EXPECT_THROW(app::run_gamescope_probe(dir / "missing" / "g.json", probe), app::ModeStop);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ServiceProbes, ReportsAreWholePrivateFilesOrNotWrittenAtAll) {
    test_support::TempDir dir;
    InputProbe probe;
    const fs::path report = dir / "g.json";
    // The fake's default report has ok set to false, hence status 1, yet the file is written in
    // full.
    EXPECT_EQ(app::run_gamescope_probe(report, probe), 1);
    EXPECT_EQ(test_support::mode_of(report), 0600u);
    const std::string first = test_support::slurp(report);
    EXPECT_EQ(nlohmann::json::parse(first), probe.gamescope);

    // A write that fails part way keeps the previous report and leaves nothing beside it.
    probe.gamescope = {{"ok", true}, {"note", std::string(100000, 'x')}};
    {
        common::ScopedFileFault hook(
            [](common::FileStep step, const fs::path&) { return step == common::FileStep::Write ? EIO : 0; });
        // The hook fails each Write step while it is in scope. The new report is over 100000
        // characters long, so even a partial overwrite of the short first one would show in the
        // comparison below.
        EXPECT_THROW(app::run_gamescope_probe(report, probe), app::ModeStop);
    }
    EXPECT_EQ(test_support::slurp(report), first);
    // Compares the full set of names, so a leftover temporary file would appear as a second entry.
    EXPECT_EQ(test_support::names_in(dir.path()), std::set<std::string>{"g.json"});
}

}  // namespace
