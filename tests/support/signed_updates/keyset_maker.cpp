#include "support/signed_updates/keyset_maker.h"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "common/hex.h"
#include "signed_updates/stage_b_material.h"

namespace signed_updates::testing {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

Pkey generate() {
    Pkey key(EVP_RSA_gen(3072), &EVP_PKEY_free);
    if (!key) throw std::runtime_error("RSA-3072 key generation failed");
    return key;
}

std::string der_hex(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    if (len <= 0) throw std::runtime_error("public key export failed");
    std::string hex = common::encode_hex(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    return hex;
}

std::string pss_sign_hex(EVP_PKEY* key, const std::string& message, int salt_bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_bytes) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        throw std::runtime_error("RSA-PSS signing setup failed");
    }
    std::vector<std::uint8_t> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        throw std::runtime_error("RSA-PSS signing failed");
    }
    sig.resize(len);
    return common::encode_hex(sig);
}

// A JSON string with the writer's escaping of '"', '\\' and control characters.
std::string json_string(std::string_view s) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20) {
            out += "\\u00";
            out += kDigits[u >> 4];
            out += kDigits[u & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

KeysetMaker::KeysetMaker() : sb_(generate()), ota_(generate()) {}
KeysetMaker::~KeysetMaker() = default;

std::string KeysetMaker::sb_der_hex() const { return der_hex(sb_.get()); }
std::string KeysetMaker::ota_der_hex() const { return der_hex(ota_.get()); }

Keyset KeysetMaker::make(std::string_view keyset_id, int salt_bytes) const {
    Keyset k;
    k.schema = "TOVREN-SHW-KEYSET-1";
    k.keyset_id = std::string(keyset_id);
    k.test_only = false;
    k.sb_der = sb_der_hex();
    k.ota_der = ota_der_hex();
    const auto sb_bytes = common::decode_hex(k.sb_der);
    k.sb_efuse_digest = reference_efuse_digest(*sb_bytes);
    return resign(std::move(k), salt_bytes, salt_bytes);
}

Keyset KeysetMaker::resign(Keyset k, int sb_salt_bytes, int ota_salt_bytes) const {
    std::string message(stage_b_material::kKeysetLabel);
    message.push_back('\0');
    message += reference_signed_form(k);
    k.sb_signature = pss_sign_hex(sb_.get(), message, sb_salt_bytes);
    k.ota_signature = pss_sign_hex(ota_.get(), message, ota_salt_bytes);
    return k;
}

std::string reference_signed_form(const Keyset& k) {
    return "{\"keyset_id\":" + json_string(k.keyset_id) + ",\"ota_der\":" + json_string(k.ota_der) +
           ",\"sb_der\":" + json_string(k.sb_der) + ",\"sb_efuse_digest\":" + json_string(k.sb_efuse_digest) +
           ",\"schema\":" + json_string(k.schema) + ",\"test_only\":" + (k.test_only ? "true" : "false") + "}";
}

std::string reference_efuse_digest(const std::vector<std::uint8_t>& key) {
    if (key.size() != 422) throw std::invalid_argument("not a 422-byte key");
    const std::vector<std::uint8_t> n(key.begin() + 33, key.begin() + 417);  // big-endian
    std::vector<std::uint8_t> rr(384, 0);
    rr[383] = 1;
    const auto not_below_n = [&] {
        for (std::size_t i = 0; i < 384; ++i) {
            if (rr[i] != n[i]) return rr[i] > n[i];
        }
        return true;
    };
    for (int step = 0; step < 6144; ++step) {
        unsigned carry = 0;
        for (std::size_t i = 384; i-- > 0;) {
            const unsigned v = (unsigned{rr[i]} << 1) | carry;
            rr[i] = static_cast<std::uint8_t>(v);
            carry = v >> 8;
        }
        if (carry || not_below_n()) {
            unsigned borrow = 0;
            for (std::size_t i = 384; i-- > 0;) {
                const int v = int{rr[i]} - int{n[i]} - static_cast<int>(borrow);
                rr[i] = static_cast<std::uint8_t>(v);
                borrow = v < 0 ? 1 : 0;
            }
        }
    }
    const std::uint32_t n0 = (std::uint32_t{n[380]} << 24) | (std::uint32_t{n[381]} << 16) |
                             (std::uint32_t{n[382]} << 8) | n[383];
    std::uint32_t x = 1;
    for (int i = 0; i < 5; ++i) x = x * (2u - n0 * x);
    const std::uint32_t m_prime = 0u - x;

    std::vector<std::uint8_t> block(n.rbegin(), n.rend());
    for (const std::uint8_t b : {0x01, 0x00, 0x01, 0x00}) block.push_back(b);
    block.insert(block.end(), rr.rbegin(), rr.rend());
    for (int shift = 0; shift < 32; shift += 8) block.push_back(static_cast<std::uint8_t>(m_prime >> shift));
    return common::sha256_hex(block);
}

std::string fresh_rsa3072_der_hex() { return der_hex(generate().get()); }

}  // namespace signed_updates::testing
