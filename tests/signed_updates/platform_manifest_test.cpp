// The signed console artifact of a job: from the channel alone, or from a platform manifest
// bound to the channel by its digest, sequence and times.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "signed_updates/envelope.h"
#include "signed_updates/platform.h"
#include "signed_updates/platform_manifest.h"
#include "support/signed_updates/signer.h"

namespace {

using namespace signed_updates;

// 63 + 1 = 64 hex digits, the length of a SHA-256 digest. No file with this digest is needed, as
// these tests verify manifests and never open the package.
const std::string kSha = std::string(63, 'a') + "b";

// The default version marks the channel's artifact. Platform manifests pass another one, so the
// returned version tells which manifest supplied the artifact.
nlohmann::ordered_json artifact(std::string_view kind, std::string_view version = "0.4.39") {
    return {{"kind", kind},
            {"version", version},
            {"path", object_path(kSha, "appimage")},
            {"bytes", 1000},
            {"sha256", kSha}};
}

struct PlatformManifest : ::testing::Test {
    // Must be declared before `channel`, whose initializer reads it. The same value is later
    // passed to the verifier, so the result doesn't depend on how long a test runs.
    std::uint64_t now = unix_now_secs();
    nlohmann::ordered_json channel{{"product", "tovren"},
                                   {"schema", 1},
                                   {"sequence", 7},
                                   {"issued", now - 60},
                                   {"expires", now + 86400},
                                   {"sources", {"https://updates.tovren.invalid/updates/tovren/v1/"}},
                                   {"artifacts", {artifact(kLinuxConsoleKind)}}};
    // Serializes `channel` at the time of the call, so the signature covers its current content.
    Envelope channel_envelope() const { return signed_updates::testing::signed_envelope(channel.dump()); }

    // Builds a manifest that fits `ch`: sequence and times are copied from the channel, and the
    // digest is taken over the decoded payload bytes, not over their hex text.
    nlohmann::ordered_json platform(const Envelope& ch) const {
        const auto payload = decode_hex(ch.payloadHex);
        return {{"product", "tovren"},
                {"schema", 1},
                {"scope", "platform"},
                {"sequence", channel["sequence"]},
                {"issued", channel["issued"]},
                {"expires", channel["expires"]},
                {"kind", kLinuxConsoleKind},
                {"channel_sha256", sha256_hex(*payload)},
                {"artifacts", {artifact(kLinuxConsoleKind, "0.4.40")}}};
    }
    // Folds both outcomes into one string, such as "ok 0.4.39" or the error text, so each
    // expectation is a single comparison.
    std::string verify(const Envelope& ch, const std::optional<Envelope>& p, std::string_view kind) const {
        auto a = verify_platform_envelope(ch, p, kind, true, now);
        return a ? "ok " + a->version : a.error();
    }
};

TEST_F(PlatformManifest, TheChannelAloneNamesTheConsoleOfTheTargetsKind) {
    const Envelope ch = channel_envelope();
    EXPECT_EQ(verify(ch, std::nullopt, kLinuxConsoleKind), "ok 0.4.39");
    EXPECT_EQ(verify(ch, std::nullopt, kWindowsConsoleKind), kNoPlatformConsoleText);
}

TEST_F(PlatformManifest, APlatformManifestMustBeSignedAndBoundToTheChannel) {
    const Envelope ch = channel_envelope();
    auto signed_platform = [](const nlohmann::ordered_json& p) {
        return signed_updates::testing::signed_envelope(p.dump(), labels::kPlatformLabel);
    };
    // Gets 0.4.40 and not the channel's 0.4.39: a valid platform manifest decides the artifact.
    EXPECT_EQ(verify(ch, signed_platform(platform(ch)), kLinuxConsoleKind), "ok 0.4.40");

    struct Case {
        const char* what;
        std::function<void(nlohmann::ordered_json&)> change;
        std::string error;
    };
    // The changes are made before signing, so every row has a good signature and fails on its
    // content. The upper-case row keeps the digest's value and changes only its spelling, which
    // shows that the lower-case form is required.
    const std::vector<Case> cases = {
        {"channel digest in upper case",
         [](auto& p) {
             std::string d = p["channel_sha256"];
             for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             p["channel_sha256"] = d;
         },
         kPlatformBindingText},
        {"two artifacts",
         [](auto& p) { p["artifacts"].push_back(artifact(kLinuxConsoleKind, "0.4.41")); }, kPlatformBindingText},
        {"another sequence", [](auto& p) { p["sequence"] = 8; }, kPlatformBindingText},
        {"another scope", [](auto& p) { p["scope"] = "channel"; }, kPlatformBindingText},
        {"an unknown key", [](auto& p) { p["extra"] = 1; }, kPlatformFieldsText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = platform(ch);
        c.change(p);
        EXPECT_EQ(verify(ch, signed_platform(p), kLinuxConsoleKind), c.error);
    }
    // Good bytes under the channel's label, a portable target, an oversized payload.
    EXPECT_EQ(verify(ch, signed_updates::testing::signed_envelope(platform(ch).dump()), kLinuxConsoleKind), kPlatformSignatureText);
    // The manifest is valid for the Linux kind it names; only the kind asked for differs.
    EXPECT_EQ(verify(ch, signed_platform(platform(ch)), kWindowsConsoleKind), kPlatformTargetText);
    Envelope big = signed_platform(platform(ch));
    // One digit more than the 131072 that 65536 bytes take in hex. The signature no longer fits
    // either, yet the envelope text is expected, so the size has to be checked first.
    big.payloadHex = std::string(131073, 'a');
    EXPECT_EQ(verify(ch, big, kLinuxConsoleKind), kPlatformEnvelopeText);
}

}  // namespace
