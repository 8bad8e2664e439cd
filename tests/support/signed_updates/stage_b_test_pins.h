#pragma once
// Test programs only: the built-in Stage B pins of a test program are the settings' pins plus the
// keyset digests a test adds here, so a keyset made in a test can pass the built-in checks.
#include <string>

namespace signed_updates::testing {

// Adds a keyset digest to builtin_stage_b_pins(). Call before the checks that read the pins run.
void pin_builtin_keyset(const std::string& digest);

}  // namespace signed_updates::testing
