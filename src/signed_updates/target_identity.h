#pragma once
// The Stage B trust rules applied to an encrypted target: what the manifest and header checks
// call (the rules themselves are in stage_b.h).
#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "signed_updates/stage_b.h"

namespace signed_updates {

struct EncryptedTarget;

// The target's identity (profile, Stage A / Stage B rules, keyset) against the pins.
common::Status check_target_identity(const EncryptedTarget& target, const StageBPins& pins);

// The identity profile of the target's layout and NVS identity, with `certificate_sha256` added;
// failure: "Unknown HMAC/NVS/storage family".
common::Expected<nlohmann::json> identity_profile_for(const EncryptedTarget& target);

}  // namespace signed_updates
