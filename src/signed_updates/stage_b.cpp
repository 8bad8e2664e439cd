/*
 * Decides whether a target's layout, identity and keyset are acceptable, using an embedded profile
 * table, an embedded Stage A key and a list of pinned keyset digests. check_identity matches a
 * profile, applies the rules of the layout and passes a Stage B keyset to check_keyset. That
 * function tests roles and pins first, then key form, eFuse digest and both signatures. Digests
 * that passed are remembered in a mutex-guarded set, which spares later calls the slow part. The
 * profile table and the Stage A digest are built on first use and then shared.
 */
#include "signed_updates/stage_b.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "common/hex.h"
#include "common/json_write.h"
#include "signed_updates/stage_b_material.h"

namespace signed_updates {

namespace {

// Far above the embedded texts' sizes; only keeps a broken build from parsing without bound.
constexpr std::size_t kEmbeddedMaxBytes = 65536;
// Bounds the text of one keyset, whether it arrives as text or is dumped from a JSON value first.
constexpr std::size_t kKeysetMaxBytes = 16384;

// A key has to start with exactly these 33 bytes; the modulus follows directly after them.
constexpr std::array<std::uint8_t, 33> kSpkiHead = {
    0x30, 0x82, 0x01, 0xA2, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01,
    0x05, 0x00, 0x03, 0x82, 0x01, 0x8F, 0x00, 0x30, 0x82, 0x01, 0x8A, 0x02, 0x82, 0x01, 0x81, 0x00};
// A key has to end with these five bytes. The modulus ends at 33 + 384 = 417, so they fill
// positions 417 to 421, and the exponent is the last three, from 419.
constexpr std::array<std::uint8_t, 5> kExponentTail = {0x02, 0x03, 0x01, 0x00, 0x01};
constexpr std::size_t kModulusAt = 33;
constexpr std::size_t kModulusBytes = 384;
constexpr std::size_t kExponentAt = 419;
constexpr std::size_t kExponentBytes = 3;
// Twice the modulus width: 2 * 384 * 8 = 6144.
constexpr int kRrBits = 6144;
constexpr std::size_t kSaltBytes = 32;  // the SHA-256 digest length
// A key that passed parse_stage_b_key has the top bit of its 384 modulus bytes set, so it has 3072
// bits and lies within these limits.
constexpr int kMinModulusBits = 2048;
constexpr int kMaxModulusBits = 8192;

// These deleters let unique_ptr release the OpenSSL objects on every early return. unique_ptr does
// not call them for a null pointer, so a failed allocation needs a test but no cleanup.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Upper-case digits are refused because the table's ids and identities are compared as text, where
// "AB" and "ab" would differ.
bool is_lower_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One identity profile as the lookups need it; the JSON entry is what callers get.
struct Profile {
    std::uint64_t usb_layout = 0;
    std::string storage_id;
    std::string nvs_identity;
    // Holds the complete embedded entry, including the members that the fields above leave out.
    nlohmann::json entry;
};

// The typed view of an embedded entry. It gives the table its checked values; members such as name
// and issuer_family are not copied to Profile and reach callers through the JSON entry.
struct ProfileRecord {
    std::uint32_t schema = 0;
    std::string name;
    std::uint64_t usb_layout = 0;
    std::string storage_id;
    std::string nvs_identity;
    std::uint8_t nvs_hmac_slot = 0;
    std::string nvs_derivation_domain;
    std::string issuer_family;
};

const common::json::Record<ProfileRecord>& json_record(std::type_identity<ProfileRecord>) {
    static const auto r = common::json::Record<ProfileRecord>("IdentityProfile")
                              .field("schema", &ProfileRecord::schema)
                              .field("name", &ProfileRecord::name)
                              .field("usb_layout", &ProfileRecord::usb_layout)
                              .field("storage_id", &ProfileRecord::storage_id)
                              .field("nvs_identity", &ProfileRecord::nvs_identity)
                              .field("nvs_hmac_slot", &ProfileRecord::nvs_hmac_slot)
                              .field("nvs_derivation_domain", &ProfileRecord::nvs_derivation_domain)
                              .field("issuer_family", &ProfileRecord::issuer_family);
    return r;
}

// The six profiles, in table order; a table that does not read stops the program.
const std::vector<Profile>& profile_table() {
    // A function-local static is initialised once, even with several threads calling. If the
    // initialiser throws, no table is kept and the next call tries again.
    static const std::vector<Profile> table = [] {
        auto records = common::json::read<std::vector<ProfileRecord>>(stage_b_material::kProfilesJson,
                                                                      {.max_bytes = kEmbeddedMaxBytes});
        // The same text is read a second time as plain JSON, so that each typed record can be
        // paired with its full entry by index.
        auto entries = common::json::read_value(stage_b_material::kProfilesJson, {.max_bytes = kEmbeddedMaxBytes});
        // Equal sizes are what make the shared index below valid for both lists.
        if (!records || !entries || records->size() != 6 || entries->size() != records->size()) {
            throw std::logic_error(kInvalidEmbeddedProfilesText);
        }
        std::vector<Profile> out;
        for (std::size_t i = 0; i < records->size(); ++i) {
            const ProfileRecord& r = (*records)[i];
            // 64 digits are a 32-byte storage id and 96 digits a 48-byte NVS identity; one bad
            // record rejects the whole table.
            if (r.schema != 1 || !is_lower_hex(r.storage_id, 64) || !is_lower_hex(r.nvs_identity, 96)) {
                throw std::logic_error(kInvalidEmbeddedProfilesText);
            }
            out.push_back(Profile{r.usb_layout, r.storage_id, r.nvs_identity, (*entries)[i]});
        }
        return out;
    }();
    return table;
}

// The storage ids of a layout in profile order, without repeats.
std::vector<std::string_view> layout_storage_ids(std::uint64_t layout) {
    // The views point into the static profile table and so stay valid after this function returns.
    std::vector<std::string_view> ids;
    for (const Profile& p : profile_table()) {
        if (p.usb_layout == layout && std::find(ids.begin(), ids.end(), p.storage_id) == ids.end()) {
            ids.push_back(p.storage_id);
        }
    }
    return ids;
}

// A profile in the table is not enough for a storage id lookup; the layout must also be one of
// these four.
bool is_pinned_layout(std::uint64_t layout) { return layout == 5 || layout == 7 || layout == 9 || layout == 10; }

// Yields null when OpenSSL cannot allocate the number, so callers test the result before using it.
Bn bn_from(std::span<const std::uint8_t> big_endian) {
    return Bn(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

// RSA-PSS with SHA-256, MGF1-SHA-256 and a salt of exactly 32 bytes. The salt length is set
// explicitly: the library's default on verification accepts any salt length.
bool verify_pss(std::span<const std::uint8_t> key, std::string_view message, std::span<const std::uint8_t> signature) {
    // Expects the full key layout that parse_stage_b_key has checked, because subspan does not
    // test the bounds of a shorter input.
    const Bn n = bn_from(key.subspan(kModulusAt, kModulusBytes));
    const Bn e = bn_from(key.subspan(kExponentAt, kExponentBytes));
    if (!n || !e) return false;
    const int bits = BN_num_bits(n.get());
    if (bits < kMinModulusBits || bits > kMaxModulusBits) return false;

    // The key is built in three steps: the builder collects modulus and exponent, its parameter
    // array is derived, and fromdata turns that into a public key.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return false;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return false;
    }
    // Ownership of the raw pointer starts here, after fromdata has succeeded.
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    // The order matters: the init call creates pctx, and OpenSSL accepts the MGF1 digest and the
    // salt length only once PSS padding is set.
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(kSaltBytes)) != 1) {
        return false;
    }
    // Compared with 1 because the call returns 0 for a wrong signature and may return a negative
    // value for other errors, which would count as true in a plain test.
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

nlohmann::json keyset_members(const Keyset& k, KeysetForm form) {
    nlohmann::json out = nlohmann::json::object();  // keys in ascending byte order
    out["schema"] = k.schema;
    out["keyset_id"] = k.keyset_id;
    out["test_only"] = k.test_only;
    out["sb_der"] = k.sb_der;
    out["ota_der"] = k.ota_der;
    out["sb_efuse_digest"] = k.sb_efuse_digest;
    // The signatures are left out of the signed form, since they cannot be part of the message
    // they sign. The full form includes them and feeds the pinned digest.
    if (form == KeysetForm::Full) {
        out["sb_signature"] = k.sb_signature;
        out["ota_signature"] = k.ota_signature;
    }
    return out;
}

}  // namespace

// ---- pins ----

StageBPins load_stage_b_pins(std::string_view text) {
    // Unreadable text or a single malformed digest throws. An empty list is accepted, and
    // check_keyset then finds no keyset pinned.
    auto digests = common::json::read<std::vector<std::string>>(text, {.max_bytes = kEmbeddedMaxBytes});
    if (!digests || !std::all_of(digests->begin(), digests->end(),
                                 [](const std::string& d) { return is_lower_hex(d, common::kSha256HexDigits); })) {
        throw std::logic_error(kInvalidEmbeddedPinsText);
    }
    return StageBPins{std::move(digests).value()};
}

// ---- keyset record ----

common::Expected<Keyset> read_keyset(std::string_view text) {
    return common::json::read<Keyset>(text, {.max_bytes = kKeysetMaxBytes});
}

common::Expected<Keyset> read_keyset(const nlohmann::json& value) {
    // Dumping to text sends JSON values through the same reader and size limit as text input.
    // Invalid UTF-8 is replaced, where the default handler would throw.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return read_keyset(std::string_view(text));
}

nlohmann::ordered_json write_keyset(const std::optional<Keyset>& keyset) {
    // A missing keyset becomes JSON null, not an empty object.
    if (!keyset) return nullptr;
    nlohmann::ordered_json out;
    // These keys keep the order written here, whereas the canonical form sorts them. Digests and
    // signed messages therefore have to come from canonical_keyset_json and not from this output.
    out["schema"] = keyset->schema;
    out["keyset_id"] = keyset->keyset_id;
    out["test_only"] = keyset->test_only;
    out["sb_der"] = keyset->sb_der;
    out["ota_der"] = keyset->ota_der;
    out["sb_efuse_digest"] = keyset->sb_efuse_digest;
    out["sb_signature"] = keyset->sb_signature;
    out["ota_signature"] = keyset->ota_signature;
    return out;
}

std::string canonical_keyset_json(const Keyset& keyset, KeysetForm form) {
    return common::json::write_compact(keyset_members(keyset, form));
}

// Covers the signatures as well, so a keyset that is signed anew gets another digest and needs its
// own pin.
std::string keyset_digest(const Keyset& keyset) {
    return common::sha256_hex(canonical_keyset_json(keyset, KeysetForm::Full));
}

std::string keyset_signed_message(const Keyset& keyset) {
    std::string message(stage_b_material::kKeysetLabel);
    // The zero byte separates label and JSON. It is pushed as a character because appending the
    // literal "\0" as a C string would add nothing.
    message.push_back('\0');
    message += canonical_keyset_json(keyset, KeysetForm::Signed);
    return message;
}

// ---- key form and eFuse digest ----

common::Expected<std::vector<std::uint8_t>> parse_stage_b_key(std::string_view hex) {
    auto key = common::decode_hex(hex);
    if (!key) return common::Unexpected(common::kInvalidHexText);
    // The size is tested first, which makes the fixed positions after it valid to read. The bit
    // test demands a modulus of full width, 3072 bits, with no leading zero bit.
    if (key->size() != kStageBKeyBytes || !std::equal(kSpkiHead.begin(), kSpkiHead.end(), key->begin()) ||
        ((*key)[kModulusAt] & 0x80) == 0 ||
        !std::equal(kExponentTail.begin(), kExponentTail.end(), key->end() - kExponentTail.size())) {
        return common::Unexpected(kKeyFormText);
    }
    return std::move(key).value();
}

// Hashes a block of little-endian values: modulus (384 bytes), exponent (4), RR (384) and M' (4),
// together 776 bytes. The fixed-size span makes the caller prove the key length.
std::string secure_boot_key_digest(std::span<const std::uint8_t, kStageBKeyBytes> key) {
    const auto modulus = std::span<const std::uint8_t>(key).subspan(kModulusAt, kModulusBytes);

    // RR = 2^6144 mod N.
    const Bn n = bn_from(modulus);
    const Bn rr(BN_new());
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    std::array<std::uint8_t, kModulusBytes> rr_le{};
    // The zero test protects the reduction, which has no result for a zero modulus. The conversion
    // pads RR to 384 bytes, so a smaller remainder does not shift the fields after it.
    if (!n || !rr || !ctx || BN_is_zero(n.get()) || BN_set_word(rr.get(), 1) != 1 ||
        BN_lshift(rr.get(), rr.get(), kRrBits) != 1 || BN_mod(rr.get(), rr.get(), n.get(), ctx.get()) != 1 ||
        BN_bn2lebinpad(rr.get(), rr_le.data(), static_cast<int>(rr_le.size())) != static_cast<int>(rr_le.size())) {
        throw std::bad_alloc();
    }

    // M' = -N^-1 mod 2^32, five Newton steps from 1 on the low word.
    const std::uint32_t n0 = (std::uint32_t{modulus[380]} << 24) | (std::uint32_t{modulus[381]} << 16) |
                             (std::uint32_t{modulus[382]} << 8) | std::uint32_t{modulus[383]};
    // For an odd N, 1 is a correct inverse in the lowest bit, and each step doubles the correct
    // bits: 1, 2, 4, 8, 16, 32. With n0 = 3 the values are -1, -5, -85, and 3 * -85 = -255, which
    // is 1 modulo 256.
    std::uint32_t inverse = 1;
    for (int i = 0; i < 5; ++i) inverse *= 2u - n0 * inverse;
    // Unsigned subtraction wraps, which gives the negative modulo 2^32 without signed overflow.
    const std::uint32_t m_prime = 0u - inverse;

    std::vector<std::uint8_t> block;
    block.reserve(kModulusBytes + 4 + kModulusBytes + 4);
    // The key stores the modulus with its highest byte first, so reading it backwards gives the
    // little-endian order of the block.
    block.insert(block.end(), modulus.rbegin(), modulus.rend());
    // Low byte first: 65537 is written as 01 00 01 00.
    for (int shift = 0; shift < 32; shift += 8) block.push_back(static_cast<std::uint8_t>(65537u >> shift));
    block.insert(block.end(), rr_le.begin(), rr_le.end());
    for (int shift = 0; shift < 32; shift += 8) block.push_back(static_cast<std::uint8_t>(m_prime >> shift));
    return common::sha256_hex(block);
}

// ---- verified keysets ----

bool VerifiedKeysets::contains(const std::string& digest) const {
    std::lock_guard lock(mutex_);
    return digests_.contains(digest);
}

void VerifiedKeysets::insert(const std::string& digest) {
    std::lock_guard lock(mutex_);
    // Inserting a digest that is already present changes nothing, so two threads may finish the
    // same check.
    digests_.insert(digest);
}

// One set shared by the whole process; it grows as keysets pass and is empty again after a
// restart.
VerifiedKeysets& verified_keysets() {
    static VerifiedKeysets set;
    return set;
}

common::Status check_keyset(const Keyset& k, const StageBPins& pins, VerifiedKeysets& verified) {
    const std::string_view stage_a = stage_a_key_hex();
    // The two Stage B keys must differ from each other and from the Stage A key, so no key can
    // serve two roles. Test keysets are refused here too, even if their digest were pinned.
    if (k.schema != kKeysetSchema || k.test_only || k.keyset_id.size() != kKeysetIdBytes || k.sb_der == k.ota_der ||
        k.sb_der == stage_a || k.ota_der == stage_a) {
        return common::Unexpected(kRoleIsolationText);
    }
    const std::string digest = keyset_digest(k);
    // An unpinned keyset is turned away after one hash, before any key is parsed or signature
    // checked.
    if (std::find(pins.digests.begin(), pins.digests.end(), digest) == pins.digests.end()) {
        return common::Unexpected(kNotPinnedText);
    }
    // Looked up after the pins, so a digest verified under one list of pins must still be in the
    // list given now.
    if (verified.contains(digest)) return {};

    // No lock is held from here on: two RSA-3072 checks and the eFuse digest are the slow part.
    verified.count_full_check();
    // Key form is checked before the digest and signature steps, since both read the key at fixed
    // positions.
    const auto sb_key = parse_stage_b_key(k.sb_der);
    if (!sb_key) return common::Unexpected(sb_key.error());
    const auto ota_key = parse_stage_b_key(k.ota_der);
    if (!ota_key) return common::Unexpected(ota_key.error());
    // The fixed-size span is valid because parse_stage_b_key accepts exactly kStageBKeyBytes
    // bytes.
    if (secure_boot_key_digest(std::span<const std::uint8_t, kStageBKeyBytes>(sb_key->data(), kStageBKeyBytes)) !=
        k.sb_efuse_digest) {
        return common::Unexpected(kEfuseDigestText);
    }
    const std::string message = keyset_signed_message(k);
    // Both keys must have signed the same message, each checked with its own signature; one valid
    // signature is not enough. The pairs hold pointers, so nothing is copied.
    for (const auto& [key, signature_hex] : {std::pair{&*sb_key, &k.sb_signature}, std::pair{&*ota_key, &k.ota_signature}}) {
        const auto signature = common::decode_hex(*signature_hex);
        if (!signature) return common::Unexpected(common::kInvalidHexText);
        if (!verify_pss(*key, message, *signature)) return common::Unexpected(kKeysetSignatureText);
    }
    // Recorded after every check has passed, so a failed keyset is checked in full again the next
    // time.
    verified.insert(digest);
    return {};
}

// ---- Stage A key, profiles, layouts ----

std::string_view stage_a_key_hex() { return stage_b_material::kStageAKeyHex; }

const std::string& stage_a_certificate_sha256() {
    static const std::string digest = [] {
        const auto key = parse_stage_b_key(stage_a_key_hex());
        if (!key) throw std::logic_error(kInvalidEmbeddedStageAKeyText);
        // The hash is taken over the decoded key bytes, not over their hex text.
        return common::sha256_hex(*key);
    }();
    return digest;
}

const std::vector<nlohmann::json>& identity_profiles() {
    static const std::vector<nlohmann::json> entries = [] {
        std::vector<nlohmann::json> out;
        for (const Profile& p : profile_table()) out.push_back(p.entry);
        return out;
    }();
    return entries;
}

// Both layouts are also in the pinned set of is_pinned_layout; the other two there, 5 and 7,
// follow the Stage A rules.
bool is_stage_b_layout(std::uint64_t layout) { return layout == 9 || layout == 10; }

// Returns a view into the static table, taken from the first profile of the layout, or an empty
// view when the layout is not 9 or 10 or has no profile.
std::string_view stage_b_nvs_identity(std::uint64_t layout) {
    if (!is_stage_b_layout(layout)) return {};
    for (const Profile& p : profile_table()) {
        if (p.usb_layout == layout) return p.nvs_identity;
    }
    return {};
}

common::Expected<std::vector<std::uint8_t>> pinned_layout_storage_id(std::uint64_t layout) {
    // An unpinned layout gets an empty list without a look at the table, and so shares the error
    // below with a pinned layout that has no profile.
    const auto ids = is_pinned_layout(layout) ? layout_storage_ids(layout) : std::vector<std::string_view>{};
    if (ids.empty()) return common::Unexpected(kLayoutUnsupportedText);
    // A layout can have more than one storage id; the first in table order is the one returned.
    auto bytes = common::decode_hex(ids.front());
    if (!bytes) return common::Unexpected(common::kInvalidHexText);
    return std::move(bytes).value();
}

common::Expected<bool> is_pinned_storage_id(std::uint8_t layout, std::span<const std::uint8_t> id) {
    const auto first = pinned_layout_storage_id(layout);
    if (!first) return common::Unexpected(first.error());
    if (std::ranges::equal(*first, id)) return true;
    // Layout 7 alone may match a second storage id. For the other layouts a differing id answers
    // false, while an unsupported layout has already returned an error.
    if (layout != 7) return false;
    const auto ids = layout_storage_ids(7);
    if (ids.size() < 2) return false;
    const auto second = common::decode_hex(ids[1]);
    if (!second) return common::Unexpected(common::kInvalidHexText);
    return std::ranges::equal(*second, id);
}

// ---- identity rules ----

common::Expected<nlohmann::json> profile_for_identity(const TargetIdentity& t) {
    for (const Profile& p : profile_table()) {
        // Layout and NVS identity must match in the same profile; a known identity under another
        // layout does not count.
        if (p.usb_layout != t.layout || p.nvs_identity != t.nvs_identity) continue;
        nlohmann::json out = p.entry;
        // Added to a copy, so the shared table stays unchanged. The value names the signing side:
        // the keyset's digest if there is one, else the Stage A key digest.
        out["certificate_sha256"] = t.keyset ? keyset_digest(*t.keyset) : stage_a_certificate_sha256();
        return out;
    }
    return common::Unexpected(kUnknownProfileText);
}

common::Status check_identity(const TargetIdentity& t, const StageBPins& pins, VerifiedKeysets& verified) {
    const auto profile = profile_for_identity(t);
    if (!profile) return common::Unexpected(profile.error());
    // A supplied build must equal the whole profile, certificate_sha256 included. A build made
    // under another keyset therefore fails even if all its other members agree.
    if (t.build && *t.build != *profile) return common::Unexpected(kBuildMismatchText);
    if (!is_stage_b_layout(t.layout)) {
        // Outside layouts 9 and 10 a target must carry no keyset and no family, and must not use
        // an identity that belongs to those layouts.
        if (t.keyset || t.family || t.nvs_identity == stage_b_nvs_identity(9) ||
            t.nvs_identity == stage_b_nvs_identity(10)) {
            return common::Unexpected(kStageAFixedText);
        }
        return {};
    }
    // The family is tested for presence before it is read. The comparison with the identity pinned
    // for this very layout keeps layout 9 from using that of layout 10.
    if (!t.family || *t.family != kStageBFamily || t.nvs_identity.size() != 96 ||
        t.nvs_identity != stage_b_nvs_identity(t.layout)) {
        return common::Unexpected(kStageBIdentityText);
    }
    // Reported separately from a wrong identity, and needed before the keyset is dereferenced in
    // the final check.
    if (!t.keyset) return common::Unexpected(kMissingKeysetText);
    return check_keyset(*t.keyset, pins, verified);
}

}  // namespace signed_updates
