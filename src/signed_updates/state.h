#pragma once
// The update service's state, copied whole for every task and every status query.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "signed_updates/envelope_record.h"
#include "signed_updates/manifest.h"

namespace signed_updates {

// A verified release: the signed channel file and the manifest read from its payload.
struct VerifiedChannel {
    Envelope envelope;
    Manifest manifest;
};

struct ServiceState {
    std::filesystem::path dir;  // the update folder
    std::string source;         // the user's source, normalised; empty = none
    std::optional<VerifiedChannel> accepted;
    std::optional<VerifiedChannel> latest;  // found by this run's last successful check
    std::optional<std::string> warning;     // sticky repair text
    std::map<std::pair<std::string, std::uint8_t>, Artifact> ota_history;  // (device id, layout)
    std::map<std::uint32_t, std::string> accepted_digests;                  // sequence -> SHA-256 hex
    std::uint64_t task_counter = 0;
    bool task_running = false;
};

}  // namespace signed_updates
