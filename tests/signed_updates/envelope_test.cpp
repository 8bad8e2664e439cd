/*
 * Signs a small manifest with a test key, spoils the envelope, the key or the text, and compares
 * what release verification answers. Several cases carry two faults, which holds the order of the
 * checks in place. Other tests cover the payload cap, the labels that keep a signature for one
 * kind of message from passing as another, the JSON form of the envelope record, and the
 * conversion to Unix seconds. The verify() helper fixes the time at 1500, inside the sample
 * manifest's window of 1000 to 2000.
 */
#include "signed_updates/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/signed_updates/signer.h"

namespace signed_updates {
namespace {

using testing::hex_of;
using testing::sign_hex;
using testing::signed_envelope;

// Must stay above kManifest, which is built from it: these globals are initialised from top to
// bottom.
const std::string kSha(64, 'a');
// Tests edit this text by searching for "sequence":5 and the quoted "tovren" and by cutting off
// the last brace, so its exact spelling and lack of spaces matter to them.
const std::string kManifest =
    R"({"product":"tovren","schema":1,"sequence":5,"issued":1000,"expires":2000,)"
    R"("sources":["https://updates.example.invalid/updates/tovren/v1/"],)"
    R"("artifacts":[{"kind":"console-linux-x86_64-appimage","version":"0.5.0","path":"objects/)" +
    kSha + R"(.appimage","bytes":10,"sha256":")" + kSha + R"(","eota":null,"chunks":null}]})";

// The public key that matches the one signed_envelope() and sign_hex() sign with.
std::vector<std::uint8_t> test_key() { return testing::bytes_of_hex(testing::test_public_key_hex()); }

// The text up to the reader's position suffix.
std::string without_position(const std::string& text) { return text.substr(0, text.find(" at line ")); }

std::string upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Expiry checking is on and the pins are the built-in ones, so tests that use this helper differ
// only in envelope and key.
common::Expected<Manifest> verify(const Envelope& e, const std::vector<std::uint8_t>& key) {
    return verify_release_envelope(e, key, true, 1500, builtin_stage_b_pins());
}

// The returned manifest is read from the signed payload, so the values expected here are those
// written in kManifest. A JSON null for eota or chunks becomes an empty optional.
TEST(ReleaseEnvelope, ASignedManifestIsReadAndHandedToTheRules) {
    const auto result = verify(signed_envelope(kManifest), test_key());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->sequence, 5u);
    EXPECT_EQ(result->sources, std::vector<std::string>{"https://updates.example.invalid/updates/tovren/v1/"});
    ASSERT_EQ(result->artifacts.size(), 1u);
    EXPECT_EQ(result->artifacts[0].bytes, 10u);
    EXPECT_FALSE(result->artifacts[0].eota);
    EXPECT_FALSE(result->artifacts[0].chunks);
}

// Each case breaks one or more things; the first failing step in the order shape, hex,
// signature, payload, rules names the text.
TEST(ReleaseEnvelope, TheFirstFailingStepDecidesTheText) {
    const Envelope good = signed_envelope(kManifest);
    // A genuine signature by the same key over the same payload, made under the device label. It
    // can fail only because the label is part of what is signed.
    const std::string other_kind_sig = sign_hex(labels::kDeviceLabel, kManifest);
    // change receives both the envelope and the key, so a case can spoil either one.
    struct Case {
        const char* name;
        std::function<void(Envelope&, std::vector<std::uint8_t>&)> change;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"schema 2", [](Envelope& e, auto&) { e.schema = 2; }, kEnvelopeShapeText},
        {"schema 0", [](Envelope& e, auto&) { e.schema = 0; }, kEnvelopeShapeText},
        {"signature of 127 digits", [](Envelope& e, auto&) { e.signatureHex.pop_back(); }, kEnvelopeShapeText},
        {"signature of 129 digits", [](Envelope& e, auto&) { e.signatureHex += "0"; }, kEnvelopeShapeText},
        {"short signature before upper-case payload",
         [](Envelope& e, auto&) {
             // 127 digits and upper-case hex at once: the signature's length is judged before the
             // payload's digits.
             e.signatureHex.pop_back();
             e.payloadHex = upper(e.payloadHex);
         },
         kEnvelopeShapeText},
        {"key of 31 bytes", [](Envelope&, auto& k) { k.pop_back(); }, kEnvelopeShapeText},
        {"key of 33 bytes", [](Envelope&, auto& k) { k.push_back(0); }, kEnvelopeShapeText},
        {"empty key", [](Envelope&, auto& k) { k.clear(); }, kEnvelopeShapeText},
        // The signature matches the decoded bytes; upper-case digits are still refused.
        {"upper-case payload", [](Envelope& e, auto&) { e.payloadHex = upper(e.payloadHex); }, common::kInvalidHexText},
        {"upper-case signature", [](Envelope& e, auto&) { e.signatureHex = upper(e.signatureHex); },
         common::kInvalidHexText},
        {"odd payload length", [](Envelope& e, auto&) { e.payloadHex += "a"; }, common::kInvalidHexText},
        {"non-hex payload digit", [](Envelope& e, auto&) { e.payloadHex[4] = 'g'; }, common::kInvalidHexText},
        {"non-hex signature digit", [](Envelope& e, auto&) { e.signatureHex[0] = 'x'; }, common::kInvalidHexText},
        {"upper-case payload before a bad signature",
         [](Envelope& e, auto&) {
             e.payloadHex = upper(e.payloadHex);
             // Swapped for another valid digit, so the signature is still readable hex but no
             // longer matches. The upper-case payload is reported before it.
             e.signatureHex[0] = e.signatureHex[0] == '0' ? '1' : '0';
         },
         common::kInvalidHexText},
        {"one signature bit flipped",
         [](Envelope& e, auto&) { e.signatureHex[10] = e.signatureHex[10] == '0' ? '1' : '0'; },
         kReleaseSignatureText},
        {"payload changed after signing", [](Envelope& e, auto&) { e.payloadHex[e.payloadHex.size() - 4] = '0'; },
         kReleaseSignatureText},
        {"signed under the device-manifest label",
         [&](Envelope& e, auto&) { e.signatureHex = other_kind_sig; }, kReleaseSignatureText},
        {"another key", [](Envelope&, auto& k) { k = testing::bytes_of_hex(testing::production_public_key_hex()); },
         kReleaseSignatureText},
        {"empty payload", [](Envelope& e, auto&) { e = signed_envelope(""); }, "EOF while parsing a value"},
        {"payload not a manifest", [](Envelope& e, auto&) { e = signed_envelope("\"x\""); },
         "invalid type: string \"x\", expected struct Manifest"},
        {"manifest with an extra key",
         [](Envelope& e, auto&) { e = signed_envelope(kManifest.substr(0, kManifest.size() - 1) + ",\"x\":1}"); },
         "unknown field `x`, expected one of `product`, `schema`, `sequence`, `issued`, `expires`, `sources`, "
         "`artifacts`"},
        {"sequence beyond 32 bits",
         [](Envelope& e, auto&) {
             std::string m = kManifest;
             // 4294967296 is 2^32, one more than a u32 can hold. The 12 characters replaced are
             // "sequence":5 with its quotes.
             m.replace(m.find("\"sequence\":5"), 12, "\"sequence\":4294967296");
             // Signed after the edit, so the signature holds and the manifest reader is reached.
             e = signed_envelope(m);
         },
         "invalid value: integer `4294967296`, expected u32"},
    };
    for (const Case& c : cases) {
        // Envelope and key are copied afresh for each case, so one change cannot leak into the
        // next.
        Envelope e = good;
        std::vector<std::uint8_t> key = test_key();
        c.change(e, key);
        const auto result = verify(e, key);
        // error() is read on the next line, so a case that verifies by mistake has to end the test
        // here.
        ASSERT_FALSE(result) << c.name;
        // Reader errors carry a position, which is cut off. A text without one comes back whole,
        // because find() then gives npos and substr() takes everything.
        EXPECT_EQ(without_position(result.error()), c.text) << c.name;
    }
}

TEST(ReleaseEnvelope, TheRulesTextIsTheAnswerWhenEverythingBeforeThemPasses) {
    std::string wrong_product = kManifest;
    // The first quoted "tovren" is the product value, 8 characters with its quotes. Signing
    // follows the edit, so signature and reader both pass and the manifest rules are left to
    // refuse it.
    wrong_product.replace(wrong_product.find("\"tovren\""), 8, "\"other\"");
    EXPECT_EQ(verify(signed_envelope(wrong_product), test_key()).error(), kIncompatibleManifestText);
    // The flag and the time reach the rules: at 9 the manifest is not yet issued, which only the
    // expiry check minds.
    EXPECT_TRUE(verify_release_envelope(signed_envelope(kManifest), test_key(), false, 9, builtin_stage_b_pins()));
    // 9 lies before the issue time of 1000, and a manifest that is not yet valid shares its text
    // with an expired one.
    EXPECT_EQ(verify_release_envelope(signed_envelope(kManifest), test_key(), true, 9, builtin_stage_b_pins()).error(),
              kExpiredManifestText);
}

// 131072 digits (65536 payload bytes) are checked; one pair of digits more is refused before
// any decoding or signature work, even when it is well-formed and signed.
TEST(ReleaseEnvelope, PayloadCapIs131072Digits) {
    // Guards the unsigned subtraction below, which would wrap to a huge number of spaces if the
    // manifest were longer than the cap.
    ASSERT_LT(kManifest.size(), kChannelPayloadHexMax / 2);
    // Spaces after the closing brace are valid JSON, so the payload grows to exactly 65536 bytes
    // and still reads as the same manifest.
    const std::string at_cap = kManifest + std::string(kChannelPayloadHexMax / 2 - kManifest.size(), ' ');
    const Envelope accepted = signed_envelope(at_cap);
    ASSERT_EQ(accepted.payloadHex.size(), 131072u);
    const auto ok = verify(accepted, test_key());
    ASSERT_TRUE(ok) << ok.error();

    Envelope odd = accepted;
    // An odd number of digits is refused as bad hex when the payload is short. Here the shape text
    // answers, so the cap is applied before decoding.
    odd.payloadHex += "2";
    ASSERT_EQ(odd.payloadHex.size(), 131073u);
    EXPECT_EQ(verify(odd, test_key()).error(), kEnvelopeShapeText);

    // Signed over the longer text of 65537 bytes, so the signature is good and only the length
    // stands against it.
    const Envelope over = signed_envelope(at_cap + " ");
    ASSERT_EQ(over.payloadHex.size(), 131074u);
    EXPECT_EQ(verify(over, test_key()).error(), kEnvelopeShapeText);
}

// Key and payload stay the same while the label changes. If the label dropped out of the signed
// message, a signature made for another kind would be accepted as a release.
TEST(ReleaseEnvelope, NoOtherKindsLabelVerifiesAsAChannel) {
    for (std::string_view label :
         {labels::kDeviceLabel, labels::kShardLabel, labels::kNotesLabel, labels::kPlatformLabel}) {
        EXPECT_EQ(verify(signed_envelope(kManifest, label), test_key()).error(), kReleaseSignatureText) << label;
        // The same payload and key under the kind's own label verify as that kind.
        const Envelope e = signed_envelope(kManifest, label);
        EXPECT_TRUE(verify_signed_message(test_key(), label, testing::bytes_of_hex(e.payloadHex),
                                          testing::bytes_of_hex(e.signatureHex)));
    }
    // Without a label, the bare payload signature does not verify either.
    EXPECT_EQ(verify(signed_envelope(kManifest, ""), test_key()).error(), kReleaseSignatureText);
}

// The lengths are written out so that an edited label fails here. Signatures made under the old
// text would no longer verify under a new one.
TEST(DomainLabels, AreDistinctAsciiLinesOfTheirFixedLengths) {
    const std::vector<std::pair<std::string_view, std::size_t>> labels = {
        {labels::kChannelLabel, 17}, {labels::kDeviceLabel, 24}, {labels::kShardLabel, 23},
        {labels::kNotesLabel, 24},   {labels::kPlatformLabel, 26}};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto [label, bytes] = labels[i];
        EXPECT_EQ(label.size(), bytes) << label;
        EXPECT_EQ(label.back(), '\n') << label;
        // The first newline is also the last character. One label therefore cannot be the
        // beginning of another, as the longer one would need a newline in its middle.
        EXPECT_EQ(label.find('\n'), label.size() - 1) << label;
        // Printable ASCII is 0x20 to 0x7e. Where char is signed, bytes from 0x80 up are negative
        // and fail the lower bound.
        for (char c : label.substr(0, label.size() - 1)) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << label;
        // With j < i each pair is compared once. Lengths alone do not tell the labels apart: the
        // device and notes labels both have 24 bytes.
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(label, labels[j].first);
    }
}

// The array gives the values by position: schema, payloadHex, signatureHex. The record read from
// it is also verified, so the short form is shown to work all the way to the manifest.
TEST(EnvelopeRecord, ArrayFormReadsLikeTheObjectForm) {
    const Envelope signed_one = signed_envelope(kManifest);
    const std::string object = write_envelope(signed_one);
    const std::string array = "[1,\"" + signed_one.payloadHex + "\",\"" + signed_one.signatureHex + "\"]";
    const auto from_object = common::json::read<Envelope>(object, {.max_bytes = 1 << 20});
    const auto from_array = common::json::read<Envelope>(array, {.max_bytes = 1 << 20});
    ASSERT_TRUE(from_object && from_array);
    EXPECT_EQ(*from_object, signed_one);
    EXPECT_EQ(*from_array, *from_object);
    const auto verified = verify(*from_array, test_key());
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->sequence, 5u);
}

TEST(EnvelopeRecord, ExactKeysAndTypesAreRequired) {
    // Short values are enough, since these cases are about keys and JSON types and verify() is not
    // called.
    const std::string p = "\"payloadHex\":\"00\"", s = "\"signatureHex\":\"11\"";
    // A number out of range, such as -1 or 4294967296, is an invalid value, while the string "1"
    // is an invalid type. A null or missing signature is refused and does not become an empty
    // string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"schema\":1," + p + "," + s + ",\"extra\":0}",
         "unknown field `extra`, expected one of `schema`, `payloadHex`, `signatureHex`"},
        {"{\"schema\":1," + p + "," + s + ",\"schema\":1}", "duplicate field `schema`"},
        {"{\"schema\":1," + p + "}", "missing field `signatureHex`"},
        {"{\"schema\":1," + p + ",\"signatureHex\":null}", "invalid type: null, expected a string"},
        {"{\"schema\":-1," + p + "," + s + "}", "invalid value: integer `-1`, expected u32"},
        {"{\"schema\":4294967296," + p + "," + s + "}", "invalid value: integer `4294967296`, expected u32"},
        {"{\"schema\":\"1\"," + p + "," + s + "}", "invalid type: string \"1\", expected u32"},
        {"\"x\"", "invalid type: string \"x\", expected struct Envelope"},
        {"[1,\"00\"]", "invalid length 2, expected struct Envelope with 3 elements"},
        {"[1,\"00\",\"11\",\"22\"]", "invalid length 4, expected struct Envelope with 3 elements"},
        {"[1,\"00\",11]", "invalid type: integer `11`, expected a string"},
    };
    for (const auto& [text, error] : cases) {
        const auto e = common::json::read<Envelope>(text, {.max_bytes = 4096});
        ASSERT_FALSE(e) << text;
        EXPECT_EQ(without_position(e.error()), error) << text;
    }
}

// Comparing the whole string fixes both the key order and the absence of spaces; reading it back
// shows that writer and reader agree.
TEST(EnvelopeRecord, IsWrittenCompactInKeyOrderAndReadsBack) {
    const Envelope e{1, "7b7d", std::string(128, 'e')};
    const std::string text = write_envelope(e);
    EXPECT_EQ(text, "{\"schema\":1,\"payloadHex\":\"7b7d\",\"signatureHex\":\"" + std::string(128, 'e') + "\"}");
    const auto back = common::json::read<Envelope>(text, {.max_bytes = 4096});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
}

// Fractions are dropped, so 1999 ms gives 1. Times before the epoch give 0 instead of wrapping
// round in the unsigned result.
TEST(UnixTime, WholeSecondsAndZeroBefore1970) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_secs_at(epoch - seconds(5)), 0u);
    EXPECT_EQ(unix_secs_at(epoch - milliseconds(500)), 0u);
    EXPECT_EQ(unix_secs_at(epoch + milliseconds(1999)), 1u);
    EXPECT_EQ(unix_secs_at(epoch + seconds(1767225600)), 1767225600u);
    // The second may change between calls, so the middle reading is held between two others and
    // not compared for equality. This relies on the system clock not being set back in between.
    const std::uint64_t before = unix_secs_at(system_clock::now());
    const std::uint64_t now = unix_now_secs();
    const std::uint64_t after = unix_secs_at(system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace signed_updates
