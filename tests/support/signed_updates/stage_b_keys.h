#pragma once
// Part of the release kit (release_kit.h): RSA-3072 keys and Stage B keysets built with OpenSSL,
// and the eFuse digest of a secure-boot key computed twice, once with OpenSSL's big numbers and
// once with plain byte arithmetic, so either can check the other and the product's own code.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace signed_updates::testing {

// An RSA key pair (private half included) generated with OpenSSL.
class RsaKey {
public:
    // A fresh key; slow (about a second for 3072 bits), so tests share the ones of test_rsa_key.
    static RsaKey generate(int bits = 3072, unsigned exponent = 65537);
    // The SubjectPublicKeyInfo DER (422 bytes for RSA-3072 with exponent 65537) as lower-case hex.
    std::string spki_der_hex() const;
    // RSA-PSS with SHA-256 and MGF1-SHA-256, with the given salt length, as lower-case hex.
    std::string sign_pss_hex(std::span<const std::uint8_t> message, int salt_length = 32) const;

    struct Impl;
    std::shared_ptr<Impl> impl;
};

// Keys made once per test program: index 0, 1, 2, ... (RSA-3072, exponent 65537).
const RsaKey& test_rsa_key(int index);

// RSA-PSS-SHA256 verification with the salt length required exactly (OpenSSL's default would
// accept any salt length).
bool verify_pss_hex(std::string_view spki_der_hex, std::span<const std::uint8_t> message,
                    std::string_view signature_hex, int salt_length = 32);

// What a keyset is built from; the defaults give a keyset that passes every keyset rule.
struct KeysetSpec {
    std::string schema = "TOVREN-SHW-KEYSET-1";
    std::string keyset_id = "5b8e1f0a-3c2d-4e6f-9a7b-1c2d3e4f5a6b";  // 36 characters
    bool test_only = false;
    int sb_key = 0;   // test_rsa_key index of the secure-boot key
    int ota_key = 1;  // test_rsa_key index of the OTA key
    int salt_length = 32;
    std::string label;  // the 20-character signature label (a zero byte follows it in the message)
};

struct BuiltKeyset {
    nlohmann::ordered_json json;  // the eight members in declaration order
    std::string digest;           // SHA-256 hex of the full canonical form: what a pin holds
};

// Signs the signed form with both keys; sb_efuse_digest from efuse_digest_bignum.
BuiltKeyset build_keyset(const KeysetSpec& spec);

// Compact, members in ascending key order; the signed form leaves out both signatures.
std::string canonical_keyset_json(const nlohmann::json& keyset, bool signed_form);
// label + one zero byte + the signed form: what both signatures cover.
std::vector<std::uint8_t> keyset_signed_message(const nlohmann::json& keyset, std::string_view label);
// The keyset digest: SHA-256 hex of the full canonical form.
std::string keyset_digest(const nlohmann::json& keyset);

// The Secure Boot V2 key digest of a 422-byte key: N, 65537, 2^6144 mod N and -N^-1 mod 2^32,
// each little-endian, hashed. One with OpenSSL BIGNUM, one with byte-wise doubling and Newton steps.
std::string efuse_digest_bignum(std::string_view spki_der_hex);
std::string efuse_digest_bytewise(std::string_view spki_der_hex);

}  // namespace signed_updates::testing
