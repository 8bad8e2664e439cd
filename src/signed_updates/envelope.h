#pragma once
// Signed envelopes: every signed update file carries its JSON payload as lower-case hex and an
// Ed25519 signature over the file kind's domain label followed by the payload bytes, so a file
// of one kind never verifies as another.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/expected.h"
#include "common/hex.h"
#include "common/json.h"
#include "signed_updates/domain_labels.h"
#include "signed_updates/envelope_record.h"
#include "signed_updates/manifest.h"
#include "signed_updates/trust.h"

namespace signed_updates {

inline constexpr const char* kEnvelopeShapeText = "签名清单格式无效";
inline constexpr const char* kReleaseSignatureText = "发布签名校验失败，已拒绝更新";
inline constexpr const char* kTrustConfigText = "内置公钥配置无效";

inline constexpr std::size_t kEd25519KeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kSignatureHexDigits = 2 * kEd25519SignatureBytes;
// The channel payload cap: 65536 payload bytes, checked before any signature work.
inline constexpr std::size_t kChannelPayloadHexMax = 131072;

using common::decode_hex;
using common::is_nonzero_sha256_hex;
using common::sha256_hex;

// Compact JSON, keys in the order schema, payloadHex, signatureHex.
std::string write_envelope(const Envelope& envelope);

// Whole seconds since 1970-01-01 UTC of the system clock, 0 before 1970: the "now" of expiry checks.
std::uint64_t unix_now_secs();
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t);

// Ed25519 over label + payload. A key of the wrong size or that is no curve point never verifies.
bool verify_signed_message(std::span<const std::uint8_t> key, std::string_view label,
                           std::span<const std::uint8_t> payload, std::span<const std::uint8_t> signature);

// The release signature check of a channel envelope, in this order: shape, hex, signature,
// payload form, manifest rules; the first failing step's text is the answer.
common::Expected<Manifest> verify_release_envelope(const Envelope& envelope, std::span<const std::uint8_t> key,
                                                   bool check_expiry, std::uint64_t now, const StageBPins& pins);

// The update key of a trust record: "内置公钥配置无效" unless schema 1, the hex text on bad digits.
common::Expected<std::vector<std::uint8_t>> trust_update_key(const Trust& trust);

// A channel envelope against the linked trust and the built-in Stage B pins.
common::Expected<Manifest> verify_channel_envelope(const Envelope& envelope, bool check_expiry, std::uint64_t now);
// The same against a given trust record.
common::Expected<Manifest> verify_channel_envelope(const Trust& trust, const Envelope& envelope, bool check_expiry,
                                                   std::uint64_t now);

}  // namespace signed_updates
