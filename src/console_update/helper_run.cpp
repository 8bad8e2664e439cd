#include "console_update/helper_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <thread>

#include "common/hex.h"
#include "console_update/os.h"
#include "console_update/process.h"
#include "console_update/replacement.h"
#include "console_update/service.h"
#include "signed_updates/console_package.h"
#include "common/clock.h"
#include "signed_updates/fetch.h"
#include "signed_updates/manifest.h"

namespace console_update {

namespace {

using Clock = std::chrono::steady_clock;

common::Status check_package_file(const std::filesystem::path& path, const ConsoleArtifact& artifact) {
    auto bytes = common::read_update_file(path, artifact.bytes);
    if (!bytes) return common::Unexpected(bytes.error());
    return signed_updates::check_console_package(artifact, *bytes);
}

}  // namespace

common::Status wait_for_console_handover(const std::filesystem::path& job_path, std::string_view nonce,
                                         const Timings& timings) {
    const auto go = job_sibling(job_path, "go");
    auto early = exists_or_text(go);
    if (!early) return common::Unexpected(early.error());
    if (*early) return common::Unexpected(kEarlyGoText);
    if (auto ok = common::write_new_update_file(job_sibling(job_path, "prepared"), nonce); !ok) return ok;
    const auto cancel = job_sibling(job_path, "cancel");
    const auto deadline = Clock::now() + timings.go_wait;
    for (;;) {
        if (Clock::now() >= deadline) return common::Unexpected(kNoGoText);
        struct stat st{};
        if (lstat(cancel.c_str(), &st) == 0) return common::Unexpected(kCancelledText);
        auto token = common::read_update_file(go, kTokenReadCap);
        if (token && *token == nonce) return {};
        std::this_thread::sleep_for(timings.go_poll);
    }
}

common::Status wait_for_process_exit(std::uint32_t pid, const Timings& timings) {
    auto parent = os::Parent::open(static_cast<int>(pid));
    if (!parent) return common::Unexpected(parent.error());
    const auto deadline = Clock::now() + timings.parent_wait;
    for (;;) {
        auto ended = parent->exited();
        if (!ended) return common::Unexpected(ended.error());
        if (*ended) return {};
        if (Clock::now() >= deadline) return common::Unexpected(kParentRunningText);
        std::this_thread::sleep_for(timings.parent_poll);
    }
}

common::Status apply_console_update(const std::filesystem::path& job_path, const Job& job,
                                    const ConsoleArtifact& artifact, bool& keep_lock,
                                    const HelperContext& context) {
    const auto offered = signed_updates::parse_semver(artifact.version);
    const auto running = signed_updates::parse_semver(context.running_version);
    if (!offered || !running) return common::Unexpected(signed_updates::kConsoleVersionText);
    if (signed_updates::compare_semver(*offered, *running) <= 0)
        return common::Unexpected(kDowngradeText);
    auto self = os::running_executable();
    if (!self) return common::Unexpected(self.error());
    if (!job.helper_sha256) return common::Unexpected(kMissingHelperDigestText);
    if (auto ok = verify_file_sha256(*self, *job.helper_sha256); !ok) return ok;
    if (auto ok = verify_file_sha256(*self, job.old_sha256); !ok) return ok;
    const auto incoming = staged_file_path(job.target, "incoming", job.nonce);
    const auto previous = staged_file_path(job.target, "previous", job.nonce);
    if (auto ok = verify_file_sha256(job.target, job.old_sha256); !ok) return ok;
    if (auto ok = check_package_file(job.package, artifact); !ok) return ok;
    if (auto ok = check_package_file(incoming, artifact); !ok) return ok;
    if (auto checked = common::check_update_path(previous); !checked) return checked;
    auto backup = exists_or_text(previous);
    if (!backup) return common::Unexpected(backup.error());
    if (*backup) return common::Unexpected(kOldBackupExistsText);
    if (auto ok = write_transaction_phase(job_path, job, artifact.sha256, "prepared"); !ok) return ok;
    if (auto ok = wait_for_console_handover(job_path, job.nonce, context.timings); !ok) return ok;
    if (auto ok = wait_for_process_exit(job.parent_pid, context.timings); !ok) return ok;

    common::Status precheck = [&]() -> common::Status {
        auto again = context.verify_platform(job, true, static_cast<std::uint64_t>(std::max<long long>(0, common::unix_now_secs())));
        if (!again) return common::Unexpected(again.error());
        if (auto ok = verify_file_sha256(job.target, job.old_sha256); !ok) return ok;
        return verify_file_sha256(incoming, artifact.sha256);
    }();
    return replace_and_confirm_console(job_path, job, artifact.sha256, precheck, keep_lock, context.timings);
}

}  // namespace console_update
