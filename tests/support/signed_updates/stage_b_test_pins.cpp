/*
 * Keeps one pin list, loaded from the settings on first use, which builtin_stage_b_pins hands out
 * as const and pin_builtin_keyset extends.
 */
#include "support/signed_updates/stage_b_test_pins.h"

#include <algorithm>

#include "signed_updates/stage_b.h"
#include "signed_updates/stage_b_material.h"

namespace signed_updates {

namespace {
StageBPins& test_pins() {
    static StageBPins pins = load_stage_b_pins(stage_b_material::kPinsJson);
    return pins;
}
}  // namespace

const StageBPins& builtin_stage_b_pins() { return test_pins(); }

// The digest stays pinned for the rest of the program.
void testing::pin_builtin_keyset(const std::string& digest) {
    auto& digests = test_pins().digests;
    if (std::find(digests.begin(), digests.end(), digest) == digests.end()) digests.push_back(digest);
}

}  // namespace signed_updates
