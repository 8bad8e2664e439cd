#include "console_update/job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/json.h"
#include "common/utf8.h"
#include "console_update/os.h"

namespace console_update {

namespace {

// Paths travel as JSON strings; the reader takes them as text.
struct JobText {
    std::string target;
    std::string package;
    std::string old_sha256;
    signed_updates::Envelope envelope;
    std::uint32_t parent_pid = 0;
    std::string nonce;
    std::optional<std::string> helper_sha256;
    std::optional<signed_updates::Envelope> platform_manifest;
};

const common::json::Record<JobText>& json_record(std::type_identity<JobText>) {
    static const auto r = common::json::Record<JobText>("Job")
                              .array_form(common::json::ArrayForm::OptionalTail)
                              .field("target", &JobText::target)
                              .field("package", &JobText::package)
                              .field("old_sha256", &JobText::old_sha256)
                              .field("envelope", &JobText::envelope)
                              .field("parent_pid", &JobText::parent_pid)
                              .field("nonce", &JobText::nonce)
                              .field("helper_sha256", &JobText::helper_sha256)
                              .field("platform_manifest", &JobText::platform_manifest);
    return r;
}

nlohmann::ordered_json envelope_json(const signed_updates::Envelope& e) {
    return {{"schema", e.schema}, {"payloadHex", e.payloadHex}, {"signatureHex", e.signatureHex}};
}

bool is_hex_nonce(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool has_console_extension(const std::filesystem::path& target) {
    const std::string ext = target.extension().string();
    if (ext == ".AppImage") return true;
    if (ext.size() != 4) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(ext[1]) == 'e' && lower(ext[2]) == 'x' && lower(ext[3]) == 'e';
}

}  // namespace

common::Expected<std::string> write_job(const Job& job) {
    nlohmann::ordered_json j;
    j["target"] = job.target.string();
    j["package"] = job.package.string();
    j["old_sha256"] = job.old_sha256;
    j["envelope"] = envelope_json(job.envelope);
    j["parent_pid"] = job.parent_pid;
    j["nonce"] = job.nonce;
    if (job.helper_sha256) j["helper_sha256"] = *job.helper_sha256;
    if (job.platform_manifest) j["platform_manifest"] = envelope_json(*job.platform_manifest);
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return common::Unexpected(std::string(e.what()));
    }
}

common::Expected<std::string> job_digest(const Job& job) {
    auto bytes = write_job(job);
    if (!bytes) return common::Unexpected(bytes.error());
    return common::sha256_hex(*bytes);
}

common::Expected<Job> read_job(const std::filesystem::path& job_path) {
    auto bytes = common::read_update_file(job_path, kJobReadCap);
    if (!bytes) return common::Unexpected(bytes.error());
    auto text = common::json::read<JobText>(*bytes, {.max_bytes = kJobReadCap});
    if (!text) return common::Unexpected(text.error());
    Job job{text->target,    text->package, text->old_sha256,    text->envelope,
            text->parent_pid, text->nonce,   text->helper_sha256, text->platform_manifest};
    auto again = write_job(job);
    if (!again || *again != *bytes) return common::Unexpected(kJobChangedText);
    if (!job.target.is_absolute() || !job.package.is_absolute() || !has_console_extension(job.target) ||
        !is_hex_nonce(job.nonce))
        return common::Unexpected(kJobPathInvalidText);
    for (const auto* p : {&job.target, &job.package})
        if (auto checked = common::check_update_path(*p); !checked) return common::Unexpected(checked.error());
    return job;
}

common::Expected<Job> load_verified_job(const std::filesystem::path& job_path,
                                        const std::optional<std::string>& expected) {
    if (!expected) return common::Unexpected(kMissingJobDigestText);
    auto job = read_job(job_path);
    if (!job) return job;
    auto digest = job_digest(*job);
    if (!digest || *digest != *expected) return common::Unexpected(kJobChangedText);
    return job;
}

std::filesystem::path job_sibling(const std::filesystem::path& job_path, std::string_view extension) {
    std::filesystem::path p = job_path;
    p.replace_extension(std::string(extension));
    return p;
}

std::string platform_asset_name(const std::filesystem::path& path) {
    return path.extension().string() == ".AppImage" ? kAppImageAsset : kPortableAsset;
}

std::filesystem::path staged_file_path(const std::filesystem::path& target, std::string_view role,
                                       std::string_view nonce) {
    const char* ext = platform_asset_name(target) == kAppImageAsset ? "AppImage" : "exe";
    return target.parent_path() / ("Tovren-" + std::string(role) + "-" + std::string(nonce) + "." + ext);
}

std::filesystem::path update_lock_path(const std::filesystem::path& target) {
    return target.parent_path() / kUpdateLockName;
}

std::string update_lock_content(const std::filesystem::path& job_path) {
    return common::utf8::make_valid(job_path.string());
}

common::Status check_update_lock(const std::filesystem::path& job_path, const std::filesystem::path& lock_path) {
    auto bytes = common::read_update_file(lock_path, kUpdateLockReadCap);
    if (!bytes) return common::Unexpected(bytes.error());
    if (*bytes != update_lock_content(job_path)) return common::Unexpected(kUpdateLockMismatchText);
    return {};
}

common::Status release_update_lock(const std::filesystem::path& job_path, const std::filesystem::path& lock_path) {
    if (auto checked = check_update_lock(job_path, lock_path); !checked) return checked;
    if (unlink(lock_path.c_str()) != 0) return common::Unexpected(kUpdateLockNotReleasedText);
    return {};
}

common::Expected<ExecutionLock> open_execution_lock(const std::filesystem::path& lock_path) {
    if (auto checked = common::check_update_path(lock_path); !checked) return common::Unexpected(checked.error());
    auto fd = os::open_locked(lock_path);
    if (!fd) return common::Unexpected(kHelperStillRunningText);
    // One byte more than the intent text, so a longer content is seen.
    std::array<char, kExecutionLockContent.size() + 1> buf{};
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = read(fd->get(), buf.data() + got, buf.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return common::Unexpected(kExecutionReadFailedText);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (std::string_view(buf.data(), got) != kExecutionLockContent) return common::Unexpected(kExecutionIncompleteText);
    return ExecutionLock(std::move(*fd));
}

common::Expected<std::string> new_install_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    if (!os::random_bytes(std::as_writable_bytes(std::span(bytes)))) return common::Unexpected(kRandomFailedText);
    return common::encode_hex(bytes);
}

std::optional<bool> entry_exists(const std::filesystem::path& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::nullopt;
}

void discard_install_dir(const common::InstallStaging& staging) {
    if (staging.handed_over) return;
    const auto job_path = job_path_in(staging.dir);
    std::optional<ExecutionLock> held;
    const auto lock_path = job_sibling(job_path, "execution.lock");
    if (entry_exists(lock_path) != false) {
        // A helper run may have started: keep everything unless it never reached the update lock.
        auto lock = open_execution_lock(lock_path);
        if (!lock) return;
        auto job = read_job(job_path);
        if (!job) return;
        if (entry_exists(update_lock_path(job->target)) != false) return;
        held.emplace(std::move(*lock));
    }
    for (auto it = staging.created.rbegin(); it != staging.created.rend(); ++it) {
        if (!common::check_update_path(*it)) continue;
        unlink(it->c_str());
    }
    if (common::check_update_path(staging.dir)) rmdir(staging.dir.c_str());
}

}  // namespace console_update
