/*
 * Checks that a downloaded encrypted package and its catalog are what the signed target describes.
 * check_header_binding verifies the whole package's size and digest, then passes its leading
 * header to check_encrypted_header. That function compares identity, storage, lengths, header
 * fields and catalog entries in a fixed order and answers with the text of the first failure. The
 * small readers at the top do no bounds checks, so the length checks must stay ahead of them.
 */
#include "signed_updates/encrypted_target.h"

#include <algorithm>
#include <cstring>

#include "common/hex.h"

namespace signed_updates {

namespace {

constexpr std::string_view kHeaderMagic = "QKENC001";
constexpr std::string_view kCatalogMagic = "QKCAT001";
constexpr std::string_view kStorageIdText = "TOVREN-S3-4M";
// The entry table starts at 64 and has room for two entries of 40 bytes: 64 + 2 * 40 = 144.
constexpr std::size_t kCatalogEntriesEnd = 144;
constexpr std::size_t kCatalogFillStart = 528;
constexpr std::uint32_t kCatalogOffsetMin = 288;

// Little-endian. Each byte is widened to 32 bits before its shift, since a plain byte would
// promote to signed int and a high byte shifted by 24 could overflow it. The caller guarantees
// four bytes at at.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint64_t u64_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(u32_at(b, at)) | static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32;
}

bool bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Compares the characters of text without a terminator; b must hold at least at + text.size()
// bytes.
bool text_at(std::span<const std::uint8_t> b, std::size_t at, std::string_view text) {
    return std::equal(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

// The hex field decoded must equal `width` header bytes at `at`; a decoding failure is its own text.
common::Status hex_field_equals(std::string_view hex, std::span<const std::uint8_t> header, std::size_t at,
                                std::size_t width) {
    const auto bytes = common::decode_hex(hex);
    if (!bytes) return common::Unexpected(common::kInvalidHexText);
    if (!bytes_equal(*bytes, header.subspan(at, width))) return common::Unexpected(kHeaderMismatchText);
    return {};
}

// Checks the header fields that do not depend on the target's values: the magic, a 1 at offset 8,
// flags of 0 or 1, the storage text with its padding, and a zero word at 188. Flags of 0 are
// refused for an artifact delivered in chunks. The storage text fills bytes 16 to 27, so the zero
// padding runs from 28 to 31.
bool header_frame_holds(const Artifact& a, std::span<const std::uint8_t> h) {
    const std::uint32_t flags = u32_at(h, 12);
    if (!text_at(h, 0, kHeaderMagic) || u32_at(h, 8) != 1 || flags > 1) return false;
    if (flags == 0 && a.chunks) return false;
    if (!text_at(h, 16, kStorageIdText) ||
        !std::all_of(h.begin() + 28, h.begin() + 32, [](std::uint8_t b) { return b == 0; })) {
        return false;
    }
    return u32_at(h, 188) == 0;
}

// The image length w must be 4096 plus a multiple of 65536, and the package must be exactly
// header, image and 16 bytes per 4096-byte block. For w = 69632 there are 17 blocks, so the total
// is 960 + 69632 + 272 = 70864.
bool image_frame_holds(std::span<const std::uint8_t> h, std::uint64_t total_length) {
    const std::uint32_t w = u32_at(h, 168);
    // The minimum is tested first, so the unsigned subtraction cannot wrap.
    if (w < kImageMinBytes || w > kImageMaxBytes || (w - kImageBlockBytes) % kImageWidthStep != 0) return false;
    if (u32_at(h, 172) != kImageBlockBytes || u32_at(h, 176) != w / kImageBlockBytes) return false;
    return total_length == kEotaHeaderBytes + w + 16ull * (w / kImageBlockBytes);
}

}  // namespace

common::Status check_encrypted_header(const Artifact& a, std::span<const std::uint8_t> header,
                                      std::uint64_t total_length, std::span<const std::uint8_t> catalog,
                                      const StageBPins& pins) {
    if (!a.eota) return common::Unexpected(kNoBindingText);
    const EncryptedTarget& t = *a.eota;
    // The header reads below reach offset 191, and this exact length is what keeps them in range.
    if (header.size() != kEotaHeaderBytes) return common::Unexpected(kPackageLengthText);
    if (common::Status ok = check_target_identity(t, pins); !ok) return ok;

    common::Expected<nlohmann::json> profile = identity_profile_for(t);
    if (!profile) return common::Unexpected(profile.error());
    // A profile that is no object, lacks storage_id or holds a non-string there leads to an empty
    // storage_id, so these cases share the answer given for bad hex digits.
    const nlohmann::json* storage = profile->is_object() && profile->contains("storage_id") ? &(*profile)["storage_id"]
                                                                                           : nullptr;
    const auto storage_id = storage && storage->is_string() ? common::decode_hex(storage->get<std::string>())
                                                            : std::nullopt;
    if (!storage_id) return common::Unexpected(common::kInvalidHexText);
    if (storage_id->size() != 32 || !bytes_equal(*storage_id, header.subspan(96, 32))) {
        return common::Unexpected(kStorageFamilyText);
    }

    // The digest ties the catalog to the signed target, and it comes last so that a catalog of the
    // wrong size is never hashed. The fixed catalog size also keeps the catalog reads further down
    // in range.
    if (a.kind != kKindEota || catalog.size() != kCatalogBytes || total_length < kEotaHeaderBytes + 1 ||
        total_length > kEotaMaxBytes || total_length != a.bytes || t.catalog.bytes != kCatalogBytes ||
        common::sha256_hex(catalog) != t.catalog.sha256) {
        return common::Unexpected(kPackageLengthText);
    }

    if (!header_frame_holds(a, header)) return common::Unexpected(kHeaderMismatchText);
    if (common::Status ok = hex_field_equals(t.device_id, header, 32, 32); !ok) return ok;
    if (common::Status ok = hex_field_equals(t.recipient_id, header, 64, 32); !ok) return ok;
    // The storage bytes already matched the identity profile; here the same 32 bytes must also be
    // among the pinned ids for the target's layout.
    common::Expected<bool> pinned = is_pinned_storage_id(t.layout, header.subspan(96, 32));
    if (!pinned) return common::Unexpected(pinned.error());
    if (!*pinned) return common::Unexpected(kHeaderMismatchText);
    if (common::Status ok = hex_field_equals(t.image_sha256, header, 128, 32); !ok) return ok;

    // The signed sequence is text and the header's is a 64-bit number at offset 160, so the text
    // is parsed first and a parse failure has its own answer.
    const common::Expected<std::uint64_t> sequence = parse_ota_sequence(t.sequence);
    if (!sequence) return common::Unexpected(kOtaSequenceCanonicalText);
    if (*sequence != u64_at(header, 160) || !image_frame_holds(header, total_length)) {
        return common::Unexpected(kHeaderMismatchText);
    }

    const std::uint32_t n = u32_at(catalog, 12);
    const auto nvs = common::decode_hex(t.nvs_identity);
    // The order matters: n is limited to 1 or 2 before it is used in 64 + 40 * n. With one entry,
    // bytes 104 to 143 must be zero; with two, the range is empty. Without the limit the range
    // could start past its end.
    if (!text_at(catalog, 0, kCatalogMagic) || u32_at(catalog, 8) != 1 || n < 1 || n > 2 || !nvs ||
        nvs->size() != 48 || !bytes_equal(*nvs, catalog.subspan(16, 48)) ||
        !std::all_of(catalog.begin() + 64 + 40 * n, catalog.begin() + kCatalogEntriesEnd,
                     [](std::uint8_t b) { return b == 0; }) ||
        !std::all_of(catalog.begin() + kCatalogFillStart, catalog.end(), [](std::uint8_t b) { return b == 0xFF; })) {
        return common::Unexpected(kCatalogMismatchText);
    }
    const std::uint32_t w = u32_at(header, 168);
    int authorising = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::size_t at = 64 + 40 * k;
        const std::uint32_t size = u32_at(catalog, at), offset = u32_at(catalog, at + 4);
        // size is known to be at least 69632 when offset > size - 80 is evaluated, so the
        // subtraction cannot wrap.
        if (size < kImageMinBytes || size > kImageMaxBytes || offset < kCatalogOffsetMin || offset > size - 80) {
            return common::Unexpected(kCatalogBoundsText);
        }
        // An entry is a 4-byte size, a 4-byte offset and a 32-byte digest. It counts when size and
        // digest both equal the image length and image digest in the package header.
        if (size == w && bytes_equal(catalog.subspan(at + 8, 32), header.subspan(128, 32))) ++authorising;
    }
    // Zero matches leave the image unauthorised, and two matching entries are refused as well, so
    // a duplicated entry fails.
    if (authorising != 1) return common::Unexpected(kCatalogAuthorisationText);
    return {};
}

common::Status check_header_binding(const Artifact& a, std::span<const std::uint8_t> package,
                                    std::span<const std::uint8_t> catalog, const StageBPins& pins) {
    // The digest covers the entire package, so the header fields are compared only once the bytes
    // are known to be the ones the artifact lists.
    if (package.size() != a.bytes || common::sha256_hex(package) != a.sha256) {
        return common::Unexpected(kDownloadMismatchText);
    }
    // span::first requires at least that many elements, so a shorter package must be turned away
    // here.
    if (package.size() < kEotaHeaderBytes) return common::Unexpected(kPackageLengthText);
    return check_encrypted_header(a, package.first(kEotaHeaderBytes), package.size(), catalog, pins);
}

bool any_not_sha256_hex(const std::vector<std::string>& texts) {
    return std::any_of(texts.begin(), texts.end(), [](const std::string& s) {
        return s.size() != 64 || !std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    });
}

}  // namespace signed_updates
