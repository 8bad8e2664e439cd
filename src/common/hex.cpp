/*
 * Converts bytes to and from lower-case hex and computes SHA-256 through OpenSSL's EVP interface.
 * The one-shot functions take a Sha256 object through construction, update and finish, and the hex
 * forms pass the digest on to encode_hex. Text overloads view the characters as bytes in place, so
 * the same data gives the same digest through either overload.
 */
#include "common/hex.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace common {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Gives -1 for anything outside 0-9 and a-f, so decode_hex needs only a sign test.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "a7" gives hi 10 and lo 7, so 10 << 4 | 7 = 167.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so both allocations are released
        // here; EVP_MD_CTX_free accepts the null left by a failed EVP_MD_CTX_new.
        EVP_MD_CTX_free(state_->ctx);
        delete state_;
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
    return out;
}

std::string Sha256::finish_hex() {
    const Sha256Digest d = finish();
    return encode_hex(d);
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return encode_hex(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) { return encode_hex(sha256(bytes)); }

bool is_nonzero_sha256_hex(std::string_view text) {
    // The decoded bytes are thrown away, only the verdict counts. Testing the length first keeps
    // long text from being decoded.
    if (text.size() != kSha256HexDigits || !decode_hex(text)) return false;
    return text.find_first_not_of('0') != std::string_view::npos;
}

}  // namespace common
