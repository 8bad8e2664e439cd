#pragma once
// The offline check of a release folder before it is published: the channel, every device and
// shard manifest, the release notes and every package file, with the rules the console applies
// online and without any network access. Inner RSA-PSS signatures of encrypted packages are not
// checked here (the pages check them before upload), and the report says so.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "signed_updates/fetch.h"
#include "signed_updates/manifest.h"
#include "signed_updates/stage_b.h"

namespace signed_updates {

inline constexpr std::uint64_t kChannelFileMax = 262144;
// Parts above this size, and catalogs, are read once per run through the part cache.
inline constexpr std::uint64_t kUncachedPartMaxBytes = 4096;

inline constexpr const char* kUnexpectedDeviceManifestText = "Unexpected device manifest";
inline constexpr const char* kUnexpectedShardManifestText = "Unexpected shard manifest";
inline constexpr const char* kDeviceInBothFoldersText = "设备同时出现在 devices/ 与 shards/";
inline constexpr const char* kCrossShardDuplicateText = "跨分片存在重复设备目标";
inline constexpr const char* kWholeBesideChunksText = "分片更新包不能同时包含重复的整包对象";
inline constexpr const char* kHeaderChunkMismatchText = "分片头大小或 SHA-256 校验失败";
inline constexpr const char* kPartTotalOverflowText = "分片总长度溢出";
inline constexpr const char* kReassembledMismatchText = "分片重组后大小或 SHA-256 校验失败";

// The package files of one artifact under `dir`: the whole file, or its parts reassembled with
// one running digest (`header`: the first part's bytes when a shard manifest carries them).
// `cache` lives for the whole run and holds at most 16 parts and catalogs.
common::Status verify_shard_package(const std::filesystem::path& dir, const StageBPins& pins, const Artifact& artifact,
                                    std::optional<std::span<const std::uint8_t>> header, VerifiedFileCache& cache);

// The whole release folder at the current time; the report in its key order, or the first error.
common::Expected<nlohmann::ordered_json> probe_signed_package(const std::filesystem::path& dir);

}  // namespace signed_updates
