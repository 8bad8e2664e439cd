#include "console_update/replacement.h"

#include "console_update/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

namespace console_update {

namespace {

using Clock = std::chrono::steady_clock;

common::Status fail_errno() { return common::Unexpected(common::system_error_text(errno)); }

// The folder of the console and its role files, opened once so every step names the same folder.
struct Folder {
    common::UniqueFd fd;
    static common::Expected<Folder> open(const std::filesystem::path& dir) {
        if (auto checked = common::check_update_path(dir); !checked) return common::Unexpected(checked.error());
        Folder f{common::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
        if (!f.fd.valid()) return common::Unexpected(common::system_error_text(errno));
        return f;
    }
    common::Status sync() const {
        if (fsync(fd.get()) != 0) return fail_errno();
        return {};
    }
};

std::string name_of(const std::filesystem::path& p) { return p.filename().string(); }

// A byte copy of `from` as the new file `to`, with the permission bits of `from`.
common::Status copy_as_new(const Folder& dir, const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat st{};
    if (fstatat(dir.fd.get(), name_of(from).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
    auto bytes = common::read_update_file(from, kExecutableReadCap);
    if (!bytes) return common::Unexpected(bytes.error());
    if (auto checked = common::check_update_path(to); !checked) return checked;
    const mode_t mode = st.st_mode & 07777;
    common::UniqueFd out(openat(dir.fd.get(), name_of(to).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                mode));
    if (!out.valid()) return fail_errno();
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        const ssize_t n = write(out.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto failed = fail_errno();
            unlinkat(dir.fd.get(), name_of(to).c_str(), 0);
            return failed;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The create's mode passed through the umask.
    if (fchmod(out.get(), mode) != 0 || fsync(out.get()) != 0) {
        const auto failed = fail_errno();
        unlinkat(dir.fd.get(), name_of(to).c_str(), 0);
        return failed;
    }
    return {};
}

// A hard link of `from` as `to`, or a byte copy where the folder cannot hold links.
common::Status link_or_copy(const Folder& dir, const std::filesystem::path& from, const std::filesystem::path& to) {
    if (linkat(dir.fd.get(), name_of(from).c_str(), dir.fd.get(), name_of(to).c_str(), 0) == 0) return {};
    if (errno == EEXIST) return common::Unexpected(kBackupExistsText);
    return copy_as_new(dir, from, to);
}

common::Status rename_within(const Folder& dir, const std::filesystem::path& from, const std::filesystem::path& to) {
    if (auto a = common::check_update_path(from); !a) return a;
    if (auto b = common::check_update_path(to); !b) return b;
    if (renameat(dir.fd.get(), name_of(from).c_str(), dir.fd.get(), name_of(to).c_str()) != 0) return fail_errno();
    return dir.sync();
}

std::string join(std::string a, std::string_view b) { return a + kJoiner + std::string(b); }

void remove_checked(const std::filesystem::path& p) {
    if (common::check_update_path(p)) unlink(p.c_str());
}

}  // namespace

common::Status replace_file(const std::filesystem::path& target, const std::filesystem::path& replacement,
                            const std::filesystem::path& backup, std::string_view target_sha256,
                            std::string_view replacement_sha256) {
    if (target.parent_path() != replacement.parent_path() || target.parent_path() != backup.parent_path())
        return common::Unexpected(kSameFolderText);
    // Linux has no swap call of its own: both console kinds are swapped by link and rename.
    if (auto checked = common::check_update_path(backup); !checked) return checked;
    auto there = exists_or_text(backup);
    if (!there) return common::Unexpected(there.error());
    if (*there) return common::Unexpected(kBackupExistsText);
    if (auto ok = verify_file_sha256(target, target_sha256); !ok) return ok;
    if (auto ok = verify_file_sha256(replacement, replacement_sha256); !ok) return ok;

    auto dir = Folder::open(target.parent_path());
    if (!dir) return common::Unexpected(dir.error());
    // The incoming file's entry and everything before the swap are on disk first.
    if (auto ok = dir->sync(); !ok) return ok;
    if (auto ok = link_or_copy(*dir, target, backup); !ok) return ok;
    if (auto ok = dir->sync(); !ok) return ok;
    if (auto ok = verify_file_sha256(backup, target_sha256); !ok) return ok;
    if (auto ok = verify_file_sha256(target, target_sha256); !ok) return ok;
    if (auto ok = verify_file_sha256(replacement, replacement_sha256); !ok) return ok;
    return rename_within(*dir, replacement, target);
}

common::Status restore_previous_console(const std::filesystem::path& target, const std::filesystem::path& previous,
                                        const std::filesystem::path& rejected, std::string_view old_sha256,
                                        std::string_view new_sha256) {
    if (auto ok = verify_file_sha256(previous, old_sha256); !ok) return ok;
    if (verify_file_sha256(target, old_sha256)) return {};
    auto there = exists_or_text(target);
    if (!there) return common::Unexpected(there.error());
    auto dir = Folder::open(target.parent_path());
    if (!dir) return common::Unexpected(dir.error());
    if (*there) {
        if (auto ok = verify_file_sha256(target, new_sha256); !ok) return ok;
        if (auto checked = common::check_update_path(rejected); !checked) return checked;
        auto kept = exists_or_text(rejected);
        if (!kept) return common::Unexpected(kept.error());
        if (!*kept) {
            if (auto ok = link_or_copy(*dir, target, rejected); !ok) return ok;
            if (auto ok = dir->sync(); !ok) return ok;
        }
        if (auto ok = verify_file_sha256(rejected, new_sha256); !ok) return ok;
        if (auto ok = verify_file_sha256(target, new_sha256); !ok) return ok;
        if (auto ok = verify_file_sha256(previous, old_sha256); !ok) return ok;
        if (auto ok = rename_within(*dir, previous, target); !ok) return ok;
    } else {
        if (auto checked = common::check_update_path(target); !checked) return checked;
        if (linkat(dir->fd.get(), name_of(previous).c_str(), dir->fd.get(), name_of(target).c_str(), 0) != 0)
            return fail_errno();
        if (auto ok = dir->sync(); !ok) return ok;
        if (auto ok = verify_file_sha256(target, old_sha256); !ok) return ok;
        if (unlinkat(dir->fd.get(), name_of(previous).c_str(), 0) != 0) return fail_errno();
        if (auto ok = dir->sync(); !ok) return ok;
    }
    return verify_file_sha256(target, old_sha256);
}

os::Command console_command(const std::filesystem::path& target, std::vector<std::string> args) {
    os::Command c{target, std::move(args), {}, {}};
    if (platform_asset_name(target) == kAppImageAsset) {
        c.unset = {"APPIMAGE", "APPDIR", "ARGV0", "OWD", "LD_PRELOAD", "LD_LIBRARY_PATH"};
        c.set["APPIMAGE_EXTRACT_AND_RUN"] = "1";
    }
    return c;
}

common::Status replace_and_confirm_console(const std::filesystem::path& job_path, const Job& job,
                                           std::string_view new_sha256, const common::Status& precheck,
                                           bool& keep_lock, const Timings& timings) {
    keep_lock = true;
    const auto incoming = staged_file_path(job.target, "incoming", job.nonce);
    const auto previous = staged_file_path(job.target, "previous", job.nonce);
    const auto healthy_path = job_sibling(job_path, "healthy");
    auto phase = [&](std::string_view p) { return write_transaction_phase(job_path, job, new_sha256, p); };

    std::string failure;
    std::optional<os::Child> child;
    // Runs until its first failure, which lands in `failure`; ok means the new console is healthy.
    auto attempt = [&]() -> common::Status {
        if (!precheck) return precheck;
        if (auto ok = phase("replacing"); !ok) return ok;
        if (auto ok = replace_file(job.target, incoming, previous, job.old_sha256, new_sha256); !ok) return ok;
        if (auto ok = verify_file_sha256(previous, job.old_sha256); !ok) return ok;
        if (auto ok = verify_file_sha256(job.target, new_sha256); !ok) return ok;
        if (auto ok = phase("starting"); !ok) return ok;
        if (auto ok = verify_file_sha256(job.target, new_sha256); !ok) return ok;
        auto token_there = exists_or_text(healthy_path);
        if (!token_there) return common::Unexpected(token_there.error());
        if (*token_there) return common::Unexpected(kHealthTokenExistsText);
        auto started = os::spawn(console_command(job.target, {"--update-health=" + job_path.string()}));
        if (!started) return common::Unexpected(started.error());
        child.emplace(std::move(*started));

        auto confirmed = [&] {
            auto token = common::read_update_file(healthy_path, kTokenReadCap);
            return token && *token == job.nonce;
        };
        const auto deadline = Clock::now() + timings.health_wait;
        bool healthy = false;
        for (;;) {
            if (confirmed()) {
                healthy = true;
                break;
            }
            auto ended = child->exited();
            if (!ended) return common::Unexpected(ended.error());
            // A console that wrote its token and then ended still confirmed.
            if (*ended) {
                healthy = confirmed();
                break;
            }
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(timings.health_poll);
        }
        if (!healthy) return common::Unexpected(kNotConfirmedText);
        if (auto ok = verify_file_sha256(job.target, new_sha256); !ok) return ok;
        if (auto ok = phase("healthy"); !ok) return ok;
        keep_lock = false;
        remove_checked(incoming);
        remove_checked(previous);
        return {};
    };
    common::Status result = attempt();
    if (result) return result;
    failure = result.error();

    if (child) {
        auto ended = child->exited();
        bool manual = !ended;
        if (ended && !*ended) {
            manual = !child->kill();
            const auto deadline = Clock::now() + timings.end_wait;
            while (!manual) {
                auto gone = child->exited();
                if (!gone) {
                    manual = true;
                    break;
                }
                if (*gone) break;
                if (Clock::now() >= deadline) {
                    manual = true;
                    break;
                }
                std::this_thread::sleep_for(timings.end_poll);
            }
        }
        if (manual) {
            (void)phase("manual-recovery");
            return common::Unexpected(kManualRecoveryText);
        }
    }

    // Roll-back decision: no new console runs now.
    if (auto checked = common::check_update_path(previous); !checked) return common::Unexpected(join(failure, checked.error()));
    std::string end_phase = "restored";
    bool swapped = true;
    if (!child) {
        auto backup = exists_or_text(previous);
        if (!backup) return common::Unexpected(join(failure, backup.error()));
        if (!*backup && verify_file_sha256(job.target, job.old_sha256)) {
            end_phase = "not-replaced";
            swapped = false;
        }
    }
    if (swapped) {
        (void)phase("rolling-back");
        const auto rejected = staged_file_path(job.target, "rejected", job.nonce);
        if (auto ok = restore_previous_console(job.target, previous, rejected, job.old_sha256, new_sha256); !ok)
            return common::Unexpected(join(failure, ok.error()));
    }

    // Restart of the old console. A record left one phase behind still names a recoverable state.
    (void)phase(end_phase);
    if (auto ok = verify_file_sha256(job.target, job.old_sha256); !ok)
        return common::Unexpected(join(failure, ok.error()));
    keep_lock = false;
    auto old = os::spawn(console_command(job.target, {}));
    nlohmann::ordered_json restart{{"nonce", job.nonce}, {"oldRestarted", old.has_value()}, {"phase", end_phase}};
    const auto written = common::write_update_file_atomic(job_sibling(job_path, "restart.json"), restart.dump());
    if (!old) return common::Unexpected(join(failure, std::string(kStartManuallyText) + old.error()));
    if (!written) return common::Unexpected(join(failure, std::string(kRestartRecordFailedText) + written.error()));
    return common::Unexpected(join(failure, kOldStartedSuffix));
}

}  // namespace console_update
