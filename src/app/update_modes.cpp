#include "app/update_modes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/files.h"

namespace app {

std::filesystem::path execution_lock_path(const std::filesystem::path& job_file) {
    return std::filesystem::path(job_file).replace_extension("execution.lock");
}
std::filesystem::path state_record_path(const std::filesystem::path& job_file) {
    return std::filesystem::path(job_file).replace_extension("state.json");
}
std::filesystem::path result_record_path(const std::filesystem::path& job_file) {
    return std::filesystem::path(job_file).replace_extension("result.json");
}

namespace {

// A failure text as one line of standard error.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::filesystem::path running_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("Cannot find the running program: " + ec.message());
    return exe;
}

std::shared_ptr<console_update::UpdateHelper> require_helper(const Services& services) {
    if (!services.update_helper) throw std::runtime_error(kMissingUpdateHelper);
    return services.update_helper();
}

// The apply mode's preparation, the helper's run and its end records. Throws before the update
// lock is taken; from then on every failure is in the returned text (none on success), since
// the state record and the lock decision must follow whatever happened.
std::optional<std::string> apply_steps(const std::filesystem::path& job_file, const std::optional<std::string>& job_sha256,
                        const std::shared_ptr<signed_updates::Offline>& files, const Services& services) {
    // Checked before anything else, so the record names it whether or not the update service is built.
    if (!job_sha256 || job_sha256->empty()) throw std::runtime_error(kMissingJobDigest);
    auto helper = require_helper(services);
    if (!files) throw std::runtime_error(kMissingSignedUpdates);
    auto job = helper->load_verified_job(job_file, job_sha256);
    const auto manifest = helper->verify_platform_envelope(*job, true, common::unix_now_secs());
    const auto lock_path = execution_lock_path(job_file);
    files->write_new_update_file(lock_path, kExecutionLockContent);
    auto lock = helper->open_execution_lock(lock_path);
    helper->write_transaction_phase(job_file, *job, manifest->console_sha256(), kPreparingPhase);
    if (job_file.parent_path().empty()) throw std::runtime_error("缺少更新事务目录");
    // Beside the console, so a second transaction for the same console cannot start.
    const auto update_lock = console_update::update_lock_path(job->target);
    files->write_new_update_file(update_lock, console_update::update_lock_content(job_file));

    console_update::ApplyOutcome outcome;
    try {
        outcome = helper->apply_console_update(job_file, *job, *manifest);
    } catch (const std::exception& e) {
        outcome = {false, true, e.what()};
    }
    bool original_restored = true;
    try {
        helper->verify_file_sha256(job->target, job->old_sha256);
    } catch (const std::exception&) {
        original_restored = false;
    }
    std::string failure = outcome.ok ? std::string() : outcome.error;
    auto add_failure = [&](const std::string& text) { failure = failure.empty() ? text : failure + "；" + text; };
    try {
        // A record, so compact; the console's readers expect the keys in this order.
        nlohmann::ordered_json state{{"automaticReplay", false},
                                     {"ok", outcome.ok},
                                     {"originalRestored", original_restored}};
        files->write_update_file_atomic(state_record_path(job_file),
                                        state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& e) {
        add_failure(e.what());
    }
    if ((original_restored || outcome.ok) && !outcome.keep_lock) {
        try {
            helper->release_update_lock(job_file, update_lock);
        } catch (const std::exception& e) {
            add_failure(e.what());
        }
    }
    if (outcome.ok && failure.empty()) return std::nullopt;
    return failure;
}

}  // namespace

int run_inspect_update(const std::string& job_file, const Services& services, std::ostream& out, std::ostream& err) {
    try {
        auto helper = require_helper(services);
        auto lock = helper->open_execution_lock(execution_lock_path(job_file));
        auto job = helper->read_job(job_file);
        console_update::Inspection inspection = helper->inspect_transaction(job_file, *job);
        out << inspection.text << ": " << console_update::verdict_word(inspection.verdict) << '\n';
    } catch (const std::exception& e) {
        err << one_line(e.what()) << '\n';
    }
    return 0;
}

int run_recover_update(const std::string& job_file, const Services& services, std::ostream& err) {
    using console_update::Verdict;
    try {
        auto helper = require_helper(services);
        auto lock = helper->open_execution_lock(execution_lock_path(job_file));
        auto job = helper->read_job(job_file);
        const auto exe = running_executable();
        helper->verify_file_sha256(exe, job->old_sha256);
        console_update::Inspection inspection = helper->inspect_transaction(job_file, *job);
        if (inspection.verdict == Verdict::Manual) throw std::runtime_error("状态不明，保留事务锁、记录和备份");
        const bool check_expiry = inspection.verdict == Verdict::Healthy;
        auto manifest = helper->verify_platform_envelope(*job, check_expiry, common::unix_now_secs());
        if (!manifest->names_asset(helper->platform_asset_name(job->target)) || !inspection.transaction ||
            !manifest->agrees_with(*inspection.transaction)) {
            throw std::runtime_error("恢复记录与签名清单不符");
        }
        helper->recover_console_update(job_file, *job, inspection);
    } catch (const std::exception& e) {
        err << one_line(e.what()) << '\n';
    }
    return 0;
}

int run_apply_update(const std::string& job_file, const std::optional<std::string>& job_sha256,
                     const Services& services) {
    std::shared_ptr<signed_updates::Offline> files;
    nlohmann::ordered_json result{{"error", nullptr}, {"ok", true}};
    try {
        if (services.signed_updates) files = services.signed_updates();
        if (auto failure = apply_steps(job_file, job_sha256, files, services)) {
            result["ok"] = false;
            result["error"] = *failure;
        }
    } catch (const std::exception& e) {
        result["ok"] = false;
        result["error"] = e.what();
    }
    try {
        // The update file helpers take absolute paths only; a job named relative to the current
        // folder still gets its record.
        const auto target = std::filesystem::absolute(result_record_path(job_file));
        if (files) {
            files->write_update_file_atomic(target, result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        } else {
            // Without the update service's writer the record must still tell the console that
            // nothing was applied.
            (void)common::write_update_file_atomic(target,
                                                   result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    } catch (const std::exception&) {
        // Nobody is left to tell: the console reads the missing record as a failed run.
    }
    return 0;
}

}  // namespace app
