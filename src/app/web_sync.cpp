#include "app/web_sync.h"

namespace web_sync {

Sync::Sync() : status_{"", false, kDisabledMessage} {}

Status Sync::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

nlohmann::ordered_json status_json(const Sync& sync) {
    const Status s = sync.status();
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["revision"] = s.revision;
    j["checking"] = s.checking;
    j["message"] = s.message;
    return j;
}

nlohmann::ordered_json probe_web_sync(const std::string& /*cache_dir*/, bool /*offline*/) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["before"] = nullptr;
    record["cacheLoaded"] = false;
    record["disabled"] = true;
    record["files"] = 0;
    record["networkAccess"] = false;
    record["result"] = {{"Err", kProbeRefusal}};
    record["revision"] = nullptr;
    return record;
}

void register_commands(common::CommandTable& table, std::shared_ptr<Sync> sync) {
    table.add("web_sync_status", common::CommandKind::Sync,
              [sync](const common::Json&, const common::CallContext&) {
                  return common::Reply::of_record(status_json(*sync));
              });
    // Starts nothing, reads nothing, changes nothing.
    table.add("web_sync_check", common::CommandKind::Sync,
              [](const common::Json&, const common::CallContext&) { return common::Reply::null(); });
}

}  // namespace web_sync
