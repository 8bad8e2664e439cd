#include "signed_updates/trust.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "signed_updates/envelope.h"
#include "support/signed_updates/signer.h"

namespace signed_updates {
namespace {

using testing::bytes_of_hex;
using testing::hex_of;

const std::string kSha(64, 'b');
const std::string kManifest =
    R"({"product":"tovren","schema":1,"sequence":9,"issued":1,"expires":2,)"
    R"("sources":["https://updates.example.invalid/updates/tovren/v1/"],)"
    R"("artifacts":[{"kind":"console-linux-x86_64-appimage","version":"0.5.0","path":"objects/)" +
    kSha + R"(.appimage","bytes":10,"sha256":")" + kSha + R"("}]})";

std::string without_position(const std::string& text) { return text.substr(0, text.find(" at line ")); }

// Test programs link the test trust: its key is the test key's public half, the rest is the
// committed settings.
TEST(EmbeddedTrust, TestProgramsCarryTheTestKeyAndTheBuiltInSources) {
    const Trust trust = load_embedded_trust();
    EXPECT_EQ(trust.schema, 1u);
    EXPECT_EQ(trust.publicKeyHex, testing::test_public_key_hex());
    EXPECT_NE(trust.publicKeyHex, testing::production_public_key_hex());
    ASSERT_EQ(trust.sources.size(), 2u);
    EXPECT_NE(trust.sources[0], trust.sources[1]);
    for (const std::string& source : trust.sources) {
        // Reserved names until a vendor sets real hosts.
        EXPECT_TRUE(source.starts_with("https://")) << source;
        const std::string host = source.substr(8, source.find('/', 8) - 8);
        EXPECT_TRUE(host.ends_with(".invalid")) << source;
        EXPECT_TRUE(source.ends_with("/updates/tovren/v1/")) << source;
    }
}

TEST(EmbeddedTrust, ReadingRulesAndTheBrokenBuildText) {
    const std::string key = std::string(64, 'a');
    const auto array = read_trust("[1,\"" + key + "\",[\"https://a.invalid/updates/tovren/v1/\"]]");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->publicKeyHex, key);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"\"x\"", "invalid type: string \"x\", expected struct Trust"},
        {"{\"schema\":1,\"publicKeyHex\":\"" + key + "\"}", "missing field `sources`"},
        {"{\"schema\":1,\"publicKeyHex\":\"" + key + "\",\"sources\":[],\"labels\":{}}",
         "unknown field `labels`, expected one of `schema`, `publicKeyHex`, `sources`"},
        {"{\"schema\":1,\"publicKeyHex\":\"" + key + "\",\"sources\":\"https://a.invalid/\"}",
         "invalid type: string \"https://a.invalid/\", expected a sequence"},
    };
    for (const auto& [text, error] : refused) {
        const auto trust = read_trust(text);
        ASSERT_FALSE(trust) << text;
        EXPECT_EQ(without_position(trust.error()), error);
        EXPECT_THROW(
            {
                try {
                    load_trust_text(text);
                } catch (const std::logic_error& e) {
                    EXPECT_STREQ(e.what(), "Invalid embedded update trust");
                    throw;
                }
            },
            std::logic_error);
    }
}

TEST(ChannelEnvelope, VerifiesAgainstTheLinkedTrustWithTheBuiltInPins) {
    const auto ok = verify_channel_envelope(testing::signed_envelope(kManifest), false, 77);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->sequence, 9u);
    // The flag and the time reach the manifest rules: at 77 the manifest has expired.
    EXPECT_EQ(verify_channel_envelope(testing::signed_envelope(kManifest), true, 77).error(), kExpiredManifestText);
}

TEST(ChannelEnvelope, ATrustRecordThatIsNotSchemaOneOrHasBadKeyHexIsRefused) {
    const Envelope e = testing::signed_envelope(kManifest);
    Trust trust = load_embedded_trust();
    trust.schema = 2;
    EXPECT_EQ(verify_channel_envelope(trust, e, false, 0).error(), kTrustConfigText);
    trust = load_embedded_trust();
    for (char& c : trust.publicKeyHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(verify_channel_envelope(trust, e, false, 0).error(), common::kInvalidHexText);
    trust.publicKeyHex = std::string(62, 'a');
    EXPECT_EQ(verify_channel_envelope(trust, e, false, 0).error(), kEnvelopeShapeText);
}

// The forgery a placeholder key lets through: with the identity point as the key, R = identity
// and S = 0 satisfy the verification equation for every message. A real key refuses it.
TEST(ProductionKey, RefusesTheForgeriesAPlaceholderKeyAccepts) {
    std::string identity_hex = "01" + std::string(62, '0');
    const std::vector<std::uint8_t> identity = bytes_of_hex(identity_hex);
    const Envelope forged{1, hex_of(kManifest), identity_hex + std::string(64, '0')};

    const auto with_placeholder = verify_release_envelope(forged, identity, true, 1, builtin_stage_b_pins());
    ASSERT_TRUE(with_placeholder) << "the forgery no longer works against a placeholder key: " << with_placeholder.error();

    const auto production = bytes_of_hex(testing::production_public_key_hex());
    ASSERT_EQ(production.size(), kEd25519KeyBytes);
    EXPECT_EQ(verify_release_envelope(forged, production, true, 1, builtin_stage_b_pins()).error(),
              kReleaseSignatureText);
    EXPECT_EQ(verify_channel_envelope(forged, true, 1).error(), kReleaseSignatureText);
    // Nor does it pass under the other kinds' labels, for any of several messages.
    for (std::string_view label : {labels::kDeviceLabel, labels::kShardLabel, labels::kNotesLabel,
                                   labels::kPlatformLabel, labels::kChannelLabel}) {
        for (std::string_view payload : {std::string_view(kManifest), std::string_view("{}"), std::string_view("")}) {
            const auto p = std::vector<std::uint8_t>(payload.begin(), payload.end());
            EXPECT_TRUE(verify_signed_message(identity, label, p, bytes_of_hex(forged.signatureHex)));
            EXPECT_FALSE(verify_signed_message(production, label, p, bytes_of_hex(forged.signatureHex)));
        }
    }
}

}  // namespace
}  // namespace signed_updates
