#pragma once
// The update status record the update commands answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "signed_updates/state.h"

namespace signed_updates {

inline constexpr char kReceiverPendingFile[] = "receiver-ota-pending.json";

// True when `latest` offers this build's console artifact kind in a version above `running`.
bool console_update_available(const ServiceState& state, std::string_view running, std::string_view kind);

// Whether a receiver firmware transaction is still open in the update folder; true also when
// that cannot be told.
bool receiver_update_pending(const std::filesystem::path& dir);

// {consoleAvailable, receiverPending, acceptedSequence, currentVersion, source, sources, sequence,
// artifacts, warning}, in that order.
nlohmann::ordered_json build_update_status(const ServiceState& state, const std::vector<std::string>& builtin_sources);

}  // namespace signed_updates
