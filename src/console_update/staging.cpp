/*
 * Turns a release the user confirmed into an install folder that a helper run can take over.
 * install_console_update works in one fixed order on the caller's ServiceState: signature and
 * version checks, the package, the accepted records under their lock, the running executable, then
 * the staged files, the job record and context.hand_over. Each step returns its own text on
 * failure, and from the folder's creation on StagingGuard sees to the clean-up. A package that was
 * downloaded stays in the update folder, so a later attempt can reuse it.
 */
#include "console_update/staging.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/hex.h"
#include "console_update/os.h"
#include "console_update/service.h"
#include "signed_updates/accepted_records.h"
#include "signed_updates/console_package.h"
#include "signed_updates/envelope.h"
#include "signed_updates/fetch.h"
#include "signed_updates/manifest.h"
#include "signed_updates/platform.h"
#include "signed_updates/sources.h"

namespace console_update {

namespace {

using common::Status;
using common::Unexpected;
namespace su = signed_updates;

// Discards the install folder on every way out unless the helper run took it over.
class StagingGuard {
public:
    explicit StagingGuard(common::InstallStaging staging) : staging_(std::move(staging)) {}
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;
    // Runs after a successful hand-over too, so `handed_over` must be set on this very object,
    // through staging(), before the function returns.
    ~StagingGuard() { discard_install_dir(staging_); }
    common::InstallStaging& staging() { return staging_; }

private:
    common::InstallStaging staging_;
};

bool ascii_iequal_text(std::string_view a, std::string_view b) { return common::ascii_iequal(a, b); }

// The release the check found, re-read from its signature; the target artifact of this kind.
common::Expected<su::Artifact> confirmed_artifact(const su::Manifest& manifest, const ConfirmedTarget& confirmed) {
    // The sequence ties the confirmation to one manifest: a later manifest is refused even if it
    // offers the same version.
    if (manifest.sequence != confirmed.sequence || manifest.artifacts.empty()) return Unexpected(kTargetChangedText);
    for (const su::Artifact& a : manifest.artifacts) {
        if (a.kind != su::console_artifact_kind()) continue;
        // The first artifact of this kind decides; a mismatch ends the search instead of trying
        // the next one. The version must match exactly, while the digest may differ in letter
        // case.
        if (a.version != confirmed.version || !ascii_iequal_text(a.sha256, confirmed.sha256))
            return Unexpected(kTargetChangedText);
        return a;
    }
    return Unexpected(kTargetChangedText);
}

void emit(const StagingContext& context, const su::PackageProgress& p) {
    if (context.progress) context.progress(p);
}

// chmod is not filtered by the umask, so the file gets exactly `mode`.
Status set_mode(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return Unexpected(common::system_error_text(errno));
    return {};
}

}  // namespace

// Any kind but the Linux one gets the .exe names. clean_finished_install_dirs lists all the names
// these two functions return, so a new name has to be added there as well.
std::string package_file_name(std::string_view kind) {
    return kind == su::kLinuxConsoleKind ? "package.AppImage" : "package.exe";
}
std::string helper_file_name(std::string_view kind) {
    return kind == su::kLinuxConsoleKind ? "helper.bin" : "helper.exe";
}

void clean_finished_install_dirs(const std::filesystem::path& update_dir, const std::filesystem::path& keep) {
    DIR* d = ::opendir(update_dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    // The names are copied out first, since an entry is only valid until the next readdir, and the
    // folder is closed before anything in it is removed.
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.starts_with("install-")) names.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        const auto dir = update_dir / name;
        if (dir == keep) continue;
        struct stat st {};
        // lstat does not follow links, so a link named "install-..." is not taken for a folder.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!common::check_update_path(dir)) continue;
        auto text = common::read_update_file(job_sibling(job_path_in(dir), "state.json"), kFinishedStateReadCap);
        if (!text) continue;
        const auto state = nlohmann::json::parse(*text, nullptr, false);
        if (state.is_discarded() || !state.is_object()) continue;
        const auto ok = state.find("ok");
        // The type test comes before get<bool>, which throws on other types; a state with "ok": 1
        // or "ok": "true" therefore leaves its folder untouched.
        if (ok == state.end() || !ok->is_boolean() || !ok->get<bool>()) continue;
        // The job and state records stay behind. A file of the other console kind is simply
        // absent, and the failing unlink is ignored.
        for (const char* file : {"helper.exe", "helper.bin", "package.exe", "package.AppImage"}) {
            const auto path = dir / file;
            if (!common::check_update_path(path)) continue;
            ::unlink(path.c_str());
        }
    }
}

Status install_console_update(su::ServiceState& copy, const ConfirmedTarget& confirmed, const StagingContext& context) {
    const auto now = [&context] { return context.unix_now ? context.unix_now() : su::unix_now_secs(); };
    if (!copy.latest) return Unexpected(kCheckFirstText);
    // A copy, so the rest of the run works with one envelope whatever happens to copy.latest
    // below.
    const su::Envelope envelope = copy.latest->envelope;
    auto manifest = su::verify_channel_envelope(envelope, true, now());
    if (!manifest) return Unexpected(manifest.error());
    auto target = confirmed_artifact(*manifest, confirmed);
    if (!target) return Unexpected(target.error());

    auto offered = su::parse_semver(target->version);
    if (!offered) return Unexpected(su::kConsoleVersionText);
    auto running = su::parse_semver(context.running_version);
    // Only a strictly newer version passes: 1.4.0 offered to a running 1.4.0 compares as 0 and is
    // refused. A running version that cannot be parsed is refused with the same text.
    if (!running || su::compare_semver(*offered, *running) <= 0) return Unexpected(kNoDowngradeText);

    // The package: the verified local copy, else a download that then replaces it.
    const auto local = copy.dir / target->path;
    if (auto s = common::check_update_path(local); !s) return s;
    std::string package;
    auto cached = common::read_update_file(local, target->bytes);
    // A missing, unreadable or mismatching local copy is no error here; it only leads to the
    // download.
    if (cached && su::check_artifact_bytes(*target, *cached)) {
        package = std::move(*cached);
        emit(context, {"verifying", 0, 0, target->bytes, target->bytes});
    } else {
        auto sink = [&context](const su::PackageProgress& p) { emit(context, p); };
        auto downloaded = su::download_console_package(*target, su::ordered_update_sources(copy, context.builtin_sources),
                                                       sink, context.download);
        if (!downloaded) return Unexpected(downloaded.error());
        package = std::move(*downloaded);
        if (auto s = common::write_update_file_atomic(local, package); !s) return s;
    }

    // Held to the end, across the helper's start: no other instance checks or writes records meanwhile.
    auto records_lock = su::lock_accepted_records(copy.dir);
    if (!records_lock) return Unexpected(records_lock.error());
    // A warning already on the state stops the install before the records are read again.
    if (copy.warning) return Unexpected(*copy.warning);
    // Another instance may have changed the records before the lock was obtained, so they are read
    // afresh. On failure the error is kept as the warning, which makes the test above refuse
    // further attempts on this state.
    if (auto reloaded = su::load_accepted_records(copy); !reloaded) {
        copy.latest.reset();
        copy.warning = reloaded.error();
        return reloaded;
    }
    auto payload = common::decode_hex(envelope.payloadHex);
    if (!payload) return Unexpected(common::kInvalidHexText);
    bool accepted = false;
    // Two matches are needed: the accepted envelope must carry the same payload hex, and the
    // digest kept for its sequence must be the SHA-256 of the decoded payload. A missing digest
    // counts as not accepted.
    if (copy.accepted && copy.accepted->envelope.payloadHex == envelope.payloadHex) {
        const auto digest = copy.accepted_digests.find(copy.accepted->manifest.sequence);
        accepted = digest != copy.accepted_digests.end() && digest->second == common::sha256_hex(*payload);
    }
    if (!accepted) {
        // Without `latest`, another attempt on this state ends at kCheckFirstText until a new
        // check fills it.
        copy.latest.reset();
        return Unexpected(kTargetChangedText);
    }
    // The download and the wait for the lock can take long, so expiry is tested again with a fresh
    // time.
    if (auto again = su::verify_channel_envelope(envelope, true, now()); !again) return Unexpected(again.error());
    if (auto s = su::check_console_package(*target, package); !s) return s;
    emit(context, {"staging", 0, 0, package.size(), target->bytes});

    auto nonce = new_install_nonce();
    if (!nonce) return Unexpected(nonce.error());
    // The same nonce names this folder and the incoming file and goes into the job, which is how
    // inspect_transaction finds the staged files again.
    const auto install_dir = copy.dir / ("install-" + *nonce);
    clean_finished_install_dirs(copy.dir, install_dir);

    const auto running_executable = context.running_executable ? context.running_executable : os::running_executable;
    auto exe = running_executable();
    if (!exe) return Unexpected(exe.error());
    // An entry that cannot be looked at may be the lock: refuse rather than replace over it.
    if (auto lock = exists_or_text(update_lock_path(*exe)); !lock) return Unexpected(lock.error());
    else if (*lock) return Unexpected(kReplacementUnfinishedText);

    // These bytes give `old_sha256`, the digest by which recovery recognises the old console. The
    // second read below supplies the helper copy, with its own digest.
    auto old_program = common::read_update_file(*exe, kExecutableReadCap);
    if (!old_program) return Unexpected(old_program.error());
    auto exe_again = running_executable();
    if (!exe_again) return Unexpected(kExecutableUnavailableText);
    auto helper_bytes = common::read_update_file(*exe_again, kExecutableReadCap);
    if (!helper_bytes) return Unexpected(helper_bytes.error());
    struct stat target_st {};
    if (::stat(exe->c_str(), &target_st) != 0) return Unexpected(common::system_error_text(errno));

    auto created = common::create_install_dir(install_dir);
    if (!created) return Unexpected(created.error());
    // Declared after the records lock, so it is destroyed first and a failed install is discarded
    // while that lock is still held.
    StagingGuard guard(std::move(*created));
    auto& staging = guard.staging();

    const auto kind = std::string(su::console_artifact_kind());
    const auto incoming = staged_file_path(*exe, "incoming", *nonce);
    if (auto s = common::write_install_file(staging, incoming, package); !s) return s;
    // The incoming file becomes the console: it takes the running console's permission bits.
    if (auto s = set_mode(incoming, target_st.st_mode & 07777); !s) return s;
    if (auto s = common::check_update_path(incoming); !s) return s;
    const auto package_path = install_dir / package_file_name(kind);
    if (auto s = common::write_install_file(staging, package_path, package); !s) return s;
    const auto helper_path = install_dir / helper_file_name(kind);
    if (auto s = common::write_install_file(staging, helper_path, *helper_bytes); !s) return s;
    // Only the owner may read, write or run the helper, whatever the console's own permission bits
    // are.
    if (auto s = set_mode(helper_path, 0700); !s) return s;
    if (auto s = common::check_update_path(helper_path); !s) return s;

    Job job;
    job.target = *exe;
    job.package = package_path;
    job.old_sha256 = common::sha256_hex(*old_program);
    job.envelope = envelope;
    job.parent_pid = static_cast<std::uint32_t>(::getpid());
    job.nonce = *nonce;
    job.helper_sha256 = common::sha256_hex(*helper_bytes);
    auto job_bytes = write_job(job);
    if (!job_bytes) return Unexpected(job_bytes.error());
    // Taken over the exact bytes written to the job file, so a reader can tell whether the file
    // changed after this point.
    const auto job_digest = common::sha256_hex(*job_bytes);
    const auto job_path = job_path_in(install_dir);
    if (auto s = common::write_install_file(staging, job_path, *job_bytes); !s) return s;

    if (!job.helper_sha256) return Unexpected(kHelperDigestMissingText);
    // Reads the helper back from disk, so a copy that differs from the bytes hashed above is never
    // handed over.
    if (auto s = verify_file_sha256(helper_path, *job.helper_sha256); !s) return s;

    if (!context.hand_over) return Unexpected(kNoHandOverText);
    // Holds references to `staging` and `job`, so it must not be used after this function returns.
    StagedInstall staged{staging, job, job_path, helper_path, job_digest, target->sha256};
    if (auto s = context.hand_over(staged); !s) return s;
    // Set only after the hand-over succeeded; any earlier return leaves the folder to the guard.
    staging.handed_over = true;
    return {};
}

}  // namespace console_update
