#pragma once
// What the shell uses of the update transactions: the steps of the update helper's three modes
// (inspect, recover, apply), the process-wide update flags and the page commands.
// Failures are thrown as std::runtime_error whose what() is the system's text.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/poison_mutex.h"

namespace common {
class CommandTable;
class EventSink;
class StateRegistry;
}  // namespace common

#include "console_update/helper_run.h"
#include "console_update/job.h"
#include "console_update/transaction.h"

namespace console_update {

// The recorded transaction state read by the inspection.
class Transaction {
public:
    virtual ~Transaction() = default;
};

// A verified platform manifest.
class Manifest {
public:
    virtual ~Manifest() = default;
    virtual bool names_asset(std::string_view asset) const = 0;
    virtual bool agrees_with(const Transaction& recorded) const = 0;
    // The signed digest of the console package the job installs.
    virtual std::string console_sha256() const = 0;
};

struct Inspection {
    Verdict verdict = Verdict::Manual;
    std::string text;
    std::shared_ptr<const Transaction> transaction;
};

// The end of apply_console_update: whether the new console confirmed, whether the update lock
// must stay for an operator, and the run's failure text.
struct ApplyOutcome {
    bool ok = false;
    bool keep_lock = false;
    std::string error;
};


class UpdateHelper {
public:
    virtual ~UpdateHelper() = default;

    // Requires the content "Single-use helper intent"; "更新助手仍在运行或记录不可用" when held.
    virtual std::unique_ptr<ExecutionLock> open_execution_lock(const std::filesystem::path& lock) = 0;
    virtual std::shared_ptr<const Job> read_job(const std::filesystem::path& job_file) = 0;
    // No digest: "缺少更新任务摘要"; a different digest: "更新任务在交接前发生变化".
    virtual std::shared_ptr<const Job> load_verified_job(const std::filesystem::path& job_file,
                                                         const std::optional<std::string>& expected_sha256) = 0;
    virtual Inspection inspect_transaction(const std::filesystem::path& job_file, const Job& job) = 0;
    // "程序摘要不匹配，请保留现场人工核对" on a mismatch.
    virtual void verify_file_sha256(const std::filesystem::path& file, std::string_view expected) = 0;
    virtual std::shared_ptr<const Manifest> verify_platform_envelope(const Job& job, bool check_expiry,
                                                                     long long now_secs) = 0;
    virtual std::string platform_asset_name(const std::filesystem::path& executable) = 0;
    virtual void recover_console_update(const std::filesystem::path& job_file, const Job& job,
                                        const Inspection& inspection) = 0;
    virtual void write_transaction_phase(const std::filesystem::path& job_file, const Job& job,
                                         std::string_view new_sha256, std::string_view phase) = 0;
    // From the helper's checks to the end of the replacement; failures are in the outcome.
    virtual ApplyOutcome apply_console_update(const std::filesystem::path& job_file, const Job& job,
                                              const Manifest& manifest) = 0;
    // Checks and deletes "Tovren-update.lock"; "Update lock could not be released".
    virtual void release_update_lock(const std::filesystem::path& job_file, const std::filesystem::path& lock) = 0;
};

// A helper with the given running version, signed artifact check and waits.
std::shared_ptr<UpdateHelper> make_update_helper(HelperContext context);
// This program's helper: its own version, the job's signed artifact, the fixed waits.
std::shared_ptr<UpdateHelper> make_update_helper();

// The update state one process shares between the console install, the receiver journal and the
// shell. The flags are single words read without a lock (the keep-running test, `hid_write`).
struct UpdateFlags {
    // Serialises the receiver journal commands with each other and with the install's admission.
    common::PoisonMutex receiver_update_lock;
    // Set while the pages report a receiver update working.
    std::atomic<bool> receiver_update_active{false};
    // The console update owner: the ticket of the install in progress, 0 while none runs. Set
    // from 0 and cleared from the ticket by compare-and-swap, so an older install's late clean-up
    // never clears a newer owner.
    std::atomic<std::uint64_t> console_install_word{0};
    // The next ticket; never hands out 0.
    std::atomic<std::uint64_t> ticket_counter{1};

    std::uint64_t take_ticket() {
        for (;;)
            if (std::uint64_t t = ticket_counter.fetch_add(1)) return t;
    }
    // A console update runs: `hid_write` of report 42 is refused meanwhile.
    bool console_update_running() const { return console_install_word.load() != 0; }
};

// The process's one set of update flags.
UpdateFlags& update_flags();

// Whether an entry of that name exists (links are not followed), or the system's text when that
// cannot be told.
common::Expected<bool> exists_or_text(const std::filesystem::path& path);

// Ok when no receiver firmware transaction is recorded in the update folder; otherwise its text
// ("接收器升级结果尚未确认，禁止更新控制台，请保留现场"), or the path check's or the system's text
// when that cannot be told.
common::Status ensure_no_pending_receiver_ota(const std::filesystem::path& update_dir);

// Registers the page commands of the update transactions: signed_update_ota_intent and
// signed_update_ota_activity, which find the update folder through `signed_updates::Service` in
// `state`, and signed_update_ready, which confirms the job named by "--update-health=" (handed in
// as `update_health`, empty when absent), and with `install` the console install
// (signed_update_install), which emits its progress to `events`.
struct InstallWiring;
void register_commands(common::CommandTable& table, common::StateRegistry& state, common::EventSink& events,
                       std::string update_health, std::shared_ptr<const InstallWiring> install = nullptr);

}  // namespace console_update
