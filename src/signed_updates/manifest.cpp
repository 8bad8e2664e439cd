/*
 * Decides whether an update manifest and its artifacts obey a fixed set of rules, and writes
 * artifacts back as JSON. check_channel_manifest works inwards: header, time window, sources, then
 * each artifact through check_artifact_target, which finds the rule for its kind and calls the
 * target and chunk checks. The first broken rule ends the walk and its text goes to the caller, so
 * moving a check changes the message a bad manifest gets. Nothing is kept between calls; the time
 * and the pins come in as arguments.
 */
#include "signed_updates/manifest.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/hex.h"
#include "common/json_write.h"
#include "signed_updates/url.h"

namespace signed_updates {

namespace {

struct KindRule {
    std::string_view kind;
    std::string_view extension;
    std::uint64_t cap;
};

// A kind without a row here is refused by check_artifact_target before its other fields are looked
// at. The caps are inclusive; 100663296 and 1572864 bytes are 96 MiB and 1.5 MiB.
constexpr KindRule kKinds[] = {
    {kKindWindows, "exe", 100663296},
    {kKindLinux, "appimage", 100663296},
    {kKindOta1, "bin", 1572864},
    {kKindEota, "eota", kEotaMaxBytes},
};

const KindRule* kind_rule(std::string_view kind) {
    for (const KindRule& k : kKinds) {
        if (k.kind == kind) return &k;
    }
    return nullptr;
}

bool is_console_kind(std::string_view kind) { return kind == kKindWindows || kind == kKindLinux; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// '+' is left out, so an artifact version cannot carry build metadata, although parse_semver
// itself would take it.
bool is_version_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
}

// 64 digits that decode_hex accepts (zeros allowed).
bool is_sha256_hex(std::string_view text) {
    return text.size() == common::kSha256HexDigits && common::decode_hex(text).has_value();
}

bool ends_with(std::string_view text, std::string_view end) {
    // The size test has to come first: with a shorter text the subtraction would wrap and substr
    // would throw.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The encrypted target's own field rules (its identity is checked before these).
bool eota_fields_hold(const EncryptedTarget& t) {
    if (!common::is_nonzero_sha256_hex(t.device_id) || !common::is_nonzero_sha256_hex(t.recipient_id) ||
        !common::is_nonzero_sha256_hex(t.image_sha256)) {
        return false;
    }
    if (t.layout != 5 && t.layout != 7 && t.layout != 9 && t.layout != 10) return false;
    if (!parse_ota_sequence(t.sequence)) return false;
    // 96 hex digits are 48 bytes, and the last 32 digits must be the storage id. That part is
    // compared as text, so its letters must be lower case.
    if (t.nvs_identity.size() != 96 || !common::decode_hex(t.nvs_identity) ||
        !ends_with(t.nvs_identity, kStorageIdSuffixHex)) {
        return false;
    }
    return common::is_nonzero_sha256_hex(t.catalog.sha256) && t.catalog.bytes == kCatalogBytes &&
           t.catalog.path == object_path(t.catalog.sha256, "bin");
}

// Reads the chunk list without testing that it is there, so call it only when a.chunks is set.
common::Status check_chunks(const Artifact& a) {
    const std::vector<Blob>& chunks = *a.chunks;
    if (a.kind == kKindOta1) return common::Unexpected(kOta1ChunksText);
    if (a.kind == kKindEota) {
        // The first of the two pieces is the 960-byte header. As the sum must equal a.bytes, the
        // second is then fixed at a.bytes - 960.
        if (chunks.size() != 2 || chunks[0].bytes != kEotaHeaderBytes) return common::Unexpected(kEotaChunksText);
    } else if (chunks.size() < 2 || chunks.size() > 8) {
        return common::Unexpected(kChunkCountText);
    }
    std::uint64_t total = 0;
    for (const Blob& c : chunks) {
        if (c.bytes < 1 || c.bytes > kChunkMaxBytes || !common::is_nonzero_sha256_hex(c.sha256) ||
            c.path != object_path(c.sha256, "part")) {
            return common::Unexpected(kChunkFileText);
        }
        if (total > std::numeric_limits<std::uint64_t>::max() - c.bytes) return common::Unexpected(kChunkOverflowText);
        total += c.bytes;
    }
    if (total != a.bytes) return common::Unexpected(kChunkTotalText);
    return {};
}

bool is_numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// A decimal number without a leading zero that fits 64 bits.
std::optional<std::uint64_t> semver_number(std::string_view s) {
    if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. At v = 1844674407370955161 a next digit of 5
        // gives exactly the largest 64-bit value, while 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Gives at least one part and keeps empty ones: "1..2" becomes "1", "" and "2". The callers count
// on that to refuse doubled or trailing separators. The views point into the text behind s, which
// must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c != '.' && is_version_char(c); });
}

}  // namespace

common::Expected<std::uint64_t> parse_ota_sequence(std::string_view text) {
    std::string_view digits = text;
    // The sign is dropped only for reading. "+5" still fails at the last test, with the canonical
    // text rather than the general one.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty() || !is_numeric(digits)) return common::Unexpected(kOtaSequenceText);
    std::uint64_t v = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return common::Unexpected(kOtaSequenceText);
        v = v * 10 + d;
    }
    // Writing the number back and comparing it with the whole input catches leading zeros and a
    // sign at once: "007" reads as 7, which is written "7".
    if (v == 0 || std::to_string(v) != text) return common::Unexpected(kOtaSequenceCanonicalText);
    return v;
}

bool is_plain_version(std::string_view text) {
    const auto parts = split(text, '.');
    if (parts.size() != 3) return false;
    return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
        return is_numeric(p) && p.size() <= 8 && (p.size() == 1 || p[0] != '0');
    });
}

std::string object_path(std::string_view sha256, std::string_view extension) {
    return "objects/" + std::string(sha256) + "." + std::string(extension);
}

bool is_hex_prefix(std::string_view text) { return text.size() == 2 && common::decode_hex(text).has_value(); }

std::optional<SemVer> parse_semver(std::string_view text) {
    std::string_view rest = text;
    // Build metadata is cut off before the hyphen is looked for, because it may hold hyphens
    // itself: in "1.2.3+a-b" the hyphen starts no pre-release. Its identifiers are checked and
    // then dropped.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        const auto build = split(rest.substr(plus + 1), '.');
        if (!std::all_of(build.begin(), build.end(), is_identifier)) return std::nullopt;
        rest = rest.substr(0, plus);
    }
    std::string_view pre;
    bool has_pre = false;
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }
    const auto core = split(rest, '.');
    if (core.size() != 3) return std::nullopt;
    SemVer v;
    const auto major = semver_number(core[0]), minor = semver_number(core[1]), patch = semver_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (has_pre) {
        // "1.0.0-" is refused here, as split gives one empty identifier. An all-digit identifier
        // must also be a proper number, so "rc.01" fails while "rc.0a" passes.
        for (std::string_view id : split(pre, '.')) {
            if (!is_identifier(id) || (is_numeric(id) && !semver_number(id))) return std::nullopt;
            v.pre.emplace_back(id);
        }
    }
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    const auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version with pre-release identifiers sorts before the same version without.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        // For a SemVer from parse_semver, no value here means the identifier has a letter or
        // hyphen, since bad numbers were refused there. Numbers are compared by value, so 9 sorts
        // before 10.
        const auto na = semver_number(a.pre[i]), nb = semver_number(b.pre[i]);
        if (na && nb) {
            if (int c = cmp(*na, *nb)) return c;
        } else if (na || nb) {
            return na ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
        } else if (int c = a.pre[i].compare(b.pre[i])) {
            return c < 0 ? -1 : 1;
        }
    }
    // With all shared identifiers equal, the longer list sorts later: "1.0.0-rc" comes before
    // "1.0.0-rc.1".
    return cmp(a.pre.size(), b.pre.size());
}

std::string artifact_key(const Artifact& artifact) {
    if (!artifact.eota) return artifact.kind;
    // With layout and device id in the key, one manifest may hold encrypted packages for several
    // devices, but just one artifact of each plain kind.
    return artifact.kind + ":" + std::to_string(artifact.eota->layout) + ":" + artifact.eota->device_id;
}

common::Status check_artifact_target(const Artifact& a, const StageBPins& pins) {
    const KindRule* rule = kind_rule(a.kind);
    if (!rule) return common::Unexpected(kUnsupportedTargetText);
    if (a.bytes < 1 || a.bytes > rule->cap || !is_sha256_hex(a.sha256) ||
        a.path != object_path(a.sha256, rule->extension)) {
        return common::Unexpected(kArtifactFileText);
    }
    if (a.version.empty() || a.version.size() > 31 || !std::all_of(a.version.begin(), a.version.end(), is_version_char)) {
        return common::Unexpected(kVersionText);
    }
    if (a.kind != kKindEota) {
        if (a.eota) return common::Unexpected(kPlainTargetBindingText);
        if (is_console_kind(a.kind) && !parse_semver(a.version)) return common::Unexpected(kConsoleVersionText);
    } else {
        if (!a.eota) return common::Unexpected(kMissingBindingText);
        if (common::Status ok = check_target_identity(*a.eota, pins); !ok) return ok;
        if (!eota_fields_hold(*a.eota)) return common::Unexpected(kEotaFieldsText);
    }
    if (a.chunks) {
        if (common::Status ok = check_chunks(a); !ok) return ok;
    }
    // Comes after the chunk check, so an ota1 artifact with chunks is reported for those and not
    // for its version. "1.4.0-ota1" passes.
    if (a.kind == kKindOta1 && !ends_with(a.version, "-ota1")) return common::Unexpected(kOta1LayoutText);
    return {};
}

common::Status check_channel_manifest(const Manifest& m, bool check_expiry, std::uint64_t now,
                                      const StageBPins& pins) {
    // issued >= expires is tested before the subtraction, which would otherwise wrap for a
    // manifest that ends before it starts.
    if (m.product != "tovren" || m.schema != 1 || m.sequence == 0 || m.issued >= m.expires ||
        m.expires - m.issued > kManifestWindowSecs) {
        return common::Unexpected(kIncompatibleManifestText);
    }
    if (check_expiry) {
        // A clock up to 300 seconds slow is allowed for: at now = 1000 a manifest issued at 1300
        // passes and one at 1301 fails. The sum stops at the largest value instead of wrapping.
        const std::uint64_t late = now > std::numeric_limits<std::uint64_t>::max() - kIssuedSkewSecs
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : now + kIssuedSkewSecs;
        if (now >= m.expires || late < m.issued) return common::Unexpected(kExpiredManifestText);
    }
    if (m.sources.empty() || m.sources.size() > 4) return common::Unexpected(kSourceCountText);
    std::vector<std::string> seen_sources;
    for (const std::string& source : m.sources) {
        common::Expected<std::string> normal = check_source_url(source);
        if (!normal) return common::Unexpected(normal.error());
        // Duplicates are looked for in the normalised form, so two spellings that check_source_url
        // turns into the same text count as one source.
        if (std::find(seen_sources.begin(), seen_sources.end(), *normal) != seen_sources.end()) {
            return common::Unexpected(kSourceDuplicateText);
        }
        seen_sources.push_back(std::move(normal).value());
    }
    if (m.artifacts.empty() || m.artifacts.size() > 64) return common::Unexpected(kArtifactCountText);
    std::unordered_set<std::string> keys;
    for (const Artifact& a : m.artifacts) {
        // The key is tested before the artifact's own rules, so a repeated artifact gets the file
        // text whatever else is wrong with it.
        if (!keys.insert(artifact_key(a)).second) return common::Unexpected(kArtifactFileText);
        if (common::Status ok = check_artifact_target(a, pins); !ok) return ok;
    }
    return {};
}

nlohmann::ordered_json blob_json(const Blob& blob) {
    nlohmann::ordered_json out;
    out["path"] = blob.path;
    out["bytes"] = blob.bytes;
    out["sha256"] = blob.sha256;
    return out;
}

nlohmann::ordered_json encrypted_target_json(const EncryptedTarget& t) {
    nlohmann::ordered_json out;
    out["device_id"] = t.device_id;
    out["layout"] = t.layout;
    out["sequence"] = t.sequence;
    out["recipient_id"] = t.recipient_id;
    out["image_sha256"] = t.image_sha256;
    out["nvs_identity"] = t.nvs_identity;
    out["catalog"] = blob_json(t.catalog);
    if (t.family) out["family"] = *t.family;
    if (t.keyset) out["keyset"] = write_keyset(t.keyset);
    if (t.build) out["build"] = nlohmann::ordered_json(*t.build);
    return out;
}

nlohmann::ordered_json artifact_json(const Artifact& a) {
    nlohmann::ordered_json out;
    out["kind"] = a.kind;
    out["version"] = a.version;
    out["path"] = a.path;
    out["bytes"] = a.bytes;
    out["sha256"] = a.sha256;
    if (a.eota) out["eota"] = encrypted_target_json(*a.eota);
    // A list that is there but empty still gives "chunks": []; only an absent one leaves the key
    // out.
    if (a.chunks) {
        nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
        for (const Blob& c : *a.chunks) chunks.push_back(blob_json(c));
        out["chunks"] = std::move(chunks);
    }
    return out;
}

std::string write_blob(const Blob& blob) { return common::json::write_compact(blob_json(blob)); }
std::string write_artifact(const Artifact& a) { return common::json::write_compact(artifact_json(a)); }

}  // namespace signed_updates
