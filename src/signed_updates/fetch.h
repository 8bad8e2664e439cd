#pragma once
// Update files from update sources: one fetch of a name under a source, the console package over
// every source in order (whole or in chunks) with progress reports, the locally cached encrypted
// receiver package, and verified local files read once per check.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/expected.h"
#include "signed_updates/https_client.h"
#include "signed_updates/manifest.h"
#include "signed_updates/proxy.h"

namespace signed_updates {

inline constexpr const char* kDigestMismatch = "下载内容大小或 SHA-256 校验失败";
inline constexpr const char* kChunkDigestMismatch = "分片大小或 SHA-256 校验失败";
inline constexpr const char* kConsoleDownloadIncomplete = "下载未完成，当前版本保持：";
inline constexpr const char* kEncryptedDigestMismatch = "下载摘要不匹配";
inline constexpr const char* kEncryptedDownloadIncomplete = "密文下载未完成：";
// Joins the reasons of the sources that were tried.
inline constexpr const char* kReasonSeparator = "；";

inline constexpr std::uint16_t kManifestResponseTimeoutSecs = 25;
inline constexpr std::uint16_t kPackageResponseTimeoutSecs = 360;
inline constexpr common::Millis kProgressInterval{120};
inline constexpr std::size_t kVerifiedCacheFiles = 16;

// 25 s for names ending in ".json", else 360 s.
std::uint16_t response_timeout_for(std::string_view name);

// The bytes of `name` under the update source `source`, at most `max_bytes`.
common::Expected<std::string> fetch_update_file(const std::string& source, std::string_view name,
                                                std::uint64_t max_bytes, const DownloadSetup& setup = {});
common::Expected<std::string> fetch_update_file_with_progress(const std::string& source, std::string_view name,
                                                              std::uint64_t max_bytes, const DownloadProgress& progress,
                                                              const DownloadSetup& setup = {});

// The file is missing at the source: "404", or "HTTP 404" not followed by a digit anywhere in the
// text (a combined proxy-and-direct text counts when either part holds it).
bool is_not_found(std::string_view error);

// The size and SHA-256 the artifact announces.
common::Status check_artifact_bytes(const Artifact& artifact, std::string_view bytes);

// One report of a console package download.
struct PackageProgress {
    std::string stage;  // "downloading" or "verifying"
    std::uint32_t source = 0;  // counted from 1
    std::uint32_t sources = 0;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
};
using PackageProgressSink = std::function<void(const PackageProgress&)>;

// The console package from the first source that delivers it whole and intact; a chunked package
// takes each chunk from the first source that delivers that chunk. Reports at most one
// "downloading" step per 120 ms of `clock`, besides the first and the last of each attempt.
common::Expected<std::string> download_console_package(const Artifact& artifact, const std::vector<std::string>& sources,
                                                       const PackageProgressSink& sink, const DownloadSetup& setup = {},
                                                       const common::Clock& clock = common::system_clock());

// The encrypted receiver package: the copy in `dir` (named by its digest) when intact, else the
// first intact download from `sources` in order, which replaces that copy.
common::Expected<std::string> fetch_encrypted_package(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& sources, std::string_view path,
                                                      std::string_view sha256, std::uint64_t bytes,
                                                      const DownloadSetup& setup = {});

// Local files already read and verified in one check, with the digest each was verified against.
struct CachedFile {
    std::string bytes;
    std::string sha256;
};
using VerifiedFileCache = std::map<std::string, CachedFile, std::less<>>;

// The verified bytes: borrowed from the cache, or owned when the cache was full.
class VerifiedFile {
public:
    static VerifiedFile borrowed(const std::string& bytes) { return VerifiedFile(&bytes, {}); }
    static VerifiedFile owned(std::string bytes) { return VerifiedFile(nullptr, std::move(bytes)); }
    std::string_view bytes() const { return cached_ ? std::string_view(*cached_) : std::string_view(owned_); }
    bool is_cached() const { return cached_ != nullptr; }

private:
    VerifiedFile(const std::string* cached, std::string owned) : cached_(cached), owned_(std::move(owned)) {}
    const std::string* cached_;
    std::string owned_;
};

// `dir`/`name` of exactly `size` bytes and this SHA-256, read once and kept (up to 16 files).
common::Expected<VerifiedFile> read_verified_file_cached(const std::filesystem::path& dir, VerifiedFileCache& cache,
                                                         const std::string& name, std::uint64_t size,
                                                         std::string_view sha256);

// The channel manifest rules with the built-in Stage B pins.
common::Status check_manifest_pinned(const Manifest& manifest, bool check_expiry, std::uint64_t now);

}  // namespace signed_updates
