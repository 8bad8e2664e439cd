#include "console_update/health.h"

#include "common/files.h"
#include "console_update/os.h"
#include "console_update/transaction.h"
#include "signed_updates/fetch.h"

namespace console_update {

common::Status confirm_console_health(const std::filesystem::path& job_path, std::string_view running_version,
                                      std::uint64_t now) {
    auto job = read_job(job_path);
    if (!job) return common::Unexpected(job.error());
    auto artifact = verify_job_artifact(*job, true, now);
    if (!artifact) return common::Unexpected(artifact.error());
    auto self = os::running_executable();
    if (!self) return common::Unexpected(self.error());
    auto running_at = os::final_path(*self);
    if (!running_at) return common::Unexpected(running_at.error());
    auto target_at = os::final_path(job->target);
    if (!target_at) return common::Unexpected(target_at.error());
    if (*running_at != *target_at || artifact->version != running_version)
        return common::Unexpected(kHealthMismatchText);
    auto bytes = common::read_update_file(*self, artifact->bytes);
    if (!bytes) return common::Unexpected(bytes.error());
    if (auto ok = signed_updates::check_artifact_bytes(*artifact, *bytes); !ok) return ok;
    return common::write_update_file_atomic(job_sibling(job_path, "healthy"), job->nonce);
}

}  // namespace console_update
