/*
 * Pins the rules for release manifests and their artifacts: which values pass, which text a
 * refusal carries, and which rule answers when several are broken. Most tests are tables that take
 * a valid object, apply one small change and compare the resulting text, with "ok" standing for
 * success. The order of the checks is therefore part of what is tested, and moving a check can
 * break cases that hold two faults. The remaining tests cover the helpers beneath those rules,
 * namely sequence numbers, versions and artifact keys, and the JSON form that artifacts are
 * written in and read from.
 */
#include "signed_updates/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/json_write.h"
#include "signed_updates/url.h"
#include "support/signed_updates/release_kit.h"

namespace signed_updates {
namespace {

using testing::console_artifact;
using testing::make_eota_package;

// A fixed time, so the cases one second either side of a limit give the same answer on any day.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Artifact ota1_artifact(std::string version = "2.1.0-ota1") {
    Artifact a = console_artifact(kKindOta1, 4096, std::move(version));
    // The path is rebuilt from the digest with the "bin" extension, because the path must match
    // both the digest and the kind.
    a.path = object_path(a.sha256, "bin");
    return a;
}

Artifact eota(std::uint8_t layout = 5, std::string device = testing::test_id("device")) {
    return make_eota_package({.layout = layout, .device_id = std::move(device)}).artifact;
}

// A release with every kind: both console packages, the two-slot image and one receiver's
// encrypted packages for layouts 5 and 7 (one key each).
Manifest good_manifest() {
    // Cases below address these artifacts by index: 0 Linux, 1 Windows, 2 the two-slot image, 3
    // layout 5, 4 layout 7. Keep the order, or those cases will change the wrong artifact.
    return testing::channel_now({console_artifact(kKindLinux), console_artifact(kKindWindows), ota1_artifact(),
                                 eota(5), eota(7)},
                                kNow);
}

common::Status check(const Manifest& m, bool expiry = true, std::uint64_t now = kNow) {
    return check_channel_manifest(m, expiry, now, builtin_stage_b_pins());
}

// Folds success into the text "ok", so one expected string per case covers both outcomes.
std::string text_of(const common::Status& s) { return s ? std::string("ok") : s.error(); }

// One change to a valid manifest and the text it must produce. `expiry` and `now` come last with
// defaults, so only the cases about time need to give them.
struct ManifestCase {
    const char* name;
    std::function<void(Manifest&)> change;
    std::string text;
    bool expiry = true;
    std::uint64_t now = kNow;
};

// The cases with two faults fix the order: the identity and validity window come first, then
// expiry, then the sources, then the artifact count, then the artifacts one by one.
TEST(ChannelManifest, EveryRuleInOrder) {
    ASSERT_TRUE(check(good_manifest())) << text_of(check(good_manifest()));
    // The duplicate case pairs this with a spelling that differs in the case of scheme and host
    // only. The two must count as one source, so comparison has to work on the normalised form.
    const std::string source = "https://updates.tovren.invalid/updates/tovren/v1/";
    const std::vector<ManifestCase> cases = {
        {"other product", [](Manifest& m) { m.product = "Tovren"; }, kIncompatibleManifestText},
        {"schema 2", [](Manifest& m) { m.schema = 2; }, kIncompatibleManifestText},
        {"sequence 0", [](Manifest& m) { m.sequence = 0; }, kIncompatibleManifestText},
        {"expires equal to issued", [](Manifest& m) { m.expires = m.issued; }, kIncompatibleManifestText},
        {"expires before issued", [](Manifest& m) { m.expires = m.issued - 1; }, kIncompatibleManifestText},
        {"window of 7776000 s", [](Manifest& m) { m.expires = m.issued + 7776000; }, "ok"},
        {"window of 7776001 s", [](Manifest& m) { m.expires = m.issued + 7776001; }, kIncompatibleManifestText},
        {"window broken and expired: the window decides",
         [](Manifest& m) {
             // The window is 7776002 - 1 = 7776001 seconds, one over the limit, and it also ended
             // long before kNow. Either rule could refuse it; the window must answer first.
             m.issued = 1;
             m.expires = 7776002;
         },
         kIncompatibleManifestText},
        {"now equal to expires", [](Manifest& m) { m.expires = kNow; }, kExpiredManifestText},
        {"now one before expires", [](Manifest& m) { m.expires = kNow + 1; }, "ok"},
        {"issued at now + 300", [](Manifest& m) { m.issued = kNow + 300; }, "ok"},
        {"issued at now + 301", [](Manifest& m) { m.issued = kNow + 301; }, kExpiredManifestText},
        {"expired, not checked", [](Manifest& m) { m.expires = kNow - 1; m.issued = kNow - 100; }, "ok", false},
        {"now near the top saturates",
         [](Manifest& m) {
             // With now = kMax - 100, adding the 300 seconds of tolerance would wrap round to 199,
             // and `issued` would look far in the future. Saturating at kMax keeps the manifest
             // valid.
             m.issued = kMax - 10;
             m.expires = kMax;
         },
         "ok", true, kMax - 100},
        {"expired and no sources: expiry decides", [](Manifest& m) { m.expires = kNow; m.sources.clear(); },
         kExpiredManifestText},
        {"no sources", [](Manifest& m) { m.sources.clear(); }, kSourceCountText},
        {"five sources",
         [](Manifest& m) {
             // Five well-formed, distinct sources, so nothing but the count can be at fault; the
             // next case shows that four pass.
             m.sources = {"https://a.invalid/u/", "https://b.invalid/u/", "https://c.invalid/u/",
                          "https://d.invalid/u/", "https://e.invalid/u/"};
         },
         kSourceCountText},
        {"four sources",
         [](Manifest& m) {
             m.sources = {"https://a.invalid/u/", "https://b.invalid/u/", "https://c.invalid/u/",
                          "https://d.invalid/u/"};
         },
         "ok"},
        {"plain http source: the source rule's text", [](Manifest& m) { m.sources = {"http://a.invalid/u/"}; },
         kSourceNotDirectory},
        {"source without the closing slash", [](Manifest& m) { m.sources.push_back("https://a.invalid/u"); },
         kSourceNotDirectory},
        {"duplicate source after normalisation",
         [source](Manifest& m) { m.sources = {source, "HTTPS://UPDATES.TOVREN.INVALID/updates/tovren/v1/"}; },
         kSourceDuplicateText},
        {"bad source before a duplicate",
         [source](Manifest& m) { m.sources = {"ftp://x.invalid/", source, source}; }, kSourceNotDirectory},
        {"no artifacts", [](Manifest& m) { m.artifacts.clear(); }, kArtifactCountText},
        {"65 artifacts",
         [](Manifest& m) {
             // These share one kind, so they repeat each other's key as well. The expected text
             // shows that the count is checked before duplicates.
             m.artifacts.clear();
             for (int i = 0; i < 65; ++i) m.artifacts.push_back(console_artifact(kKindLinux, 1000 + i));
         },
         kArtifactCountText},
        {"two console packages of one kind", [](Manifest& m) { m.artifacts.push_back(console_artifact(kKindLinux, 5)); },
         kArtifactFileText},
        {"same device and layout twice", [](Manifest& m) { m.artifacts.push_back(eota(5)); }, kArtifactFileText},
        {"same device, layout 7 profile b",
         [](Manifest& m) {
             // Replaces the layout 7 package, not adds to it, so its key stays unique and only the
             // other profile is being tried.
             m.artifacts[4] = make_eota_package({.layout = 7, .second_profile = true}).artifact;
         },
         "ok"},
        {"another device, same layout", [](Manifest& m) { m.artifacts.push_back(eota(5, testing::test_id("other"))); },
         "ok"},
        {"an artifact's rule", [](Manifest& m) { m.artifacts[2].version = "2.1.0"; }, kOta1LayoutText},
        {"first failing artifact decides",
         [](Manifest& m) {
             // Artifacts 1 and 3 are both broken in different ways. The answer must belong to
             // artifact 1, so checking follows list order and stops at the first fault.
             m.artifacts[1].kind = "console-macos";
             m.artifacts[3].version = "";
         },
         kUnsupportedTargetText},
        {"duplicate key before the duplicate's own fault",
         [](Manifest& m) {
             // Repeats the kind of artifact 0 and also has an empty version, which alone would
             // give kVersionText. The file text shows that the key is compared before the
             // artifact's own rules.
             Artifact again = console_artifact(kKindLinux);
             again.version = "";
             m.artifacts.push_back(again);
         },
         kArtifactFileText},
    };
    for (const ManifestCase& c : cases) {
        // A fresh manifest per case, so changes do not add up from one case to the next.
        Manifest m = good_manifest();
        c.change(m);
        EXPECT_EQ(text_of(check(m, c.expiry, c.now)), c.text) << c.name;
    }
}

// The same idea as ManifestCase for a single artifact, where neither the time nor the expiry
// switch plays a part.
struct ArtifactCase {
    const char* name;
    std::function<void(Artifact&)> change;
    std::string text;
};

// The base must pass before any case runs; otherwise a refusal could come from the base and not
// from the change. The ASSERT leaves only this helper, so the calling test carries on after it.
void run_artifact_cases(const Artifact& base, const std::vector<ArtifactCase>& cases) {
    ASSERT_TRUE(check_artifact_target(base, builtin_stage_b_pins()))
        << text_of(check_artifact_target(base, builtin_stage_b_pins()));
    for (const ArtifactCase& c : cases) {
        Artifact a = base;
        c.change(a);
        EXPECT_EQ(text_of(check_artifact_target(a, builtin_stage_b_pins())), c.text) << c.name;
    }
}

// Changes digest and path together. With the digest alone changed, the path would no longer match
// it, and the case would fail for that reason instead of the intended one.
void set_digest(Artifact& a, std::string sha, std::string_view extension) {
    a.sha256 = sha;
    a.path = object_path(sha, extension);
}

// Paired faults show the order of the checks: kind, then size, digest and path, then the general
// version rule, then the binding, and last the three-part version form for consoles. The general
// rule allows at most 31 characters: "1.2.3-" plus 25 letters passes, plus 26 does not.
TEST(ArtifactTarget, ConsolePackages) {
    // A digest of zeros passes for the artifact itself, where only its form counts. The same value
    // is refused below for chunks, device ids, images and catalogs.
    const std::string zero(64, '0');
    run_artifact_cases(
        console_artifact(kKindLinux),
        {
            {"unknown kind", [](Artifact& a) { a.kind = "console-linux-arm64-appimage"; }, kUnsupportedTargetText},
            {"unknown kind before a bad size", [](Artifact& a) { a.kind = ""; a.bytes = 0; }, kUnsupportedTargetText},
            {"0 bytes", [](Artifact& a) { a.bytes = 0; }, kArtifactFileText},
            {"exactly 96 MiB", [](Artifact& a) { a.bytes = 100663296; }, "ok"},
            {"one byte over 96 MiB", [](Artifact& a) { a.bytes = 100663297; }, kArtifactFileText},
            {"digest of zeros (only the form counts)", [zero](Artifact& a) { set_digest(a, zero, "appimage"); }, "ok"},
            {"upper-case digest",
             [](Artifact& a) {
                 std::string up = a.sha256;
                 // The cast to unsigned char is needed because std::toupper has undefined
                 // behaviour for negative char values.
                 for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                 // The path is rebuilt from the upper-case digest, so it still matches and the
                 // letter case is the only fault left.
                 set_digest(a, up, "appimage");
             },
             kArtifactFileText},
            {"63-digit digest", [](Artifact& a) { set_digest(a, a.sha256.substr(1), "appimage"); }, kArtifactFileText},
            {"path with the other extension", [](Artifact& a) { a.path = object_path(a.sha256, "exe"); },
             kArtifactFileText},
            {"path outside objects/", [](Artifact& a) { a.path = "../" + a.path; }, kArtifactFileText},
            {"bad path before a bad version", [](Artifact& a) { a.path += "x"; a.version = ""; }, kArtifactFileText},
            {"empty version", [](Artifact& a) { a.version = ""; }, kVersionText},
            {"32-character version", [](Artifact& a) { a.version = "1.2.3-" + std::string(26, 'a'); }, kVersionText},
            {"31-character version", [](Artifact& a) { a.version = "1.2.3-" + std::string(25, 'a'); }, "ok"},
            {"version with a plus", [](Artifact& a) { a.version = "1.2.3+build"; }, kVersionText},
            {"version with a space", [](Artifact& a) { a.version = "1.2.3 "; }, kVersionText},
            {"pre-release version", [](Artifact& a) { a.version = "1.2.3-rc.1"; }, "ok"},
            {"two-part version", [](Artifact& a) { a.version = "1.2"; }, kConsoleVersionText},
            {"leading zero", [](Artifact& a) { a.version = "1.02.3"; }, kConsoleVersionText},
            {"empty pre-release identifier", [](Artifact& a) { a.version = "1.2.3-rc..1"; }, kConsoleVersionText},
            {"binding on a console package", [](Artifact& a) { a.eota = eota().eota; }, kPlainTargetBindingText},
            {"binding before the version form", [](Artifact& a) { a.eota = eota().eota; a.version = "1"; },
             kPlainTargetBindingText},
        });
}

// Builds chunks with the given sizes and well-formed, distinct digests. The digests are hashes of
// a label, not of any chunk content, which suffices because the target check is given no file
// data.
std::vector<Blob> chunks_of(const std::vector<std::uint64_t>& sizes) {
    std::vector<Blob> out;
    for (std::uint64_t n : sizes) {
        // out.size() is the index of the chunk being built, so labels run "chunk 0", "chunk 1" and
        // so on, and equal sizes still get different digests.
        const std::string sha = common::sha256_hex(std::string_view("chunk " + std::to_string(out.size())));
        out.push_back(Blob{object_path(sha, "part"), n, sha});
    }
    return out;
}

TEST(ArtifactTarget, ChunkStructures) {
    Artifact console = console_artifact(kKindWindows, 30'000'000);
    // 20,971,520 is exactly 20 MiB, the largest chunk allowed, and the two sizes add up to the
    // 30,000,000 bytes of the artifact. The cases for nine chunks and for a chunk over 20 MiB keep
    // that total, so the sum cannot be what refuses them.
    console.chunks = chunks_of({20'971'520, 9'028'480});
    const std::string zero(64, '0');
    run_artifact_cases(
        console,
        {
            {"eight chunks",
             [](Artifact& a) { a.chunks = chunks_of({20'000'000, 2'000'000, 2'000'000, 2'000'000, 1'000'000,
                                                     1'000'000, 1'000'000, 1'000'000}); },
             "ok"},
            {"one chunk", [](Artifact& a) { a.chunks = chunks_of({30'000'000}); }, kChunkCountText},
            {"nine chunks", [](Artifact& a) { a.chunks = chunks_of({10'000'000, 10'000'000, 2'000'000, 2'000'000,
                                                                    2'000'000, 1'000'000, 1'000'000, 1'000'000,
                                                                    1'000'000}); },
             kChunkCountText},
            {"no chunks at all (empty list)", [](Artifact& a) { a.chunks = std::vector<Blob>{}; }, kChunkCountText},
            {"chunk over 20 MiB", [](Artifact& a) { a.chunks = chunks_of({20'971'521, 9'028'479}); }, kChunkFileText},
            {"chunk of 0 bytes", [](Artifact& a) { a.chunks = chunks_of({30'000'000, 0}); }, kChunkFileText},
            {"chunk with a zero digest",
             [zero](Artifact& a) { (*a.chunks)[1] = Blob{object_path(zero, "part"), 9'028'480, zero}; },
             kChunkFileText},
            {"chunk named .bin", [](Artifact& a) { (*a.chunks)[0].path = object_path((*a.chunks)[0].sha256, "bin"); },
             kChunkFileText},
            {"chunks short of the whole", [](Artifact& a) { (*a.chunks)[1].bytes -= 1; }, kChunkTotalText},
            {"chunks over the whole", [](Artifact& a) { (*a.chunks)[1].bytes += 1; }, kChunkTotalText},
            {"count before chunk form", [](Artifact& a) { a.chunks = chunks_of({0}); }, kChunkCountText},
        });

    Artifact big = console_artifact(kKindLinux, 100'000'000);
    // 4 x 20,971,520 + 16,113,920 = 100,000,000, still below the 96 MiB limit of 100,663,296. A
    // package this large needs at least five chunks.
    big.chunks = chunks_of({20'971'520, 20'971'520, 20'971'520, 20'971'520, 16'113'920});
    EXPECT_EQ(text_of(check_artifact_target(big, builtin_stage_b_pins())), "ok");

    Artifact ota1 = ota1_artifact();
    // Two chunks that add up to the full 4096 bytes, so neither count nor total is wrong. The
    // refusal is about the kind: this image may not be split.
    ota1.chunks = chunks_of({2048, 2048});
    EXPECT_EQ(text_of(check_artifact_target(ota1, builtin_stage_b_pins())), kOta1ChunksText);
}

// The size limit here is 1,572,864 bytes, far below that of consoles. The version has to end in
// "-ota1", but what precedes it is free: "x-ota1" passes although it is no three-part version.
TEST(ArtifactTarget, TwoSlotImage) {
    run_artifact_cases(ota1_artifact(),
                       {
                           {"1.5 MiB", [](Artifact& a) { a.bytes = 1572864; }, "ok"},
                           {"over 1.5 MiB", [](Artifact& a) { a.bytes = 1572865; }, kArtifactFileText},
                           {"console extension", [](Artifact& a) { a.path = object_path(a.sha256, "exe"); },
                            kArtifactFileText},
                           {"version without -ota1", [](Artifact& a) { a.version = "2.1.0"; }, kOta1LayoutText},
                           {"-ota1 inside only", [](Artifact& a) { a.version = "2.1.0-ota1-x"; }, kOta1LayoutText},
                           {"any version form with -ota1", [](Artifact& a) { a.version = "x-ota1"; }, "ok"},
                           {"binding", [](Artifact& a) { a.eota = eota().eota; }, kPlainTargetBindingText},
                       });
}

// Double faults fix the order here too: the version is checked before a missing binding, and the
// identity before the other binding fields. Thus layout 6 with a zero device id answers with the
// identity text, while the zero device id alone gives kEotaFieldsText.
TEST(ArtifactTarget, EncryptedPackages) {
    // Unlike the artifact's own digest, the digests and ids inside the binding must not be zero.
    const std::string zero(64, '0');
    // The base uses layout 5, and its identity value belongs to that layout. Flipping one bit of
    // its first character, or changing only the layout number, therefore breaks the match and
    // gives the same text.
    run_artifact_cases(
        eota(5),
        {
            {"1579968 bytes", [](Artifact& a) { a.bytes = 1579968; }, "ok"},
            {"1579969 bytes", [](Artifact& a) { a.bytes = 1579969; }, kArtifactFileText},
            {"bin extension", [](Artifact& a) { a.path = object_path(a.sha256, "bin"); }, kArtifactFileText},
            {"any version form", [](Artifact& a) { a.version = "nightly-7"; }, "ok"},
            {"no binding", [](Artifact& a) { a.eota.reset(); }, kMissingBindingText},
            {"no binding before the version", [](Artifact& a) { a.eota.reset(); a.version = "1 0"; }, kVersionText},
            {"identity refused: its text", [](Artifact& a) { a.eota->nvs_identity[0] ^= 1; },
             "Unknown HMAC/NVS/storage family"},
            {"layout 6: no profile", [](Artifact& a) { a.eota->layout = 6; }, "Unknown HMAC/NVS/storage family"},
            {"identity before the fields", [zero](Artifact& a) { a.eota->device_id = zero; a.eota->layout = 6; },
             "Unknown HMAC/NVS/storage family"},
            {"zero device id", [zero](Artifact& a) { a.eota->device_id = zero; }, kEotaFieldsText},
            {"upper-case device id",
             [](Artifact& a) { a.eota->device_id[0] = 'A'; a.eota->device_id[1] = 'B'; }, kEotaFieldsText},
            {"short recipient id", [](Artifact& a) { a.eota->recipient_id.pop_back(); }, kEotaFieldsText},
            {"zero image digest", [zero](Artifact& a) { a.eota->image_sha256 = zero; }, kEotaFieldsText},
            {"sequence 0", [](Artifact& a) { a.eota->sequence = "0"; }, kEotaFieldsText},
            {"sequence 01", [](Artifact& a) { a.eota->sequence = "01"; }, kEotaFieldsText},
            {"sequence 2^64", [](Artifact& a) { a.eota->sequence = "18446744073709551616"; }, kEotaFieldsText},
            {"sequence 2^64 - 1", [](Artifact& a) { a.eota->sequence = "18446744073709551615"; }, "ok"},
            {"catalog of 4095 bytes", [](Artifact& a) { a.eota->catalog.bytes = 4095; }, kEotaFieldsText},
            {"catalog named .part",
             [](Artifact& a) { a.eota->catalog.path = object_path(a.eota->catalog.sha256, "part"); }, kEotaFieldsText},
            {"zero catalog digest",
             [zero](Artifact& a) { a.eota->catalog = Blob{object_path(zero, "bin"), 4096, zero}; }, kEotaFieldsText},
            {"chunks 960 + rest",
             [](Artifact& a) {
                 // Exactly two chunks are expected: a first one of 960 bytes and the remainder.
                 // Taking the rest from a.bytes keeps the total right, so the 961 case below fails
                 // for the split and not for the sum.
                 a.chunks = chunks_of({960, a.bytes - 960});
             },
             "ok"},
            {"chunks 961 + rest",
             [](Artifact& a) { a.chunks = chunks_of({961, a.bytes - 961}); }, kEotaChunksText},
            {"three chunks", [](Artifact& a) { a.chunks = chunks_of({960, 1000, a.bytes - 1960}); }, kEotaChunksText},
            {"chunks 960 + short rest", [](Artifact& a) { a.chunks = chunks_of({960, a.bytes - 961}); },
             kChunkTotalText},
        });

}

// Refusals from the identity rules must reach the caller with their own wording, so the texts are
// spelled out here instead of being taken from a constant.
TEST(ArtifactTarget, StageBTargetsAnswerTheIdentityRulesText) {
    Artifact a = make_eota_package({.layout = 9}).artifact;
    // Layout 9 must pass unchanged first, so that the refusal below can be put down to the removed
    // values.
    ASSERT_TRUE(check_artifact_target(a, builtin_stage_b_pins()))
        << text_of(check_artifact_target(a, builtin_stage_b_pins()));
    // Layout 9 stays, but without its family it no longer forms a valid Stage B target.
    Artifact no_family = a;
    no_family.eota->family.reset();
    no_family.eota->build.reset();
    EXPECT_EQ(text_of(check_artifact_target(no_family, builtin_stage_b_pins())), "Stage B NVS/family mismatch");
    // The reverse mix: a layout 5 package that carries the keyset of the layout 9 one. `build` is
    // cleared in both variants, so neither answer depends on it.
    Artifact stage_a = eota(5);
    stage_a.eota->keyset = a.eota->keyset;
    stage_a.eota->build.reset();
    EXPECT_EQ(text_of(check_artifact_target(stage_a, builtin_stage_b_pins())), "Stage A trust is fixed");
}

TEST(ArtifactKey, KindOrKindLayoutAndDevice) {
    // A console key is the kind alone, which is why a manifest can hold just one package per
    // console kind.
    EXPECT_EQ(artifact_key(console_artifact(kKindLinux)), "console-linux-x86_64-appimage");
    const Artifact e = eota(7, testing::test_id("k"));
    // Layout and device join the key for receiver packages, so one device may have layouts 5 and 7
    // side by side, and two devices may share a layout.
    EXPECT_EQ(artifact_key(e), "receiver-esp32s3-eota:7:" + testing::test_id("k"));
}

// Two different refusals are kept apart. Text that gives no unsigned 64-bit value answers
// kOtaSequenceText, while text that gives one but is zero or not in its shortest form answers
// kOtaSequenceCanonicalText.
TEST(OtaSequence, CanonicalU64Text) {
    struct Case {
        std::string text;
        std::string answer;  // the value, or the text
    };
    // Borderline entries: "+1" reads as 1 but is not canonical, whereas "++1" does not read at
    // all. "018446744073709551615" still fits once the zero is ignored, so its fault is the form,
    // while 18446744073709551616 is one too large to be a value.
    const std::vector<Case> cases = {
        {"1", "1"},
        {"42", "42"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", kOtaSequenceText},
        {"99999999999999999999", kOtaSequenceText},
        {"", kOtaSequenceText},
        {"+", kOtaSequenceText},
        {"-", kOtaSequenceText},
        {"-1", kOtaSequenceText},
        {"1a", kOtaSequenceText},
        {" 1", kOtaSequenceText},
        {"1.0", kOtaSequenceText},
        {"++1", kOtaSequenceText},
        {"0", kOtaSequenceCanonicalText},
        {"00", kOtaSequenceCanonicalText},
        {"01", kOtaSequenceCanonicalText},
        {"+1", kOtaSequenceCanonicalText},
        {"+0", kOtaSequenceCanonicalText},
        {"018446744073709551615", kOtaSequenceCanonicalText},
    };
    for (const Case& c : cases) {
        const auto v = parse_ota_sequence(c.text);
        // A parsed value is turned back into text, so one column holds either the number or the
        // error.
        EXPECT_EQ(v ? std::to_string(*v) : v.error(), c.answer) << '"' << c.text << '"';
    }
}

TEST(TextRules, PlainVersionAndHexPrefix) {
    // Three numbers of at most eight digits without leading zeros: 12345678 passes and 123456789
    // does not. This is stricter than parse_semver, which also takes pre-release parts and far
    // larger numbers.
    for (const char* ok : {"0.0.0", "1.2.3", "12345678.0.99999999", "10.20.30"}) EXPECT_TRUE(is_plain_version(ok)) << ok;
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.03", "123456789.0.0", "1.2.3-rc", "1..3", "1.2.3.",
                            "a.b.c", "+1.2.3", "1.2. 3"}) {
        EXPECT_FALSE(is_plain_version(bad)) << bad;
    }
    // Exactly two hex digits, lower case only, so "A1" is refused although it is valid hex.
    for (const char* ok : {"00", "a1", "ff", "9c"}) EXPECT_TRUE(is_hex_prefix(ok)) << ok;
    for (const char* bad : {"", "a", "abc", "A1", "g0", "0x"}) EXPECT_FALSE(is_hex_prefix(bad)) << bad;
}

TEST(SemVerPrecedence, OrdersLikeTheRules) {
    // Each version sorts strictly before the next.
    const std::vector<std::string> ascending = {
        "0.0.1",         "0.1.0",       "0.9.9",       "1.0.0-0",     "1.0.0-1",       "1.0.0-2",
        "1.0.0-10",      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",       "1.0.1",       "1.2.0",         "1.10.0",
        "2.0.0",         "18446744073709551615.0.0",
    };
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        const auto a = parse_semver(ascending[i]);
        ASSERT_TRUE(a) << ascending[i];
        EXPECT_EQ(compare_semver(*a, *a), 0) << ascending[i];
        // Compares every later version and not just the next one: 20 entries give 190 pairs.
        // Testing both directions catches a comparison that is right one way round only.
        for (std::size_t j = i + 1; j < ascending.size(); ++j) {
            const auto b = parse_semver(ascending[j]);
            ASSERT_TRUE(b) << ascending[j];
            EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[j];
            EXPECT_GT(compare_semver(*b, *a), 0) << ascending[j] << " > " << ascending[i];
        }
    }
    // Build metadata takes part in parsing but not in precedence, so these two compare as equal.
    EXPECT_EQ(compare_semver(*parse_semver("1.2.3+build.5"), *parse_semver("1.2.3")), 0);
    // Covers leading zeros in numeric identifiers, empty identifiers, characters outside the
    // allowed set, and a major number of 2^64, one more than 64 bits can hold.
    for (const char* bad : {"1.2", "1.2.3.4", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3+a..b", "01.2.3",
                            "18446744073709551616.0.0", "1.2.3-a_b", "", "1.2.-3"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
    EXPECT_TRUE(parse_semver("1.2.3-0a.01a"));  // alphanumeric identifiers may start with 0
    // The version this test is built with must satisfy both forms. One with a pre-release suffix
    // would pass here but fail the plain check on the next line.
    EXPECT_TRUE(parse_semver(TOVREN_TEST_VERSION)) << TOVREN_TEST_VERSION;
    EXPECT_TRUE(is_plain_version(TOVREN_TEST_VERSION)) << TOVREN_TEST_VERSION;
}

TEST(ArtifactWriter, AbsentOptionalValuesAreLeftOut) {
    const Artifact plain = console_artifact(kKindLinux, 10, "1.0.0");
    // The whole text is compared, so key order and spacing are pinned along with the values. An
    // absent binding or chunk list leaves no key behind, not even a null.
    EXPECT_EQ(write_artifact(plain), R"({"kind":"console-linux-x86_64-appimage","version":"1.0.0","path":")" + plain.path +
                                         R"(","bytes":10,"sha256":")" + plain.sha256 + R"("})");

    Artifact e = eota(5);
    // With `build` cleared, none of the three trailing optionals may appear: in the expected text
    // the binding closes straight after the catalog. The chunks follow outside the binding.
    e.eota->build.reset();
    e.chunks = chunks_of({960, e.bytes - 960});
    const std::string text = write_artifact(e);
    const auto& t = *e.eota;
    // `sequence` is written as a quoted string, while `layout` and `bytes` are bare numbers. A
    // change of type would break this comparison even if the digits stayed the same.
    EXPECT_EQ(text, R"({"kind":"receiver-esp32s3-eota","version":"1.4.0","path":")" + e.path + R"(","bytes":)" +
                        std::to_string(e.bytes) + R"(,"sha256":")" + e.sha256 + R"(","eota":{"device_id":")" +
                        t.device_id + R"(","layout":5,"sequence":"7","recipient_id":")" + t.recipient_id +
                        R"(","image_sha256":")" + t.image_sha256 + R"(","nvs_identity":")" + t.nvs_identity +
                        R"(","catalog":)" + write_blob(t.catalog) + R"(},"chunks":[)" + write_blob((*e.chunks)[0]) +
                        "," + write_blob((*e.chunks)[1]) + "]}");
    EXPECT_EQ(write_blob(t.catalog),
              R"({"path":")" + t.catalog.path + R"(","bytes":4096,"sha256":")" + t.catalog.sha256 + R"("})");
    // There are two ways to a blob's JSON, one through a JSON value and one straight to text. They
    // must agree byte for byte.
    EXPECT_EQ(blob_json(t.catalog).dump(), write_blob(t.catalog));

    // Present optionals come out after the catalog in their order, and what is written reads back.
    Artifact full = make_eota_package({.layout = 10}).artifact;
    const std::string full_text = write_artifact(full);
    const auto at_catalog = full_text.find("\"catalog\"");
    const auto at_family = full_text.find("\"family\":\"stage-b\"");
    const auto at_keyset = full_text.find("\"keyset\":{");
    const auto at_build = full_text.find("\"build\":{");
    // find returns npos, the largest value, for a missing key. With at_build known to be real, the
    // three strict comparisons below can hold only if the other keys were found too.
    ASSERT_NE(at_build, std::string::npos);
    EXPECT_LT(at_catalog, at_family);
    EXPECT_LT(at_family, at_keyset);
    EXPECT_LT(at_keyset, at_build);
    // Runs over an artifact without a binding, one with chunks and no trailing optionals, and one
    // with the optionals present. Comparing the rewritten text shows that reading lost nothing
    // that the writer puts out.
    for (const Artifact& a : {plain, e, full}) {
        const auto back = common::json::read<Artifact>(write_artifact(a), {.max_bytes = 65536});
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(write_artifact(*back), write_artifact(a));
    }
}

TEST(EncryptedTargetRecord, ArrayFormMayDropTheThreeTrailingOptionals) {
    const EncryptedTarget t = *eota(5).eota;
    // The array form is positional: device id, layout, sequence, recipient id, image digest,
    // identity, catalog, then family, keyset and build. The closing bracket is left off on
    // purpose, so that each tail can end the array at a different length.
    const std::string head = R"([")" + t.device_id + R"(",5,"7",")" + t.recipient_id + R"(",")" + t.image_sha256 +
                             R"(",")" + t.nvs_identity + R"(",)" + write_blob(t.catalog);
    // The tails supply none, one, two and three of the trailing values, and null is accepted in
    // their place.
    for (const std::string& tail : {std::string("]"), std::string(",null]"), std::string(R"(,"fam",null])"),
                                    std::string(R"(,null,null,{"x":1}])")}) {
        const auto read = common::json::read<EncryptedTarget>(head + tail, {.max_bytes = 65536});
        ASSERT_TRUE(read) << tail << ": " << read.error();
        EXPECT_EQ(read->catalog.sha256, t.catalog.sha256);
    }
    const auto with_build = common::json::read<EncryptedTarget>(head + R"(,null,null,{"x":1}])", {.max_bytes = 65536});
    // Reading through the arrow without a check first is fine here: the loop above has already
    // read the same text, and its ASSERT would have ended the test on failure.
    ASSERT_TRUE(with_build->build);
    EXPECT_EQ((*with_build->build)["x"], 1);
    // A null in the family position leaves the member empty, the same as when the position is
    // missing.
    EXPECT_FALSE(with_build->family);

    // Ends after the sixth value. The catalog is the last required position, so leaving it out is
    // refused, unlike the three after it.
    const std::string no_catalog = R"([")" + t.device_id + R"(",5,"7",")" + t.recipient_id + R"(",")" +
                                   t.image_sha256 + R"(",")" + t.nvs_identity + R"("])";
    EXPECT_FALSE(common::json::read<EncryptedTarget>(no_catalog, {.max_bytes = 65536}));
    // Four values after the catalog make eleven in total, one more than the record has, and nulls
    // do not excuse the surplus.
    EXPECT_FALSE(common::json::read<EncryptedTarget>(head + ",null,null,null,null]", {.max_bytes = 65536}));
    // The object form: exact keys, no repeats.
    const std::string object = common::json::write_compact(encrypted_target_json(t));
    EXPECT_TRUE(common::json::read<EncryptedTarget>(object, {.max_bytes = 65536}));
    std::string extra = object;
    // size() - 1 is the position of the closing brace, so the new key lands inside the object as
    // its last member.
    extra.insert(extra.size() - 1, R"(,"note":1)");
    EXPECT_FALSE(common::json::read<EncryptedTarget>(extra, {.max_bytes = 65536}));
    std::string repeated = object;
    // The repeated key has the value it already had, 5, so the refusal is for the repetition
    // itself and not for a conflict between two values.
    repeated.insert(repeated.size() - 1, R"(,"layout":5)");
    EXPECT_FALSE(common::json::read<EncryptedTarget>(repeated, {.max_bytes = 65536}));
}

}  // namespace
}  // namespace signed_updates
