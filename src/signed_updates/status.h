#pragma once
// The update status record the update commands answer.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "signed_updates/state.h"

namespace signed_updates {

inline constexpr char kReceiverPendingFile[] = "receiver-ota-pending.json";

// A semantic version; build metadata is kept out of comparisons.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers
};
std::optional<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// True when `latest` offers this build's console artifact kind in a version above `running`.
bool console_update_available(const ServiceState& state, std::string_view running, std::string_view kind);

// Whether a receiver firmware transaction is still open in the update folder; true also when
// that cannot be told.
bool receiver_update_pending(const std::filesystem::path& dir);

// {consoleAvailable, receiverPending, acceptedSequence, currentVersion, source, sources, sequence,
// artifacts, warning}, in that order.
nlohmann::ordered_json build_update_status(const ServiceState& state, const std::vector<std::string>& builtin_sources);

}  // namespace signed_updates
