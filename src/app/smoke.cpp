/*
 * Carries out the native half of the self-test and registers the two commands that the pages use
 * for it. ui_smoke passes the page's details to the start callback; start_smoke_test then runs the
 * checks on a detached thread, which reaches the window by posting questions to the event loop and
 * the receiver through the backend lock. The checks compare the receiver's identity before and
 * after the window is dropped, and the result becomes both the report and the exit status.
 */
#include "app/smoke.h"

#include <cstdio>
#include <future>
#include <system_error>
#include <thread>

#include "app/host/main_loop.h"
#include "app/host/page_host.h"
#include "app/lifecycle.h"
#include "common/files.h"
#include "common/json_write.h"
#include "common/runtime.h"
#include "hid/backend.h"
#include "hid/identity.h"

namespace app {
namespace {

using Ordered = nlohmann::ordered_json;

std::optional<hid::DeviceInfo> current_record(hid::SharedBackend& shared) {
    auto lock = shared.lock_backend();
    if (!lock) return std::nullopt;  // a poisoned lock counts as no receiver
    return lock.value()->identity();
}

// Reads report 1 of `device_id` while the backend stays locked, so nothing else talks to the
// receiver between the snapshot and the read.
std::optional<hid::Report> read_identity_locked(hid::SharedBackend& shared, std::uint64_t device_id) {
    auto lock = shared.lock_backend();
    if (!lock) return std::nullopt;
    auto request = lock.value()->make_read_request(device_id, hid::report_id::kIdentity);
    if (!request) return std::nullopt;
    auto reply = hid::transact_read(request.value());
    if (!reply) return std::nullopt;
    return reply.value();
}

// Runs `ask` on the event loop and waits a bounded time for its answer.
bool ask_main_loop(std::function<bool()> ask) {
    // Shared with the posted closure, so an answer that comes after the wait has run out still has
    // a live promise to set.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    post_to_main_loop([answer, ask = std::move(ask)] { answer->set_value(ask()); });
    if (future.wait_for(kSmokeWindowWait) != std::future_status::ready) return false;
    return future.get();
}

}  // namespace

std::filesystem::path smoke_output_path(const CommandLine& line) {
    if (auto value = line.value(kSmokeOutputPrefix)) return std::filesystem::path(*value);
    return std::filesystem::path(kDefaultSmokeOutput);
}

std::optional<std::string> serial_probe_mode(const CommandLine& line) {
    if (!is_smoke_test(line)) return std::nullopt;
    return line.value(kSerialProbePrefix);
}

SmokeWindow page_host_smoke_window(PageHost& host) {
    SmokeWindow w;
    w.exists = [&host] { return ask_main_loop([&host] { return host.main_window_exists(); }); };
    w.focused = [&host] {
        // Both questions are asked in one turn of the loop, so the window is not looked up in one
        // turn and queried in another.
        return ask_main_loop([&host] { return host.main_window_exists() && host.main_window_focused(); });
    };
    w.destroy = [&host] {
        (void)ask_main_loop([&host] {
            if (host.main_window_exists()) host.destroy_main_window();
            // The value only fulfils the promise, which lets the caller wait until the window has
            // been dealt with.
            return true;
        });
    };
    return w;
}

SmokeOutcome run_smoke_checks(const SmokeRun& run) {
    const auto before = current_record(*run.backend);
    bool focused = false;
    if (run.window.exists()) {
        focused = run.window.focused();
        run.window.destroy();  // the window's own check: it may be gone by now
    }
    run.clock->sleep_for(kSmokeSettle);
    const auto after = current_record(*run.backend);
    // Stays empty when no receiver is present after the wait or when the read fails; either way
    // the verdict is a failure.
    std::optional<hid::Report> info;
    if (after) info = read_identity_locked(*run.backend, after->id);

    SmokeOutcome out;
    // Being connected at both ends is not enough: the id must match and the receiver must still
    // answer. Id 7 before and after with a reply passes; 7 and then 8 fails, as does 7 twice
    // without a reply.
    out.retained = before && after && before->id == after->id && info;
    // Remains JSON null without a reply; otherwise it becomes an array with one number for each
    // report byte.
    Ordered native_info = nullptr;
    if (info) {
        native_info = Ordered::array();
        for (auto b : *info) native_info.push_back(b);
    }
    Ordered& r = out.report;
    r = Ordered::object();
    r["ui"] = run.details;
    r["before"] = hid::device_info_json(before);
    r["after"] = hid::device_info_json(after);
    r["windowDestroyed"] = !run.window.exists();
    r["connectionRetained"] = out.retained;
    r["nativeInfo"] = std::move(native_info);
    r["windowFocused"] = focused;
    r["gameMode"] = false;
    return out;
}

int smoke_test_thread(const SmokeRun& run) {
    const auto outcome = run_smoke_checks(run);
    (void)common::write_report_file(run.output, common::json::write_pretty(outcome.report));
    // The verdict rests on the connection alone; windowFocused and windowDestroyed are recorded
    // but do not change it. The exit is requested after the write, so the report is finished
    // before the program starts to end.
    const int status = outcome.retained ? kSmokePassed : kSmokeFailed;
    if (run.request_exit) run.request_exit(status);
    return status;
}

void start_smoke_test(SmokeRun run) {
    try {
        // The run is moved into the thread, which therefore owns its callbacks and backend
        // reference. The clock is a plain pointer and must outlive the thread.
        std::thread([run = std::move(run)] { smoke_test_thread(run); }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "smoke test thread: %s\n", e.what());
        end_process_now(common::kAbnormalExitStatus);
    }
}

void register_smoke_commands(common::CommandTable& table, SmokeCommandDeps deps) {
    using common::CommandKind;
    // Both handlers share one copy of the dependencies, which lives as long as either handler
    // does.
    auto shared = std::make_shared<SmokeCommandDeps>(std::move(deps));
    table.add("serial_probe_mode", CommandKind::Sync, [shared](const common::Json&, const common::CallContext&) {
        auto value = serial_probe_mode(shared->line());
        return value ? common::Reply::of(*value) : common::Reply::null();
    });
    table.add("ui_smoke", CommandKind::Sync, [shared](const common::Json& args, const common::CallContext&) {
        const auto& details = common::Args("ui_smoke", args).raw("details");
        // Outside test mode the details are read but nothing starts, and the reply is null in both
        // cases.
        if (is_smoke_test(shared->line())) shared->start(details);
        return common::Reply::null();
    });
}

}  // namespace app
