/*
 * Puts the page commands on top of Service: a handler reads its arguments through Args, calls one
 * service method and turns the returned Expected into a reply. Status and cancel run as Sync
 * because they only touch the service's state; the others write a file or hand a job to the
 * worker, so they are Task.
 */
#include "display_switch/commands.h"

#include "common/commands.h"
#include "display_switch/display_switch.h"

namespace display_switch {

namespace {

using common::CommandKind;
using common::Json;
using common::Reply;

// These limits end only the caller's wait. A job already queued stays queued, and its late reply
// goes into a promise nobody reads any more.
constexpr common::Millis kRefreshWait{6000};
constexpr common::Millis kReadWait{5000};

Reply answer(const common::Expected<nlohmann::ordered_json>& status) {
    return status ? Reply::of_record(status.value()) : Reply::fail(status.error());
}

// The range check has to come before the cast: 271 would otherwise wrap to 15, a plausible input
// code. Zero passes here and is left to the service.
std::uint8_t input_code(const common::Args& a, std::string_view key) {
    std::uint64_t v = a.unsigned_integer(key);
    if (v > 255) a.invalid(key, "invalid value: integer `" + std::to_string(v) + "`, expected u8");
    return static_cast<std::uint8_t>(v);
}

}  // namespace

// Without a service no command is registered. Each handler captures its own shared_ptr, so the
// service lives at least as long as the handlers do.
void register_commands(common::CommandTable& table, std::shared_ptr<Service> service) {
    if (!service) return;
    table.add("display_switch_status", CommandKind::Sync,
              [service](const Json&, const common::CallContext&) { return answer(service->snapshot()); });
    table.add("display_switch_cancel_sleep", CommandKind::Sync, [service](const Json&, const common::CallContext&) {
        return answer(service->cancel_pending_sleep_command());
    });
    table.add("display_switch_save", CommandKind::Task, [service](const Json& args, const common::CallContext&) {
        common::Args a("display_switch_save", args);
        auto config = config_from_json(a.object("config"));
        // Only the record's shape is settled here; trimming and the value checks happen in
        // Service::save.
        if (!config) a.invalid("config", config.error());
        // The config generation the page last read from a status record; save refuses when it is
        // no longer the current one.
        std::uint64_t expected = a.unsigned_integer("expectedGeneration");
        return answer(service->save(std::move(config.value()), expected));
    });
    table.add("display_switch_refresh_monitors", CommandKind::Task, [service](const Json&, const common::CallContext&) {
        return answer(service->refresh_monitors(kRefreshWait));
    });
    table.add("display_switch_read_current", CommandKind::Task, [service](const Json& args, const common::CallContext&) {
        common::Args a("display_switch_read_current", args);
        // An absent monitorId is allowed: the service then reads the configured monitor.
        auto code = service->read_current(a.optional_text("monitorId"), kReadWait);
        return code ? Reply::of(Json(code.value())) : Reply::fail(code.error());
    });
    table.add("display_switch_test", CommandKind::Task, [service](const Json& args, const common::CallContext&) {
        common::Args a("display_switch_test", args);
        std::string monitor = a.text("monitorId");
        std::uint8_t qkv = input_code(a, "qkvInput");
        std::uint8_t pc = input_code(a, "pcInput");
        std::optional<std::uint64_t> restore;
        // Absent and 0 mean different things to test_switch: absent takes its default delay, 0
        // asks for no switch back.
        if (a.has("autoRestoreMs")) restore = a.unsigned_integer("autoRestoreMs");
        return answer(service->test_switch(std::move(monitor), qkv, pc, restore));
    });
}

}  // namespace display_switch
