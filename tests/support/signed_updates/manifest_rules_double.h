#pragma once
// Stands in for the manifest rules until the manifest checks exist: records what the envelope
// check hands on and answers a chosen result.
#include <cstdint>
#include <optional>
#include <string>

#include "signed_updates/manifest.h"
#include "signed_updates/stage_b.h"

namespace signed_updates::testing {

struct RulesCall {
    Manifest manifest;
    bool check_expiry = false;
    std::uint64_t now = 0;
    const StageBPins* pins = nullptr;
};

struct RulesDouble {
    std::optional<std::string> fail_with;  // the rules' answer; nullopt passes
    std::optional<RulesCall> last;         // the last call, if any
    int calls = 0;
};

// Reset by each test that relies on it.
RulesDouble& rules_double();

}  // namespace signed_updates::testing
