/*
 * Makes RSA test keys with OpenSSL, builds keysets signed by two of them and computes a
 * secure-boot key's digest in two ways. build_keyset drives most of it: it takes cached keys from
 * test_rsa_key, writes their public halves and the digest into the JSON, signs one message with
 * both and hashes the result. The two digest functions share modulus_of and digest_of_block, so
 * they check each other only on 2^6144 mod N and the 32-bit inverse, not on the block layout.
 * OpenSSL failures throw through require, except in verify_pss_hex, which answers false.
 */
#include "support/signed_updates/stage_b_keys.h"

#include <array>
#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/hex.h"
#include "support/signed_updates/signer.h"

namespace signed_updates::testing {

// Held by the shared_ptr in RsaKey, so copies of an RsaKey share one key, freed with the last of
// them. A null key, as after a failed generation, is fine because EVP_PKEY_free ignores null.
struct RsaKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

struct Bn {
    BIGNUM* p = BN_new();
    Bn() { require(p != nullptr, "BN_new"); }
    ~Bn() { BN_free(p); }
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
};

// The 33 bytes of DER headers end with the zero byte that keeps the INTEGER positive, as the top
// bit of the modulus is set. 33 + 384 = 417, and the 5 bytes left up to 422 are the exponent: 02
// 03 01 00 01.
constexpr std::size_t kModulusAt = 33;
constexpr std::size_t kModulusBytes = 384;

// Checks only the size, not the headers; the result is big-endian.
std::vector<std::uint8_t> modulus_of(std::string_view der_hex) {
    const std::vector<std::uint8_t> der = bytes_of_hex(der_hex);
    if (der.size() != 422) throw std::invalid_argument("not a 422-byte RSA-3072 key");
    return {der.begin() + kModulusAt, der.begin() + kModulusAt + kModulusBytes};
}

// N ‖ 65537 ‖ RR ‖ M', each little-endian, hashed.
std::string digest_of_block(const std::vector<std::uint8_t>& n_be, const std::vector<std::uint8_t>& rr_be,
                            std::uint32_t m_prime) {
    // The reverse iterators turn the big-endian numbers around. The block has 384 + 4 + 384 + 4 =
    // 776 bytes, so rr_be must come padded to its full 384; 65537 = 0x00010001 goes in as 01 00 01
    // 00.
    std::vector<std::uint8_t> block(n_be.rbegin(), n_be.rend());
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(65537u >> (8 * i)));
    block.insert(block.end(), rr_be.rbegin(), rr_be.rend());
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<std::uint8_t>(m_prime >> (8 * i)));
    return common::sha256_hex(block);
}

}  // namespace

RsaKey RsaKey::generate(int bits, unsigned exponent) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    &EVP_PKEY_CTX_free);
    Bn e;
    require(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
                BN_set_word(e.p, exponent) == 1 && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.p) == 1,
            "RSA key generation setup");
    RsaKey out;
    out.impl = std::make_shared<Impl>();
    require(EVP_PKEY_keygen(ctx.get(), &out.impl->key) == 1, "RSA key generation");
    return out;
}

std::string RsaKey::spki_der_hex() const {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(impl->key, &der);
    require(len > 0, "i2d_PUBKEY");
    const std::string hex = common::encode_hex(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    return hex;
}

std::string RsaKey::sign_pss_hex(std::span<const std::uint8_t> message, int salt_length) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to ctx and is not freed here. The padding is set first because OpenSSL refuses
    // the MGF1 and salt settings without PSS padding.
    require(ctx && EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, impl->key) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length) == 1,
            "RSA-PSS sign setup");
    // The first call only reports the size, the second signs. The salt is random, so with a
    // nonzero salt length the same message gives a different signature each time.
    std::size_t len = 0;
    require(EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) == 1, "RSA-PSS size");
    std::vector<std::uint8_t> sig(len);
    require(EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) == 1, "RSA-PSS sign");
    sig.resize(len);
    return common::encode_hex(sig);
}

const RsaKey& test_rsa_key(int index) {
    static std::mutex m;
    static std::map<int, RsaKey> keys;
    // Held during generation too, so two threads asking for one index get the same key. The
    // returned reference outlives the lock because std::map does not move its elements on
    // insertion.
    const std::lock_guard<std::mutex> lock(m);
    auto it = keys.find(index);
    if (it == keys.end()) it = keys.emplace(index, RsaKey::generate()).first;
    return it->second;
}

bool verify_pss_hex(std::string_view spki_der_hex, std::span<const std::uint8_t> message,
                    std::string_view signature_hex, int salt_length) {
    const std::vector<std::uint8_t> der = bytes_of_hex(spki_der_hex);
    const std::vector<std::uint8_t> sig = bytes_of_hex(signature_hex);
    const unsigned char* p = der.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())),
                                                            &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

std::string canonical_keyset_json(const nlohmann::json& keyset, bool signed_form) {
    nlohmann::json sorted = nlohmann::json::object();  // std::map: ascending key order
    for (const auto& [key, value] : keyset.items()) {
        if (signed_form && (key == "sb_signature" || key == "ota_signature")) continue;
        sorted[key] = value;
    }
    return sorted.dump();
}

std::vector<std::uint8_t> keyset_signed_message(const nlohmann::json& keyset, std::string_view label) {
    std::vector<std::uint8_t> message(label.begin(), label.end());
    message.push_back(0);
    const std::string body = canonical_keyset_json(keyset, true);
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

std::string keyset_digest(const nlohmann::json& keyset) {
    return common::sha256_hex(std::string_view(canonical_keyset_json(keyset, false)));
}

// The digest covers the signatures and these have a random salt, so two builds from one spec
// normally differ in digest: pin the one of the very keyset under test.
BuiltKeyset build_keyset(const KeysetSpec& spec) {
    if (spec.label.size() != 20) throw std::invalid_argument("the keyset signature label has 20 characters");
    const RsaKey& sb = test_rsa_key(spec.sb_key);
    const RsaKey& ota = test_rsa_key(spec.ota_key);
    nlohmann::ordered_json j;
    j["schema"] = spec.schema;
    j["keyset_id"] = spec.keyset_id;
    j["test_only"] = spec.test_only;
    j["sb_der"] = sb.spki_der_hex();
    j["ota_der"] = ota.spki_der_hex();
    j["sb_efuse_digest"] = efuse_digest_bignum(j["sb_der"].get<std::string>());
    // Taken once every member but the signatures is in place; changing one of them after this line
    // would make the signatures fail.
    const std::vector<std::uint8_t> message = keyset_signed_message(nlohmann::json(j), spec.label);
    j["sb_signature"] = sb.sign_pss_hex(message, spec.salt_length);
    j["ota_signature"] = ota.sign_pss_hex(message, spec.salt_length);
    return BuiltKeyset{j, keyset_digest(nlohmann::json(j))};
}

std::string efuse_digest_bignum(std::string_view spki_der_hex) {
    const std::vector<std::uint8_t> n_be = modulus_of(spki_der_hex);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    Bn n, rr, word, inv;
    require(ctx && BN_bin2bn(n_be.data(), static_cast<int>(n_be.size()), n.p) && BN_one(rr.p) == 1 &&
                BN_lshift(rr.p, rr.p, 6144) == 1 && BN_mod(rr.p, rr.p, n.p, ctx.get()) == 1,
            "2^6144 mod N");
    // -N^-1 mod 2^32 from the low word of N.
    Bn two32, low;
    // An odd N has an inverse modulo 2^32; for an even one BN_mod_inverse gives null and this
    // throws. With a low word of 3 the inverse is 0xAAAAAAAB and m_prime becomes 0x55555555.
    require(BN_set_word(two32.p, 1) == 1 && BN_lshift(two32.p, two32.p, 32) == 1 &&
                BN_nnmod(low.p, n.p, two32.p, ctx.get()) == 1 &&
                BN_mod_inverse(inv.p, low.p, two32.p, ctx.get()) != nullptr,
            "N^-1 mod 2^32");
    const auto m_prime = static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(BN_get_word(inv.p)));
    std::vector<std::uint8_t> rr_be(kModulusBytes);
    // RR can have leading zero bytes, which a plain BN_bn2bin would drop, shifting the block.
    require(BN_bn2binpad(rr.p, rr_be.data(), static_cast<int>(rr_be.size())) == static_cast<int>(kModulusBytes),
            "RR bytes");
    return digest_of_block(n_be, rr_be, m_prime);
}

std::string efuse_digest_bytewise(std::string_view spki_der_hex) {
    const std::vector<std::uint8_t> n = modulus_of(spki_der_hex);
    std::vector<std::uint8_t> v(kModulusBytes, 0);
    v.back() = 1;
    const auto not_below_n = [&] {
        for (std::size_t i = 0; i < kModulusBytes; ++i) {
            if (v[i] != n[i]) return v[i] > n[i];
        }
        return true;
    };
    // Each step doubles v modulo N, so 6144 steps from 1 give 2^6144 mod N. v is below N before
    // each step, so 2v is below 2N and one subtraction is enough.
    for (int step = 0; step < 6144; ++step) {
        unsigned carry = 0;
        for (std::size_t i = kModulusBytes; i-- > 0;) {
            const unsigned x = static_cast<unsigned>(v[i]) * 2 + carry;
            v[i] = static_cast<std::uint8_t>(x);
            carry = x >> 8;
        }
        // A carry means 2v reached 2^3072 and is above N even if the 384 bytes left in v look
        // smaller; the last borrow of the subtraction cancels it. Equality subtracts too, giving 0
        // instead of N.
        if (carry != 0 || not_below_n()) {
            unsigned borrow = 0;
            for (std::size_t i = kModulusBytes; i-- > 0;) {
                const int x = static_cast<int>(v[i]) - static_cast<int>(n[i]) - static_cast<int>(borrow);
                v[i] = static_cast<std::uint8_t>(x);
                borrow = x < 0 ? 1 : 0;
            }
        }
    }
    const std::uint32_t low = static_cast<std::uint32_t>(n[380]) << 24 | static_cast<std::uint32_t>(n[381]) << 16 |
                              static_cast<std::uint32_t>(n[382]) << 8 | n[383];
    // Newton's iteration for the inverse of low modulo 2^32, in wrapping unsigned arithmetic. For
    // odd low, x = 1 is right in the lowest bit and each step doubles the right bits: 2, 4, 8, 16,
    // 32. With low = 3, x goes 1, -1, -5, and 3 * -5 = -15 is 1 modulo 16.
    std::uint32_t x = 1;
    for (int i = 0; i < 5; ++i) x *= 2 - low * x;
    return digest_of_block(n, v, 0u - x);
}

}  // namespace signed_updates::testing
