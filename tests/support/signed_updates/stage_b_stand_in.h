#pragma once
// Test-only stand-ins for the Stage B trust (identity profiles, identity rules, pinned storage
// ids, pins), until their real definitions are linked. They follow
// the real rules' order and texts on stand-in trust values; the keyset itself is not checked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "signed_updates/manifest.h"

namespace signed_updates {
struct StageBPins {
    std::vector<std::string> digests;
};
}  // namespace signed_updates

namespace signed_updates::testing {

// The stand-in profile values of a layout (5, 7, 9 or 10; `second` picks layout 7's second entry).
struct ProfileValues {
    std::string nvs_identity;  // 96 hex digits ending in the product storage id
    std::string storage_id;    // 64 hex digits
};
ProfileValues profile_values(std::uint8_t layout, bool second = false);

struct StageBStandIn {
    std::optional<std::string> fail_with;  // check_target_identity answers this when set
    int identity_calls = 0;
};
// Reset by each test that relies on it.
StageBStandIn& stage_b_stand_in();

}  // namespace signed_updates::testing
