// The page commands of the receiver journal. Both run as tasks: the journal waits for the
// receiver update lock, which a console install's admission holds only briefly.
#include <memory>
#include <stdexcept>

#include "common/commands.h"
#include "common/json_write.h"
#include "common/state_registry.h"
#include "console_update/health.h"
#include "console_update/install.h"
#include "console_update/receiver_journal.h"
#include "console_update/service.h"
#include "signed_updates/envelope.h"
#include "signed_updates/update_service.h"
#include "tovren_version.h"

namespace console_update {
namespace {

constexpr char kServiceMissing[] = "更新服务不可用";

// The update folder as the update service holds it.
common::Expected<std::filesystem::path> update_dir_of(const common::StateRegistry& state) {
    auto service = state.get<signed_updates::Service>();
    if (!service) return common::Unexpected(kServiceMissing);
    auto copy = service->snapshot();
    if (!copy) return common::Unexpected(copy.error());
    return std::move(copy->dir);
}

OtaIntent intent_arg(const common::Args& a) {
    const std::string text = common::json::write_compact(a.raw("intent"));
    auto intent = common::json::read<OtaIntent>(text, {.max_bytes = text.size()});
    if (!intent) a.invalid("intent", intent.error());
    return std::move(intent.value());
}

// The confirmed target as sent; a missing value or one of another type counts as absent.
InstallArgs install_args(const common::Json& args) {
    InstallArgs out;
    if (!args.is_object()) return out;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    out.version = text("expectedVersion");
    out.sha256 = text("expectedSha256");
    if (auto it = args.find("expectedSequence"); it != args.end() && it->is_number()) out.sequence = it->get<double>();
    return out;
}

common::Reply reply_of(const common::Status& s) {
    return s ? common::Reply::null() : common::Reply::fail(s.error());
}

}  // namespace

void register_commands(common::CommandTable& table, common::StateRegistry& state, common::EventSink& events,
                       std::string update_health, std::shared_ptr<const InstallWiring> install) {
    auto journal = std::make_shared<ReceiverJournal>(update_flags());

    table.add("signed_update_ota_intent", common::CommandKind::Task,
              [journal, &state](const common::Json& args, const common::CallContext&) {
                  const common::Args a("signed_update_ota_intent", args);
                  const std::string action = a.text("action");
                  const OtaIntent intent = intent_arg(a);
                  auto dir = update_dir_of(state);
                  if (!dir) return common::Reply::fail(dir.error());
                  return reply_of(journal->intent(*dir, action, intent));
              });

    table.add("signed_update_ota_activity", common::CommandKind::Task,
              [journal, &state](const common::Json& args, const common::CallContext&) {
                  const common::Args a("signed_update_ota_activity", args);
                  const bool working = a.boolean("working");
                  const bool uncertain = a.boolean("uncertain");
                  auto dir = update_dir_of(state);
                  if (!dir) return common::Reply::fail(dir.error());
                  return reply_of(journal->activity(*dir, working, uncertain));
              });

    if (install) {
        table.add("signed_update_install", common::CommandKind::Task,
                  [install, &state, &events](const common::Json& args, const common::CallContext&) {
                      auto target = parse_install_target(install_args(args));
                      if (!target) return common::Reply::fail(target.error());
                      auto service = state.get<signed_updates::Service>();
                      if (!service) return common::Reply::fail(kServiceMissing);
                      return reply_of(run_console_install(*service, update_flags(), *install, *target, events));
                  });
    }

    // Called once by the pages at start; without "--update-health=" it has nothing to confirm.
    table.add("signed_update_ready", common::CommandKind::Sync,
              [update_health](const common::Json&, const common::CallContext&) {
                  if (update_health.empty()) return common::Reply::null();
                  return reply_of(confirm_console_health(update_health, tovren::kConsoleVersion,
                                                         signed_updates::unix_now_secs()));
              });
}

}  // namespace console_update
