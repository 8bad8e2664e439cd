#pragma once
// web_sync::Sync: what is left of the old unsigned page updates. The feature is switched off for
// good; its status, check command and probe record keep the old interface answering plainly.
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/commands.h"

namespace web_sync {

inline constexpr char kDisabledMessage[] = "网页界面随签名控制台更新，已停用旧版未签名网页同步";
inline constexpr char kProbeRefusal[] = "Unsigned web sync permanently disabled";

struct Status {
    std::string revision;
    bool checking = false;
    std::string message;
};

// One per process; nothing changes its values after it is made.
class Sync {
public:
    Sync();
    Status status() const;

private:
    mutable std::mutex mutex_;
    Status status_;
};

// {"revision":…,"checking":…,"message":…} in that order.
nlohmann::ordered_json status_json(const Sync& sync);

// The probe's record. Neither argument changes it: no file is read and no network is used.
nlohmann::ordered_json probe_web_sync(const std::string& cache_dir, bool offline);

// Registers web_sync_status and web_sync_check, both synchronous.
void register_commands(common::CommandTable& table, std::shared_ptr<Sync> sync);

}  // namespace web_sync
