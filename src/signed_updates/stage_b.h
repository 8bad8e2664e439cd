#pragma once
// Trust of encrypted receiver targets after their envelope signature has passed: the identity
// profiles and per-layout storage ids, the Stage A / Stage B identity rules, and the Stage B
// keyset (two RSA-3072 keys of the receiver, its eFuse key digest, signatures by both keys).
// The trust material comes from trust-settings.json; the pinned keyset digests reach every check
// as a parameter, so test programs check against their own pins.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "common/json.h"

namespace signed_updates {

// Keyset digests (64 lower-case hex digits) a Stage B keyset must be one of.
struct StageBPins {
    std::vector<std::string> digests;
};

// The pins compiled into the program; defined by the trust object the program links (the
// shipped executable: the settings' pins only).
const StageBPins& builtin_stage_b_pins();

inline constexpr const char* kInvalidEmbeddedPinsText = "Invalid embedded Stage B pins";
inline constexpr const char* kInvalidEmbeddedProfilesText = "Invalid embedded identity profiles";
inline constexpr const char* kInvalidEmbeddedStageAKeyText = "Invalid embedded Stage A key";

// A JSON array of keyset digests. The pin list is part of the program, so a text that does not
// read is a broken build: throws std::logic_error("Invalid embedded Stage B pins").
StageBPins load_stage_b_pins(std::string_view text);

// ---- the keyset record ----

struct Keyset {
    std::string schema;
    std::string keyset_id;
    bool test_only = false;
    std::string sb_der;
    std::string ota_der;
    std::string sb_efuse_digest;
    std::string sb_signature;
    std::string ota_signature;
    friend bool operator==(const Keyset&, const Keyset&) = default;
};

inline const common::json::Record<Keyset>& json_record(std::type_identity<Keyset>) {
    static const auto r = common::json::Record<Keyset>("Keyset")
                              .array_form()
                              .field("schema", &Keyset::schema)
                              .field("keyset_id", &Keyset::keyset_id)
                              .field("test_only", &Keyset::test_only)
                              .field("sb_der", &Keyset::sb_der)
                              .field("ota_der", &Keyset::ota_der)
                              .field("sb_efuse_digest", &Keyset::sb_efuse_digest)
                              .field("sb_signature", &Keyset::sb_signature)
                              .field("ota_signature", &Keyset::ota_signature);
    return r;
}

inline constexpr std::string_view kKeysetSchema = "TOVREN-SHW-KEYSET-1";
inline constexpr std::string_view kStageBFamily = "stage-b";
inline constexpr std::size_t kKeysetIdBytes = 36;
inline constexpr std::size_t kStageBKeyBytes = 422;
inline constexpr std::size_t kStageBKeyHexDigits = 2 * kStageBKeyBytes;

// A keyset text or value (object of exactly the eight keys, or the array of their values);
// failure: the JSON reader's text. A carrying record reads it as a member through json_record.
common::Expected<Keyset> read_keyset(std::string_view text);
common::Expected<Keyset> read_keyset(const nlohmann::json& value);
// Declaration order; null when absent.
nlohmann::ordered_json write_keyset(const std::optional<Keyset>& keyset);

// Compact, members in ascending byte order of their keys; the signed form leaves out both
// signatures.
enum class KeysetForm : std::uint8_t { Full, Signed };
std::string canonical_keyset_json(const Keyset& keyset, KeysetForm form);
// SHA-256 of the full canonical form, 64 lower-case hex digits.
std::string keyset_digest(const Keyset& keyset);
// The keyset signature label, one zero byte, then the signed canonical form.
std::string keyset_signed_message(const Keyset& keyset);

// The 422-byte RSA-3072 SubjectPublicKeyInfo of a keyset key: fixed DER head, a modulus with its
// top bit set, exponent 65537. Failure: the hex decoder's text, else "Stage B RSA3072 DER".
common::Expected<std::vector<std::uint8_t>> parse_stage_b_key(std::string_view hex);
// The secure-boot key digest burned into the receiver's eFuse, 64 lower-case hex digits.
std::string secure_boot_key_digest(std::span<const std::uint8_t, kStageBKeyBytes> key);

// Keyset digests that passed every check. The process keeps one set (verified_keysets()); it
// starts empty and only grows. The mutex guards only the lookup and the insertion.
class VerifiedKeysets {
public:
    bool contains(const std::string& digest) const;
    void insert(const std::string& digest);
    // How many checks went past the lookup into the key, digest and RSA work.
    std::uint64_t full_checks() const { return full_checks_.load(); }
    void count_full_check() { ++full_checks_; }

private:
    mutable std::mutex mutex_;
    std::set<std::string> digests_;
    std::atomic<std::uint64_t> full_checks_{0};
};
VerifiedKeysets& verified_keysets();

// Role isolation, pin, then (unless already verified) key form, eFuse digest and both RSA-PSS
// signatures; the first failing step's text is the answer.
common::Status check_keyset(const Keyset& keyset, const StageBPins& pins,
                            VerifiedKeysets& verified = verified_keysets());

// ---- Stage A key, identity profiles, layouts ----

// The built-in Stage A key as 844 lower-case hex digits, and the SHA-256 of its bytes: the
// certificate digest of every target without a keyset.
std::string_view stage_a_key_hex();
const std::string& stage_a_certificate_sha256();

// The six embedded identity profiles, read once.
const std::vector<nlohmann::json>& identity_profiles();
bool is_stage_b_layout(std::uint64_t layout);
// The Stage B NVS identity of layout 9 or 10 (96 hex digits); empty for other layouts.
std::string_view stage_b_nvs_identity(std::uint64_t layout);

// 32 bytes for layouts 5, 7, 9 and 10 (layout 7: its first id); else "仅支持 layout 5 / 7".
common::Expected<std::vector<std::uint8_t>> pinned_layout_storage_id(std::uint64_t layout);
// Whether `id` is a pinned storage id of `layout` (layout 7 accepts two).
common::Expected<bool> is_pinned_storage_id(std::uint8_t layout, std::span<const std::uint8_t> id);

// What a signed encrypted target says about the receiver it is bound to. Pointers are null for
// members the target leaves out; all must outlive the call.
struct TargetIdentity {
    std::uint64_t layout = 0;
    std::string_view nvs_identity;
    const std::string* family = nullptr;
    const Keyset* keyset = nullptr;
    const nlohmann::json* build = nullptr;
};

// The first profile of the layout with this NVS identity, with `certificate_sha256` added (the
// keyset digest, or the Stage A certificate digest); else "Unknown HMAC/NVS/storage family".
common::Expected<nlohmann::json> profile_for_identity(const TargetIdentity& target);
// Profile, build, then the Stage A or Stage B rules and the keyset check.
common::Status check_identity(const TargetIdentity& target, const StageBPins& pins,
                              VerifiedKeysets& verified = verified_keysets());

inline constexpr const char* kRoleIsolationText = "Stage A/B certificate role isolation";
inline constexpr const char* kNotPinnedText = "Stage B certificate not pinned";
inline constexpr const char* kKeyFormText = "Stage B RSA3072 DER";
inline constexpr const char* kEfuseDigestText = "Stage B eFuse digest";
inline constexpr const char* kKeysetSignatureText = "Stage B certificate RSA signature";
inline constexpr const char* kUnknownProfileText = "Unknown HMAC/NVS/storage family";
inline constexpr const char* kBuildMismatchText = "Build family/certificate mismatch";
inline constexpr const char* kStageAFixedText = "Stage A trust is fixed";
inline constexpr const char* kStageBIdentityText = "Stage B NVS/family mismatch";
inline constexpr const char* kMissingKeysetText = "Missing Stage B keyset";
inline constexpr const char* kLayoutUnsupportedText = "仅支持 layout 5 / 7";

}  // namespace signed_updates
