#include "console_update/handover.h"

#include <thread>

#include "common/files.h"
#include "console_update/job.h"
#include "console_update/transaction.h"
#include "signed_updates/envelope.h"

namespace console_update {
namespace {

using common::Unexpected;
using Clock = std::chrono::steady_clock;

// The checks once the helper says it is prepared; any failure ends the wait.
common::Status check_prepared(StagedInstall& staged, const HandOverContext& context, os::Child& helper) {
    if (auto s = check_handover_deadline(staged, context); !s) return s;
    auto job = load_verified_job(staged.job_path, staged.job_digest);
    if (!job) return Unexpected(job.error());
    if (auto s = check_update_lock(staged.job_path, update_lock_path(job->target)); !s) return s;
    auto recorded = common::read_update_file(job_sibling(staged.job_path, "transaction.json"), kTransactionReadCap);
    if (!recorded) return Unexpected(recorded.error());
    auto expected = transaction_record_json(staged.job, staged.package_sha256, "prepared");
    if (!expected) return Unexpected(expected.error());
    if (*recorded != *expected) return Unexpected(kHelperRecordMismatchText);
    auto ended = helper.exited();
    if (!ended) return Unexpected(ended.error());
    if (*ended) return Unexpected(kHelperExitedText);
    return common::write_new_update_file(job_sibling(staged.job_path, "go"), staged.job.nonce);
}

common::Status wait_for_helper(StagedInstall& staged, const HandOverContext& context, os::Child& helper) {
    const auto deadline = Clock::now() + context.prepare_wait;
    const auto prepared = job_sibling(staged.job_path, "prepared");
    for (;;) {
        if (Clock::now() >= deadline) return Unexpected(kHelperPrecheckTimeoutText);
        auto ended = helper.exited();
        if (!ended) return Unexpected(ended.error());
        if (*ended) return Unexpected(kHelperPrecheckFailedText);
        auto token = common::read_update_file(prepared, kTokenReadCap);
        if (token && *token == staged.job.nonce) return check_prepared(staged, context, helper);
        std::this_thread::sleep_for(context.prepare_poll);
    }
}

}  // namespace

common::Status check_handover_deadline(const StagedInstall& staged, const HandOverContext& context) {
    if (Clock::now() >= context.deadline) return Unexpected(kHandOverTimeoutText);
    if (context.ensure_allowed)
        if (auto s = context.ensure_allowed(); !s) return s;
    const std::uint64_t now = context.unix_now ? context.unix_now() : signed_updates::unix_now_secs();
    if (auto artifact = verify_job_artifact(staged.job, true, now); !artifact) return Unexpected(artifact.error());
    return {};
}

os::Command helper_command(const StagedInstall& staged) {
    os::Command c;
    c.program = staged.helper;
    c.args = {"--apply-signed-update=" + staged.job_path.string(), "--signed-job-sha256=" + staged.job_digest};
    return c;
}

common::Status precheck_update_helper(StagedInstall& staged, const HandOverContext& context,
                                      const os::Command& command) {
    if (auto s = check_handover_deadline(staged, context); !s) return s;
    auto helper = os::spawn(command);
    if (!helper) return Unexpected(std::string(kHelperStartFailedText) + helper.error());
    auto s = wait_for_helper(staged, context, *helper);
    if (!s) {
        // The helper waits for go or cancel on its own; a cancel that cannot be written leaves
        // it to its own time-out.
        (void)common::write_new_update_file(job_sibling(staged.job_path, "cancel"), kCancelContent);
    }
    // The helper is let go either way: never waited for, never ended from here.
    return s;
}

}  // namespace console_update
