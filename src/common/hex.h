#pragma once
// Lower-case hex and SHA-256 digests, as the update records, receiver keys and digests use them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// decode_hex's failure text.
inline constexpr const char* kInvalidHexText = "签名编码无效";
inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kSha256HexDigits = 64;

using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;

std::string encode_hex(std::span<const std::uint8_t> bytes);  // lower case
// Even length, digits 0-9 and a-f only (upper case refused); nullopt otherwise (kInvalidHexText).
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);  // 64 lower-case digits
std::string sha256_hex(std::string_view bytes);
// 64 digits that decode_hex accepts and not all zeros.
bool is_nonzero_sha256_hex(std::string_view text);

// Incremental SHA-256 for data that arrives in pieces (downloads, files).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    Sha256Digest finish();  // once; the object is spent afterwards
    std::string finish_hex();

private:
    struct State;
    State* state_;
};

}  // namespace common
