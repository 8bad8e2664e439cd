#pragma once
// The update service's state, copied whole for every task and every status query.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace signed_updates {

// One artifact of a release manifest: what the service reads of it, and the record as the
// manifest carries it, which the status passes on unchanged.
struct Artifact {
    std::string kind;
    std::string version;
    nlohmann::ordered_json record;
};

// What the service reads of a verified release manifest.
struct Manifest {
    std::uint32_t sequence = 0;
    std::vector<std::string> sources;  // normalised, in manifest order
    std::vector<Artifact> artifacts;   // in manifest order
};

// A verified release. The signed channel file that carried it joins this record with the
// channel reader.
struct VerifiedChannel {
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
