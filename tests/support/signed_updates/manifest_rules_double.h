#pragma once
// Stands in for the manifest rules and the built-in Stage B pins until the manifest checks exist:
// records what the envelope check hands on and answers a chosen result.
#include <cstdint>
#include <optional>
#include <string>

#include "signed_updates/manifest.h"

namespace signed_updates {
struct StageBPins {
    int id = 0;
};
}  // namespace signed_updates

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
