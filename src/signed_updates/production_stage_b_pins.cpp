// The shipped executable's Stage B pins: exactly those of trust-settings.json.
#include "signed_updates/stage_b.h"
#include "signed_updates/stage_b_material.h"

namespace signed_updates {

const StageBPins& builtin_stage_b_pins() {
    static const StageBPins pins = load_stage_b_pins(stage_b_material::kPinsJson);
    return pins;
}

}  // namespace signed_updates
