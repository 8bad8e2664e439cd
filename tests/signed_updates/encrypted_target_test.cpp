/*
 * Damages a well-formed encrypted package in one or more places and compares the exact text the
 * header binding check answers. Table cases work on a copy of a package that binds, changing it
 * through the header or catalog spec, in the artifact, or directly in the bytes. Where two things
 * are wrong at once, the expected text fixes which check answers first, so reordering the checks
 * can break a case. The other tests cover image widths, layouts, the variant that sees only the
 * first 960 bytes, and the hex list helper.
 */
#include "signed_updates/encrypted_target.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "support/signed_updates/release_kit.h"

namespace signed_updates {
namespace {

using testing::EotaPackage;
using testing::make_eota_package;

// Folds success into "ok", so one string comparison covers both a pass and the exact reason for a
// refusal.
std::string text_of(const common::Status& s) { return s ? std::string("ok") : s.error(); }

std::string bind(const EotaPackage& p) {
    return text_of(check_header_binding(p.artifact, p.package, p.catalog, builtin_stage_b_pins()));
}

// After editing bytes by hand: the artifact promises what the package and catalog now hold.
void resign_package(EotaPackage& p) {
    // Size, digest and path all have to follow the edited bytes. With the old digest the answer
    // would be kDownloadMismatchText, and the later check under test would not be reached.
    p.artifact.bytes = p.package.size();
    p.artifact.sha256 = common::sha256_hex(p.package);
    p.artifact.path = object_path(p.artifact.sha256, "eota");
}
void resign_catalog(EotaPackage& p) {
    // The size stays fixed at 4096, so this suits edits that keep the catalog's length. Without it
    // a changed byte ends at the digest comparison with kPackageLengthText.
    const std::string sha = common::sha256_hex(p.catalog);
    p.artifact.eota->catalog = Blob{object_path(sha, "bin"), 4096, sha};
}

struct Case {
    const char* name;
    std::function<void(EotaPackage&)> change;  // runs on a fresh package; the case calls rebuild itself
    std::string text;
};

// The unchanged package must bind first, or a case could fail because of the options alone. Each
// case gets its own copy, so changes do not add up. ASSERT_EQ leaves only this helper, while
// EXPECT_EQ lets the remaining cases run.
void run(const testing::EotaOptions& options, const std::vector<Case>& cases) {
    const EotaPackage base = make_eota_package(options);
    ASSERT_EQ(bind(base), "ok");
    for (const Case& c : cases) {
        EotaPackage p = base;
        c.change(p);
        EXPECT_EQ(bind(p), c.text) << c.name;
    }
}

// Header fields changed through the HeaderSpec; rebuild() keeps the artifact's size and digest in step.
std::function<void(EotaPackage&)> header(std::function<void(testing::HeaderSpec&)> f) {
    // f is captured by value, because the table keeps the returned function after the parameter is
    // gone.
    return [f](EotaPackage& p) {
        f(p.header_spec);
        testing::rebuild(p);
    };
}
// The spec is changed before rebuild(), which writes the catalog and its digest from it. A bad
// field therefore gets past the digest comparison and reaches the catalog checks.
std::function<void(EotaPackage&)> catalog(std::function<void(testing::CatalogSpec&)> f) {
    return [f](EotaPackage& p) {
        f(p.catalog_spec);
        testing::rebuild(p);
    };
}

// The starting package holds an image of 69632 bytes, which is 17 blocks of 4096, with sequence 7
// and one catalog entry. The numbers in the cases are chosen around these values.
TEST(HeaderBinding, EveryFieldInOrder) {
    const std::string other = common::sha256_hex(std::string_view("other"));
    // Layout 7 binds in LayoutsAndSharedBodies, so its storage id is refused here only because the
    // package has another layout.
    const std::string other_storage = testing::profile_values(7).storage_id;
    run({}, {
        // download
        {"one byte changed", [](EotaPackage& p) { p.package[2000] ^= 1; }, kDownloadMismatchText},
        {"one byte more", [](EotaPackage& p) { p.package.push_back(0); }, kDownloadMismatchText},
        {"shorter than a header",
         [](EotaPackage& p) {
             // One byte under the 960-byte header. The artifact is brought into line afterwards,
             // so the length is refused and not the download digest.
             p.package.resize(959);
             resign_package(p);
         },
         kPackageLengthText},
        // binding and identity
        {"no binding", [](EotaPackage& p) { p.artifact.eota.reset(); }, kNoBindingText},
        {"identity refused", [](EotaPackage& p) { p.artifact.eota->family = "stage-b"; }, "Stage A trust is fixed"},
        {"no identity profile", [](EotaPackage& p) { p.artifact.eota->nvs_identity[3] ^= 1; },
         kUnknownProfileText},
        {"header names another layout's storage",
         header([other_storage](testing::HeaderSpec& h) { h.layout_identity = other_storage; }), kStorageFamilyText},
        {"storage before sizes",
         [other_storage](EotaPackage& p) {
             p.header_spec.layout_identity = other_storage;
             testing::rebuild(p);
             // Removed after rebuild(), which would otherwise write all 4096 bytes again. The
             // wrong storage id still answers first.
             p.catalog.pop_back();
         },
         kStorageFamilyText},
        // sizes and catalog digest
        {"catalog of 4095 bytes", [](EotaPackage& p) { p.catalog.pop_back(); }, kPackageLengthText},
        {"catalog blob of 4097 bytes", [](EotaPackage& p) { p.artifact.eota->catalog.bytes = 4097; },
         kPackageLengthText},
        {"catalog digest differs", [](EotaPackage& p) { p.catalog[1000] ^= 1; }, kPackageLengthText},
        {"kind", [](EotaPackage& p) { p.artifact.kind = std::string(kKindOta1); }, kPackageLengthText},
        {"sizes before the header frame",
         [](EotaPackage& p) {
             p.header_spec.magic = "QKENC002";
             testing::rebuild(p);
             // Flipped after rebuild(), so the digest in the artifact is that of the catalog
             // before the flip. The bad magic is present too, but the catalog digest is compared
             // first.
             p.catalog[7] ^= 1;
         },
         kPackageLengthText},
        // header frame
        {"magic", header([](testing::HeaderSpec& h) { h.magic = "QKENC002"; }), kHeaderMismatchText},
        {"version 2", header([](testing::HeaderSpec& h) { h.version = 2; }), kHeaderMismatchText},
        {"flags 2", header([](testing::HeaderSpec& h) { h.flags = 2; }), kHeaderMismatchText},
        {"flags 1 without chunks", header([](testing::HeaderSpec& h) { h.flags = 1; }), "ok"},
        {"flags 0 with chunks",
         [](EotaPackage& p) {
             // An empty list still counts as chunks, since the optional is set. The rule runs one
             // way: flags 1 without chunks is accepted.
             p.artifact.chunks = std::vector<Blob>{};
             testing::rebuild(p);
         },
         kHeaderMismatchText},
        {"storage text", header([](testing::HeaderSpec& h) { h.storage_text = "TOVREN-S3-8M"; }), kHeaderMismatchText},
        {"storage padding not zero",
         header([](testing::HeaderSpec& h) { h.storage_text = std::string("TOVREN-S3-4M\0\0\0\1", 16); }),
         kHeaderMismatchText},
        {"reserved word", header([](testing::HeaderSpec& h) { h.reserved = 1; }), kHeaderMismatchText},
        // ids
        {"device id", header([other](testing::HeaderSpec& h) { h.device_id = other; }), kHeaderMismatchText},
        {"recipient id", header([other](testing::HeaderSpec& h) { h.recipient_id = other; }), kHeaderMismatchText},
        {"recipient id not hex in the target",
         [](EotaPackage& p) { p.artifact.eota->recipient_id[0] = 'X'; }, common::kInvalidHexText},
        {"image digest", header([other](testing::HeaderSpec& h) { h.image_sha256 = other; }), kHeaderMismatchText},
        // sequence and image frame
        {"header frame before the target sequence",
         [](EotaPackage& p) {
             // The leading zero alone gives kOtaSequenceCanonicalText. With the magic broken as
             // well, the header frame answers first.
             p.artifact.eota->sequence = "07";
             p.header_spec.magic = "XXXXXXXX";
             testing::rebuild(p);
         },
         kHeaderMismatchText},
        {"target sequence with a leading zero", [](EotaPackage& p) { p.artifact.eota->sequence = "07"; },
         kOtaSequenceCanonicalText},
        {"target sequence 0", [](EotaPackage& p) { p.artifact.eota->sequence = "0"; }, kOtaSequenceCanonicalText},
        {"header sequence", header([](testing::HeaderSpec& h) { h.sequence = 8; }), kHeaderMismatchText},
        {"header sequence high word", header([](testing::HeaderSpec& h) { h.sequence = 7 + (1ull << 32); }),
         kHeaderMismatchText},
        {"width 73728: off the 64 KiB step",
         [](EotaPackage& p) {
             // Widths must be 4096 + n * 65536. Here (73728 - 4096) % 65536 = 4096, so the width
             // is refused although it is a whole number of 4096-byte blocks.
             p.header_spec.width = 73728;
             // Follows the width, so header and catalog still agree on the image size.
             p.catalog_spec.entries[0].size = 73728;
             testing::rebuild(p);
         },
         kHeaderMismatchText},
        {"width 1638400: over the largest image",
         [](EotaPackage& p) {
             // Off the step too, since (1638400 - 4096) % 65536 = 61440, but the size limit is
             // checked before the header fields.
             p.header_spec.width = 1638400;
             testing::rebuild(p);
         },
         kPackageLengthText},
        {"width 4096",
         [](EotaPackage& p) {
             // This is n = 0 in 4096 + n * 65536: on the step, yet below the smallest image of
             // 69632 bytes.
             p.header_spec.width = 4096;
             testing::rebuild(p);
         },
         kHeaderMismatchText},
        {"block size 8192", header([](testing::HeaderSpec& h) { h.block_size = 8192; }), kHeaderMismatchText},
        {"block count one more", header([](testing::HeaderSpec& h) { h.block_count = 18; }), kHeaderMismatchText},
        {"ciphertext one byte long",
         [](EotaPackage& p) {
             // An image of 69632 bytes makes a package of 960 + 69632 + 17 * 16 = 70864 bytes. The
             // extra byte is covered by the new digest, so only the comparison with the header's
             // width can find it.
             p.package.push_back(0);
             resign_package(p);
         },
         kHeaderMismatchText},
        // catalog frame
        {"catalog magic", catalog([](testing::CatalogSpec& c) { c.magic = "QKCAT002"; }), kCatalogMismatchText},
        {"catalog version", catalog([](testing::CatalogSpec& c) { c.version = 0; }), kCatalogMismatchText},
        {"catalog count 0", catalog([](testing::CatalogSpec& c) { c.count = 0; }), kCatalogMismatchText},
        {"catalog count 3", catalog([](testing::CatalogSpec& c) { c.count = 3; }), kCatalogMismatchText},
        {"catalog NVS identity",
         catalog([](testing::CatalogSpec& c) { c.nvs_identity = testing::profile_values(5, true).nvs_identity; }),
         kCatalogMismatchText},
        {"entry space after the entries not zero",
         catalog([](testing::CatalogSpec& c) {
             // Two entries are written but the count says one. The second then lies in space that
             // has to be zero, so no entry can stay behind uncounted.
             c.entries.push_back(c.entries[0]);
             c.count = 1;
         }),
         kCatalogMismatchText},
        {"fill not 0xFF",
         [](EotaPackage& p) {
             p.catalog[4095] = 0xFE;
             // Without this the digest comparison would answer with kPackageLengthText before the
             // fill is looked at.
             resign_catalog(p);
         },
         kCatalogMismatchText},
        {"catalog frame before the bounds",
         catalog([](testing::CatalogSpec& c) {
             // Magic and offset are both wrong; the frame is settled before the entry's numbers
             // are judged.
             c.magic = "QKCAT000";
             c.entries[0].offset = 0;
         }),
         kCatalogMismatchText},
        // catalog entries
        {"entry offset 287", catalog([](testing::CatalogSpec& c) { c.entries[0].offset = 287; }), kCatalogBoundsText},
        {"entry offset size - 80", catalog([](testing::CatalogSpec& c) { c.entries[0].offset = 69632 - 80; }), "ok"},
        {"entry offset size - 79", catalog([](testing::CatalogSpec& c) { c.entries[0].offset = 69632 - 79; }),
         kCatalogBoundsText},
        {"entry size below the smallest image",
         catalog([](testing::CatalogSpec& c) { c.entries.insert(c.entries.begin(), {69631, 288, "00"}); }),
         kCatalogBoundsText},
        {"second entry over the largest image",
         catalog([other](testing::CatalogSpec& c) { c.entries.push_back({1572865, 288, other}); }),
         kCatalogBoundsText},
        {"no entry authorises the image",
         catalog([other](testing::CatalogSpec& c) { c.entries[0].digest = other; }), kCatalogAuthorisationText},
        {"size differs from the header",
         catalog([](testing::CatalogSpec& c) { c.entries[0].size = 135168; }), kCatalogAuthorisationText},
        {"two entries authorise the image",
         catalog([](testing::CatalogSpec& c) { c.entries.push_back(c.entries[0]); }), kCatalogAuthorisationText},
        {"two entries, one authorises",
         catalog([other](testing::CatalogSpec& c) { c.entries.push_back({135168, 4096, other}); }), "ok"},
        {"same digest at another size beside the authorising one",
         catalog([](testing::CatalogSpec& c) { c.entries.push_back({135168, 288, c.entries[0].digest}); }), "ok"},
        {"bounds before the authorisation count",
         catalog([](testing::CatalogSpec& c) {
             // A doubled entry alone gives kCatalogAuthorisationText, because exactly one entry
             // has to match both the image's digest and its size.
             c.entries.push_back(c.entries[0]);
             // Offsets run from 288 to size - 80: for 69632 bytes, 69552 passes and 69553 does
             // not. 100 is too low, and that is reported before matching entries are counted.
             c.entries[1].offset = 100;
         }),
         kCatalogBoundsText},
    });
}

TEST(HeaderBinding, ImageWidthsOnTheStep) {
    // These are 4096 + n * 65536 for n = 1, 2, 7 and 23.
    for (std::uint32_t w : {69632u, 69632u + 65536u, 135168u + 65536u * 5u, 1511424u}) {
        EotaPackage p = make_eota_package({.width = w});
        EXPECT_EQ(bind(p), "ok") << w;
    }
    // The largest image with its 16-byte block tags is the largest package.
    const EotaPackage largest = make_eota_package({.width = 1511424});
    // 1511424 / 4096 = 369 blocks, each with a 16-byte tag, so the sum is 960 + 1511424 + 5904 =
    // 1518288.
    EXPECT_EQ(largest.package.size(), 960u + 1511424u + 16u * 369u);
    EXPECT_EQ((1572864u - 4096u) % 65536u, 61440u);  // 1572864 itself is off the step
    // The header text, not kPackageLengthText, shows that this package passes the size limit and
    // is refused by the step.
    EXPECT_EQ(bind(make_eota_package({.width = 1572864})), kHeaderMismatchText);
}

TEST(HeaderBinding, LayoutsAndSharedBodies) {
    EXPECT_EQ(bind(make_eota_package({.layout = 7})), "ok");
    EXPECT_EQ(bind(make_eota_package({.layout = 7, .second_profile = true})), "ok");
    EXPECT_EQ(bind(make_eota_package({.layout = 5, .second_profile = true})), "ok");
    EXPECT_EQ(bind(make_eota_package({.layout = 9})), "ok");
    EXPECT_EQ(bind(make_eota_package({.chunked = true})), "ok");
    EXPECT_EQ(bind(make_eota_package({.with_build = false})), "ok");
    // A keyset that is not pinned is refused by the identity rules before the header is read.
    EotaPackage unpinned = make_eota_package({.layout = 10});
    // Changed in the artifact without rebuild(), so package and catalog stay as they were.
    unpinned.artifact.eota->keyset->keyset_id.back() ^= 1;
    unpinned.artifact.eota->build.reset();
    EXPECT_EQ(bind(unpinned), kNotPinnedText);
}

// This variant gets the first 960 bytes, the total length and the catalog. It never sees the body,
// so it cannot compare the package's digest; that part belongs to check_header_binding.
TEST(HeaderBinding, TheHeaderCheckTakesTheTotalLength) {
    const EotaPackage p = make_eota_package();
    const auto header = std::span<const std::uint8_t>(p.package).first(960);
    EXPECT_TRUE(check_encrypted_header(p.artifact, header, p.package.size(), p.catalog, builtin_stage_b_pins()));
    // The header is unchanged and only the stated total is 16 bytes too long, so the caller must
    // pass the real length.
    EXPECT_EQ(text_of(check_encrypted_header(p.artifact, header, p.package.size() + 16, p.catalog,
                                             builtin_stage_b_pins())),
              kPackageLengthText);
    EXPECT_EQ(text_of(check_encrypted_header(p.artifact, header.first(959), p.package.size(), p.catalog,
                                             builtin_stage_b_pins())),
              kPackageLengthText);
    Artifact none = p.artifact;
    none.eota.reset();
    EXPECT_EQ(text_of(check_encrypted_header(none, header, p.package.size(), p.catalog, builtin_stage_b_pins())),
              kNoBindingText);
}

// True as soon as one element is not 64 hex digits, which makes an empty list false.
TEST(Sha256HexList, AnyNotSha256Hex) {
    EXPECT_FALSE(any_not_sha256_hex({}));
    EXPECT_TRUE(any_not_sha256_hex({"abc"}));
    // Upper-case digits count as hex here, unlike in a release envelope.
    EXPECT_FALSE(any_not_sha256_hex({std::string(64, 'A')}));
    EXPECT_FALSE(any_not_sha256_hex({std::string(64, 'f'), std::string(64, '0')}));
    // The bad element comes second, so looking at the first alone would not be enough.
    EXPECT_TRUE(any_not_sha256_hex({std::string(64, 'f'), std::string(64, 'g')}));
    EXPECT_TRUE(any_not_sha256_hex({std::string(65, 'a')}));
}

}  // namespace
}  // namespace signed_updates
