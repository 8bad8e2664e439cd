#pragma once
// What the manifest and header checks call of the Stage B trust. It is built beside these checks;
// until it is linked in, test programs link stand-ins (tests/support/signed_updates) and nothing
// shipped reaches these checks.
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace signed_updates {

struct EncryptedTarget;
struct StageBPins;

// The Stage B keyset of an encrypted target, kept as the JSON value it was read from until the
// keyset record replaces it; written back as it was read.
using KeysetValue = nlohmann::json;

// The target's identity (profile, Stage A / Stage B rules, keyset) against the pins.
common::Status check_target_identity(const EncryptedTarget& target, const StageBPins& pins);

// The identity profile of the target's layout and NVS identity, with `certificate_sha256` added;
// failure: "Unknown HMAC/NVS/storage family".
common::Expected<nlohmann::json> identity_profile_for(const EncryptedTarget& target);

// Whether `id` (32 bytes) is a pinned storage id of `layout`; a layout without one answers its text.
common::Expected<bool> is_pinned_storage_id(std::uint8_t layout, std::span<const std::uint8_t> id);

}  // namespace signed_updates
