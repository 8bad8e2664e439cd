#pragma once
// The channel manifest (the payload of channel.json), its artifacts and blobs, the encrypted
// receiver target an artifact may carry, and the rules every manifest and artifact must pass.
// The Stage B pins and keysets are the keyset trust's (stage_b.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "common/json.h"
#include "signed_updates/stage_b.h"
#include "signed_updates/target_identity.h"

namespace signed_updates {

struct Blob {
    std::string path;
    std::uint64_t bytes = 0;
    std::string sha256;
};

// The device binding of an encrypted receiver package (`eota` of an artifact).
struct EncryptedTarget {
    std::string device_id;
    std::uint8_t layout = 0;
    std::string sequence;  // canonical decimal u64
    std::string recipient_id;
    std::string image_sha256;
    std::string nvs_identity;
    Blob catalog;
    std::optional<std::string> family;
    std::optional<Keyset> keyset;
    std::optional<nlohmann::json> build;
};

struct Artifact {
    std::string kind;
    std::string version;
    std::string path;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::optional<EncryptedTarget> eota;
    std::optional<std::vector<Blob>> chunks;
};

struct Manifest {
    std::string product;
    std::uint32_t schema = 0;
    std::uint32_t sequence = 0;
    std::uint64_t issued = 0;
    std::uint64_t expires = 0;
    std::vector<std::string> sources;
    std::vector<Artifact> artifacts;
};

inline const common::json::Record<Blob>& json_record(std::type_identity<Blob>) {
    static const auto r = common::json::Record<Blob>("Blob")
                              .array_form()
                              .field("path", &Blob::path)
                              .field("bytes", &Blob::bytes)
                              .field("sha256", &Blob::sha256);
    return r;
}

inline const common::json::Record<EncryptedTarget>& json_record(std::type_identity<EncryptedTarget>) {
    static const auto r = common::json::Record<EncryptedTarget>("EncryptedTarget")
                              .array_form(common::json::ArrayForm::OptionalTail)
                              .field("device_id", &EncryptedTarget::device_id)
                              .field("layout", &EncryptedTarget::layout)
                              .field("sequence", &EncryptedTarget::sequence)
                              .field("recipient_id", &EncryptedTarget::recipient_id)
                              .field("image_sha256", &EncryptedTarget::image_sha256)
                              .field("nvs_identity", &EncryptedTarget::nvs_identity)
                              .field("catalog", &EncryptedTarget::catalog)
                              .field("family", &EncryptedTarget::family)
                              .field("keyset", &EncryptedTarget::keyset)
                              .field("build", &EncryptedTarget::build);
    return r;
}

inline const common::json::Record<Artifact>& json_record(std::type_identity<Artifact>) {
    static const auto r = common::json::Record<Artifact>("Artifact")
                              .array_form()
                              .field("kind", &Artifact::kind)
                              .field("version", &Artifact::version)
                              .field("path", &Artifact::path)
                              .field("bytes", &Artifact::bytes)
                              .field("sha256", &Artifact::sha256)
                              .field("eota", &Artifact::eota)
                              .field("chunks", &Artifact::chunks);
    return r;
}

inline const common::json::Record<Manifest>& json_record(std::type_identity<Manifest>) {
    static const auto r = common::json::Record<Manifest>("Manifest")
                              .array_form()
                              .field("product", &Manifest::product)
                              .field("schema", &Manifest::schema)
                              .field("sequence", &Manifest::sequence)
                              .field("issued", &Manifest::issued)
                              .field("expires", &Manifest::expires)
                              .field("sources", &Manifest::sources)
                              .field("artifacts", &Manifest::artifacts);
    return r;
}

// ---- artifact kinds and texts ----

inline constexpr std::string_view kKindWindows = "console-windows-x64-portable";
inline constexpr std::string_view kKindLinux = "console-linux-x86_64-appimage";
inline constexpr std::string_view kKindOta1 = "receiver-esp32s3-4mb-ota1";
inline constexpr std::string_view kKindEota = "receiver-esp32s3-eota";

inline constexpr std::uint64_t kManifestWindowSecs = 7776000;  // 90 days
inline constexpr std::uint64_t kIssuedSkewSecs = 300;
inline constexpr std::uint64_t kChunkMaxBytes = 20971520;
inline constexpr std::uint64_t kEotaHeaderBytes = 960;
inline constexpr std::uint64_t kEotaMaxBytes = 1579968;
inline constexpr std::uint64_t kCatalogBytes = 4096;
// The hex form of the 16-byte product storage id every NVS identity ends with.
inline constexpr std::string_view kStorageIdSuffixHex = "544f5652454e2d53332d344d00000000";

inline constexpr const char* kIncompatibleManifestText = "不兼容的更新清单";
inline constexpr const char* kExpiredManifestText = "更新清单已过期或系统时间不正确";
inline constexpr const char* kSourceCountText = "备用更新源数量无效";
inline constexpr const char* kSourceDuplicateText = "备用更新源重复";
inline constexpr const char* kArtifactCountText = "更新目标数量无效";
inline constexpr const char* kArtifactFileText = "更新文件路径、大小或摘要无效";
inline constexpr const char* kUnsupportedTargetText = "不支持的更新目标";
inline constexpr const char* kVersionText = "更新版本无效";
inline constexpr const char* kPlainTargetBindingText = "非密文目标不能携带设备绑定";
inline constexpr const char* kConsoleVersionText = "控制台版本无效";
inline constexpr const char* kMissingBindingText = "密文清单缺少设备绑定";
inline constexpr const char* kEotaFieldsText = "密文设备标识、layout、序号或目录无效";
inline constexpr const char* kOta1ChunksText = "不支持此目标使用分片清单";
inline constexpr const char* kEotaChunksText = "密文分片结构无效";
inline constexpr const char* kChunkCountText = "更新分片数量无效";
inline constexpr const char* kChunkFileText = "更新分片路径、大小或摘要无效";
inline constexpr const char* kChunkOverflowText = "更新分片总长度溢出";
inline constexpr const char* kChunkTotalText = "更新分片总长度与整包大小不一致";
inline constexpr const char* kOta1LayoutText = "固件不支持当前双槽布局";
inline constexpr const char* kOtaSequenceText = "OTA 序号无效";
inline constexpr const char* kOtaSequenceCanonicalText = "OTA 序号必须是规范的 uint64 字符串";

// Every rule a channel manifest must pass, in order; failure: the first failing rule's text.
common::Status check_channel_manifest(const Manifest& manifest, bool check_expiry, std::uint64_t now,
                                      const StageBPins& pins);

// Every rule one artifact must pass, in order; failure: the first failing rule's text.
common::Status check_artifact_target(const Artifact& artifact, const StageBPins& pins);

// kind, or kind ":" layout ":" device id for an encrypted target: what must be unique in a release.
std::string artifact_key(const Artifact& artifact);

// A canonical decimal u64 OTA sequence, not 0.
common::Expected<std::uint64_t> parse_ota_sequence(std::string_view text);

// Three dot-separated parts of 1 to 8 decimal digits without a leading zero (a lone "0" allowed).
bool is_plain_version(std::string_view text);

// "objects/" + sha256 + "." + extension: where the object store keeps a file.
std::string object_path(std::string_view sha256, std::string_view extension);

// Exactly two characters that decode_hex accepts.
bool is_hex_prefix(std::string_view text);

// A semantic version: MAJOR.MINOR.PATCH, optionally "-" pre-release identifiers and "+" build
// identifiers; numeric parts without leading zeros.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: negative, zero or positive as a sorts before, with or after b (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

// Writers: compact JSON in key order. Absent optional values are left out (no `eota` key for a
// plain artifact, no `chunks` key without chunks, no `family`, `keyset` or `build` when none).
nlohmann::ordered_json blob_json(const Blob& blob);
nlohmann::ordered_json encrypted_target_json(const EncryptedTarget& target);
nlohmann::ordered_json artifact_json(const Artifact& artifact);
std::string write_blob(const Blob& blob);
std::string write_artifact(const Artifact& artifact);

}  // namespace signed_updates
