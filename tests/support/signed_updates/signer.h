#pragma once
// Signs update files with the test update key (update-test-key.pem), the key of the test trust.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signed_updates/envelope.h"

namespace signed_updates::testing {

// 128 lower-case hex digits: the Ed25519 signature of label + payload under the test key.
std::string sign_hex(std::string_view label, std::string_view payload);
// An envelope of schema 1 holding `payload`, signed under `label`.
Envelope signed_envelope(std::string_view payload, std::string_view label = labels::kChannelLabel);
// The test key's public half, 64 lower-case hex digits.
std::string test_public_key_hex();
// The committed production public key, read from the trust settings file.
std::string production_public_key_hex();

std::vector<std::uint8_t> bytes_of_hex(std::string_view hex);
std::string hex_of(std::string_view bytes);

}  // namespace signed_updates::testing
