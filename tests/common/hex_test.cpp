/*
 * Pins the text form of hex and SHA-256 digests: lower case, two digits to a byte, no prefix or
 * spaces. The digest test sends each known input through the string, byte-vector and incremental
 * paths, so all three must agree. The last test covers the check that accepts a digest text by
 * length, alphabet and not being zero throughout.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Hex, EncodeIsLowerCaseAndDecodeAcceptsOnlyLowerCase) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
    EXPECT_EQ(common::encode_hex(bytes), "0001abcdefff");
    EXPECT_EQ(common::decode_hex("0001abcdefff"), bytes);
    EXPECT_EQ(common::decode_hex(""), std::vector<std::uint8_t>{});

    // "+1" and "0g" have the right length and fail on their characters; "abc" has legal digits but
    // an odd count.
    for (const char* bad : {"ABCD", "abcD", "abc", "0g", "0x00", " 00", "00 ", "+1", "\xC3\xA9"}) {
        EXPECT_FALSE(common::decode_hex(bad)) << bad;
    }
    EXPECT_STREQ(common::kInvalidHexText, "签名编码无效");
}

TEST(Sha256, KnownVectors) {
    struct Vector {
        std::string input;
        const char* digest;
    };
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(common::sha256_hex(v.input), v.digest) << v.input.size();
        const std::vector<std::uint8_t> bytes(v.input.begin(), v.input.end());
        EXPECT_EQ(common::sha256_hex(bytes), v.digest);
        // Fed in uneven pieces, the digest is the same.
        common::Sha256 h;
        // 7919 is not a multiple of SHA-256's 64-byte block, so pieces straddle blocks: a million
        // bytes go in as 126 full pieces and one of 2206. Empty input skips the loop, so finishing
        // without an update must work too.
        for (std::size_t i = 0; i < v.input.size(); i += 7919) h.update(std::string_view(v.input).substr(i, 7919));
        EXPECT_EQ(h.finish_hex(), v.digest);
    }
    const common::Sha256Digest raw = common::sha256(std::string_view("abc"));
    EXPECT_EQ(common::encode_hex(raw), vectors[1].digest);
}

TEST(Sha256, NonzeroDigestText) {
    const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(common::is_nonzero_sha256_hex(good));
    EXPECT_TRUE(common::is_nonzero_sha256_hex(std::string(63, '0') + "1"));
    EXPECT_FALSE(common::is_nonzero_sha256_hex(std::string(64, '0')));
    EXPECT_FALSE(common::is_nonzero_sha256_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(common::is_nonzero_sha256_hex(good.substr(0, 63)));
    EXPECT_FALSE(common::is_nonzero_sha256_hex(good + "0"));
    // Still 64 characters long, so the refusal has to come from the g.
    EXPECT_FALSE(common::is_nonzero_sha256_hex(good.substr(0, 62) + "g0"));
    EXPECT_FALSE(common::is_nonzero_sha256_hex(""));
}

}  // namespace
