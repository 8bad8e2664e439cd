/*
 * Downloads update files from a list of sources and hands them on only when size and SHA-256
 * match. Single fetches check the source address, build the URL and go through the proxy route;
 * the package functions try sources in order and collect a reason for each failed attempt. Console
 * packages come whole or in chunks with progress reports, while encrypted packages are kept on
 * disk under their digest. Local files can also be read through an in-memory cache of verified
 * contents.
 */
#include "signed_updates/fetch.h"

#include <algorithm>

#include "common/files.h"
#include "common/hex.h"
#include "signed_updates/url.h"

namespace signed_updates {

namespace {

// The length test comes first, since the subtraction would wrap for a text shorter than the tail.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string joined(const std::vector<std::string>& reasons) {
    std::string out;
    for (const auto& r : reasons) {
        if (!out.empty()) out += kReasonSeparator;
        out += r;
    }
    return out;
}

// The size is compared first, so bytes of the wrong length are not hashed.
bool intact(std::string_view bytes, std::uint64_t size, std::string_view sha256) {
    return bytes.size() == size && common::sha256_hex(bytes) == sha256;
}

// At most one report per interval while a file is incomplete; the one that completes it always.
class Throttle {
public:
    // The interval starts at construction, so an incomplete file gets no throttled report until
    // one full interval has passed.
    explicit Throttle(const common::Clock& clock) : clock_(clock), last_(clock.now()) {}
    bool due(bool complete) {
        const auto now = clock_.now();
        if (!complete && now - last_ < kProgressInterval) return false;
        last_ = now;
        return true;
    }

private:
    const common::Clock& clock_;
    common::SteadyTime last_;
};

}  // namespace

// Chooses the timeout by the exact, case-sensitive suffix: "x.json" gets the manifest timeout,
// while "x.JSON" gets the package one.
std::uint16_t response_timeout_for(std::string_view name) {
    return ends_with(name, ".json") ? kManifestResponseTimeoutSecs : kPackageResponseTimeoutSecs;
}

common::Expected<std::string> fetch_update_file_with_progress(const std::string& source, std::string_view name,
                                                              std::uint64_t max_bytes, const DownloadProgress& progress,
                                                              const DownloadSetup& setup) {
    auto base = check_source_url(source);
    if (!base) return common::Unexpected(base.error());
    // Uses the checked form of the source rather than the caller's text, and appends the name as
    // it stands without adding a separator.
    const std::string url = *base + std::string(name);
    const auto parsed = parse_url(url);
    // If the URL does not parse, an empty host is passed on and no error is raised at this point.
    const std::string host = parsed ? parsed->host : std::string();
    return run_with_proxy_route(url, host, max_bytes, response_timeout_for(name), progress, setup);
}

common::Expected<std::string> fetch_update_file(const std::string& source, std::string_view name,
                                                std::uint64_t max_bytes, const DownloadSetup& setup) {
    return fetch_update_file_with_progress(source, name, max_bytes, {}, setup);
}

// Recognises a bare "404" or "HTTP 404" not followed by another digit. "HTTP 404: gone" matches
// and "HTTP 4041" does not; after such a near miss the search goes on, so a later match still
// counts.
bool is_not_found(std::string_view error) {
    if (error == "404") return true;
    constexpr std::string_view needle = "HTTP 404";
    for (std::size_t at = error.find(needle); at != std::string_view::npos; at = error.find(needle, at + 1)) {
        const std::size_t next = at + needle.size();
        if (next == error.size() || error[next] < '0' || error[next] > '9') return true;
    }
    return false;
}

common::Status check_artifact_bytes(const Artifact& artifact, std::string_view bytes) {
    if (!intact(bytes, artifact.bytes, artifact.sha256)) return common::Unexpected(kDigestMismatch);
    return {};
}

// Without chunks, each source is tried for the whole file until one delivers matching bytes. With
// chunks, the sources are tried from the first again for each chunk, so one package may be
// assembled from several sources. The sink is optional, and it sees source numbers counted from 1.
common::Expected<std::string> download_console_package(const Artifact& artifact, const std::vector<std::string>& sources,
                                                       const PackageProgressSink& sink, const DownloadSetup& setup,
                                                       const common::Clock& clock) {
    const auto n = static_cast<std::uint32_t>(sources.size());
    auto report = [&sink](const char* stage, std::uint32_t i, std::uint32_t count, std::uint64_t bytes,
                          std::uint64_t total) {
        if (sink) sink(PackageProgress{stage, i, count, bytes, total});
    };

    if (!artifact.chunks) {
        std::vector<std::string> reasons;
        for (std::uint32_t i = 1; i <= n; ++i) {
            report("downloading", i, n, 0, artifact.bytes);
            // A new throttle per attempt restarts the interval, so a retry does not inherit the
            // timing of the failed source.
            Throttle throttle(clock);
            auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
                // The size announced by the server, if there is one, replaces the artifact's size
                // in these reports only; the fetch limit and the verification still use the
                // artifact's.
                const std::uint64_t total = announced.value_or(artifact.bytes);
                if (throttle.due(received >= total)) report("downloading", i, n, received, total);
            };
            auto bytes = fetch_update_file_with_progress(sources[i - 1], artifact.path, artifact.bytes, progress, setup);
            if (!bytes) {
                reasons.push_back(bytes.error());
                continue;
            }
            report("verifying", i, n, bytes->size(), artifact.bytes);
            if (check_artifact_bytes(artifact, *bytes)) return std::move(*bytes);
            // A complete file with the wrong digest counts as a failure of this source, and the
            // loop moves on to the next.
            reasons.push_back(kDigestMismatch);
        }
        // Reached when no source delivered; an empty source list also ends here, with no reasons
        // to append.
        return common::Unexpected(kConsoleDownloadIncomplete + joined(reasons));
    }

    std::string assembled;
    assembled.reserve(static_cast<std::size_t>(artifact.bytes));
    std::uint32_t last_source = 0;
    for (const Blob& chunk : *artifact.chunks) {
        std::vector<std::string> reasons;
        bool delivered = false;
        for (std::uint32_t i = 1; i <= n && !delivered; ++i) {
            // The offset at which this chunk starts. Failed attempts append nothing, so it is the
            // same for each source tried.
            const std::uint64_t before = assembled.size();
            report("downloading", i, n, before, artifact.bytes);
            Throttle throttle(clock);
            auto progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
                // Progress covers the whole package: with 100 bytes assembled and 20 received of a
                // 50-byte chunk, 120 is reported. The cap keeps the figure from running past the
                // chunk's end.
                const std::uint64_t downloaded = before + std::min(received, chunk.bytes);
                if (throttle.due(received >= chunk.bytes)) report("downloading", i, n, downloaded, artifact.bytes);
            };
            auto bytes = fetch_update_file_with_progress(sources[i - 1], chunk.path, chunk.bytes, progress, setup);
            if (!bytes) {
                reasons.push_back(bytes.error());
                continue;
            }
            // Each chunk is verified before it is appended, so a bad copy costs a retry of that
            // chunk alone and the bytes assembled so far stay usable.
            if (!intact(*bytes, chunk.bytes, chunk.sha256)) {
                reasons.push_back(kChunkDigestMismatch);
                continue;
            }
            assembled += *bytes;
            last_source = i;
            delivered = true;
        }
        // One chunk that no source delivers ends the download. The reasons are those for this
        // chunk; earlier failures that another source made good are not listed.
        if (!delivered) return common::Unexpected(kConsoleDownloadIncomplete + joined(reasons));
    }
    report("verifying", last_source, n, assembled.size(), artifact.bytes);
    // Matching chunks do not prove that the list adds up to the right file, so the assembled bytes
    // must also match the artifact's own size and digest.
    if (auto checked = check_artifact_bytes(artifact, assembled); !checked) return common::Unexpected(checked.error());
    return assembled;
}

common::Expected<std::string> fetch_encrypted_package(const std::filesystem::path& dir,
                                                      const std::vector<std::string>& sources, std::string_view path,
                                                      std::string_view sha256, std::uint64_t bytes,
                                                      const DownloadSetup& setup) {
    // The file is named by its digest, so packages with different contents do not share a cache
    // file.
    const auto local = dir / std::string(sha256);
    if (auto safe = common::check_update_path(local); !safe) return common::Unexpected(safe.error());
    // A missing, unreadable or altered cache file is not an error: control falls through to the
    // download, which then replaces it.
    if (auto cached = common::read_update_file(local, bytes); cached && intact(*cached, bytes, sha256))
        return std::move(*cached);

    std::vector<std::string> reasons;
    for (const auto& source : sources) {
        auto fetched = fetch_update_file(source, path, bytes, setup);
        if (!fetched) {
            reasons.push_back(fetched.error());
            continue;
        }
        if (!intact(*fetched, bytes, sha256)) {
            reasons.push_back(kEncryptedDigestMismatch);
            continue;
        }
        // A failed write ends the call even though the bytes are good; another source could not
        // help with a local disk error.
        if (auto written = common::write_update_file_atomic(local, *fetched); !written)
            return common::Unexpected(written.error());
        return std::move(*fetched);
    }
    return common::Unexpected(kEncryptedDownloadIncomplete + joined(reasons));
}

// Returns a file's bytes once they match size and digest. A borrowed result refers to bytes held
// in the cache entry, so that entry must stay in place while the result is in use; an owned result
// carries its own bytes.
common::Expected<VerifiedFile> read_verified_file_cached(const std::filesystem::path& dir, VerifiedFileCache& cache,
                                                         const std::string& name, std::uint64_t size,
                                                         std::string_view sha256) {
    // A cached entry answers only for the digest it was verified against.
    if (auto it = cache.find(name); it != cache.end()) {
        // A mismatch with the cached entry is answered at once; the disk is not read again to look
        // for a newer file.
        if (it->second.bytes.size() != size || it->second.sha256 != sha256) return common::Unexpected(kDigestMismatch);
        return VerifiedFile::borrowed(it->second.bytes);
    }
    // The name stays inside the folder.
    if (std::filesystem::path(name).is_absolute()) return common::Unexpected(common::kUnsafeUpdatePath);
    auto bytes = common::read_update_file(dir / name, size);
    if (!bytes) return common::Unexpected(bytes.error());
    if (!intact(*bytes, size, sha256)) return common::Unexpected(kDigestMismatch);
    // A full cache evicts nothing. The verified bytes go to the caller as an owned result, and a
    // later call for the same name reads the disk again.
    if (cache.size() >= kVerifiedCacheFiles) return VerifiedFile::owned(std::move(*bytes));
    auto [it, added] = cache.emplace(name, CachedFile{std::move(*bytes), std::string(sha256)});
    return VerifiedFile::borrowed(it->second.bytes);
}

// Applies the channel manifest rules with the built-in Stage B pins, so the caller does not supply
// pins.
common::Status check_manifest_pinned(const Manifest& manifest, bool check_expiry, std::uint64_t now) {
    return check_channel_manifest(manifest, check_expiry, now, builtin_stage_b_pins());
}

}  // namespace signed_updates
