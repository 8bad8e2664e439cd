#pragma once
// The test mode of the windowed run: the commands the pages' self-test talks to, and the native
// end of the test, which drops the main window, checks that the receiver connection outlives it,
// writes the smoke report and ends the program with the verdict.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_line.h"
#include "common/clock.h"
#include "common/commands.h"

namespace hid {
class SharedBackend;
}  // namespace hid

namespace app {

class PageHost;

inline constexpr char kDefaultSmokeOutput[] = "wvhost-smoke.json";
// How long the receiver must stay connected after the window is gone.
inline constexpr common::Millis kSmokeSettle{4000};
// Bound on one window question sent to the event loop; a loop that no longer runs answers "no".
inline constexpr common::Millis kSmokeWindowWait{5000};
inline constexpr int kSmokePassed = 0;
inline constexpr int kSmokeFailed = 1;

// The value of the first "--smoke-output=" argument, else "wvhost-smoke.json" here.
std::filesystem::path smoke_output_path(const CommandLine& line);
// In test mode the value of the first "--serial-probe=" argument; nothing otherwise.
std::optional<std::string> serial_probe_mode(const CommandLine& line);

// The main window as the test sees it. Each call may come from the test's own thread.
struct SmokeWindow {
    std::function<bool()> exists;
    std::function<bool()> focused;  // false when the question fails
    std::function<void()> destroy;  // raises no close request
};

// Runs the window calls on the event-loop thread and waits for each at most kSmokeWindowWait.
SmokeWindow page_host_smoke_window(PageHost& host);

struct SmokeRun {
    std::shared_ptr<hid::SharedBackend> backend;
    SmokeWindow window;
    nlohmann::json details;
    std::filesystem::path output;
    common::Clock* clock = nullptr;
    // Asks the program to end with this status (the exit handling runs).
    std::function<void(int status)> request_exit;
};

// The whole native end of the test on the calling thread: snapshot, drop the window, wait, check,
// write the report (a failed write is ignored), request the exit. Returns the status it asked for.
int smoke_test_thread(const SmokeRun& run);

// Steps before the write: the report in its declared key order and the verdict.
struct SmokeOutcome {
    nlohmann::ordered_json report;
    bool retained = false;
};
SmokeOutcome run_smoke_checks(const SmokeRun& run);

// Starts smoke_test_thread on a plain detached thread; a thread that cannot start ends the process.
void start_smoke_test(SmokeRun run);

struct SmokeCommandDeps {
    std::function<const CommandLine&()> line;
    // Starts the test with the page's details; called in test mode only.
    std::function<void(nlohmann::json details)> start;
};

// Registers serial_probe_mode and ui_smoke, both sync commands.
void register_smoke_commands(common::CommandTable& table, SmokeCommandDeps deps);

}  // namespace app
