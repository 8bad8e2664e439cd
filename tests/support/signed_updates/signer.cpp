#include "support/signed_updates/signer.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/hex.h"

namespace signed_updates::testing {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const Pkey& test_key() {
    static const Pkey key = [] {
        const std::string pem = read_file(TOVREN_UPDATE_TEST_KEY_PEM);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      &BIO_free);
        Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        if (!k) throw std::runtime_error("cannot read the test update key");
        return k;
    }();
    return key;
}

}  // namespace

std::string sign_hex(std::string_view label, std::string_view payload) {
    const std::string message = std::string(label) + std::string(payload);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::vector<std::uint8_t> sig(kEd25519SignatureBytes);
    std::size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, test_key().get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != sig.size()) {
        throw std::runtime_error("signing failed");
    }
    return common::encode_hex(sig);
}

Envelope signed_envelope(std::string_view payload, std::string_view label) {
    return Envelope{1, hex_of(payload), sign_hex(label, payload)};
}

std::string test_public_key_hex() {
    std::vector<std::uint8_t> key(kEd25519KeyBytes);
    std::size_t len = key.size();
    if (EVP_PKEY_get_raw_public_key(test_key().get(), key.data(), &len) != 1 || len != key.size()) {
        throw std::runtime_error("cannot read the test public key");
    }
    return common::encode_hex(key);
}

std::string production_public_key_hex() {
    return nlohmann::json::parse(read_file(TOVREN_TRUST_SETTINGS_PATH)).at("publicKeyHex").get<std::string>();
}

std::vector<std::uint8_t> bytes_of_hex(std::string_view hex) {
    auto bytes = common::decode_hex(hex);
    if (!bytes) throw std::runtime_error("bad hex in a test");
    return *bytes;
}

std::string hex_of(std::string_view bytes) {
    return common::encode_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace signed_updates::testing
