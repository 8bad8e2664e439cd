// The update helper the shell's one-shot modes drive, over the transaction functions.
#include <stdexcept>

#include "console_update/service.h"
#include "tovren_version.h"

namespace console_update {

namespace {

template <class T>
T value_or_throw(common::Expected<T> e) {
    if (!e) throw std::runtime_error(e.error());
    return std::move(*e);
}
void ok_or_throw(const common::Status& s) {
    if (!s) throw std::runtime_error(s.error());
}

struct RecordedTransaction : Transaction {
    TransactionState state;
};

struct SignedArtifact : Manifest {
    ConsoleArtifact artifact;
    bool names_asset(std::string_view asset) const override { return artifact.kind == asset; }
    bool agrees_with(const Transaction& recorded) const override {
        const auto* t = dynamic_cast<const RecordedTransaction*>(&recorded);
        return t && same_digest(t->state.new_sha256, artifact.sha256);
    }
    std::string console_sha256() const override { return artifact.sha256; }
};

struct Lock : ExecutionLock {
    explicit Lock(ExecutionLock held) : ExecutionLock(std::move(held)) {}
};

class Helper final : public UpdateHelper {
public:
    explicit Helper(HelperContext context) : context_(std::move(context)) {}

    std::unique_ptr<ExecutionLock> open_execution_lock(const std::filesystem::path& lock) override {
        return std::make_unique<Lock>(value_or_throw(console_update::open_execution_lock(lock)));
    }
    std::shared_ptr<const Job> read_job(const std::filesystem::path& job_file) override {
        return std::make_shared<Job>(value_or_throw(console_update::read_job(job_file)));
    }
    std::shared_ptr<const Job> load_verified_job(const std::filesystem::path& job_file,
                                                 const std::optional<std::string>& expected) override {
        return std::make_shared<Job>(value_or_throw(console_update::load_verified_job(job_file, expected)));
    }
    Inspection inspect_transaction(const std::filesystem::path& job_file, const Job& job) override {
        auto recorded = std::make_shared<RecordedTransaction>();
        recorded->state = value_or_throw(console_update::inspect_transaction(job_file, job));
        return {recorded->state.action, recorded->state.phase, recorded};
    }
    void verify_file_sha256(const std::filesystem::path& file, std::string_view expected) override {
        ok_or_throw(console_update::verify_file_sha256(file, expected));
    }
    std::shared_ptr<const Manifest> verify_platform_envelope(const Job& job, bool check_expiry,
                                                             long long now_secs) override {
        if (!context_.verify_platform) throw std::runtime_error("no signed artifact check");
        auto m = std::make_shared<SignedArtifact>();
        m->artifact = value_or_throw(
            context_.verify_platform(job, check_expiry, now_secs < 0 ? 0 : static_cast<std::uint64_t>(now_secs)));
        return m;
    }
    std::string platform_asset_name(const std::filesystem::path& executable) override {
        return console_update::platform_asset_name(executable);
    }
    void recover_console_update(const std::filesystem::path& job_file, const Job& job,
                                const Inspection& inspection) override {
        const auto* t = dynamic_cast<const RecordedTransaction*>(inspection.transaction.get());
        if (!t) throw std::runtime_error(kRecordManifestMismatchText);
        ok_or_throw(console_update::recover_console_update(job_file, job, t->state.new_sha256, inspection.verdict));
    }
    void write_transaction_phase(const std::filesystem::path& job_file, const Job& job, std::string_view new_sha256,
                                 std::string_view phase) override {
        ok_or_throw(console_update::write_transaction_phase(job_file, job, new_sha256, phase));
    }
    ApplyOutcome apply_console_update(const std::filesystem::path& job_file, const Job& job,
                                      const Manifest& manifest) override {
        const auto* signed_artifact = dynamic_cast<const SignedArtifact*>(&manifest);
        if (!signed_artifact) return {false, true, kRecordManifestMismatchText};
        bool keep_lock = false;
        const auto done =
            console_update::apply_console_update(job_file, job, signed_artifact->artifact, keep_lock, context_);
        return {done.has_value(), keep_lock, done ? std::string() : done.error()};
    }
    void release_update_lock(const std::filesystem::path& job_file, const std::filesystem::path& lock) override {
        ok_or_throw(console_update::release_update_lock(job_file, lock));
    }

private:
    HelperContext context_;
};

}  // namespace

std::shared_ptr<UpdateHelper> make_update_helper(HelperContext context) {
    return std::make_shared<Helper>(std::move(context));
}

std::shared_ptr<UpdateHelper> make_update_helper() {
    return make_update_helper(HelperContext{tovren::kConsoleVersion, &verify_job_artifact, {}});
}

}  // namespace console_update
