/*
 * Works out how far a console replacement got and settles it. inspect_transaction only reads: it
 * matches transaction.json against the job, hashes the console and its staged neighbours, and
 * derives a verdict from the phase and those digests. recover_console_update acts on that verdict,
 * checking the lock and the target again because time may have passed in between. A combination
 * that fits no known state becomes Verdict::Manual, for which recovery changes nothing and keeps
 * the lock. The record's writer and the inspection must agree on keys and phase names.
 */
#include "console_update/transaction.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "console_update/replacement.h"
#include "console_update/service.h"
#include "signed_updates/platform_manifest.h"

namespace console_update {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// 64 hex digits are the 32 bytes of a SHA-256; both letter cases pass.
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'))) return false;
    return true;
}

// The digest of a file beside the console, none when no entry of that name exists.
common::Expected<std::optional<std::string>> digest_if_present(const std::filesystem::path& path) {
    if (auto checked = common::check_update_path(path); !checked) return common::Unexpected(checked.error());
    struct stat st{};
    // lstat sees the entry itself, so a dangling link counts as present.
    if (lstat(path.c_str(), &st) != 0) {
        // Only these two errors mean absent. Others, such as a denied access, are returned, so a
        // file that cannot be examined is never mistaken for a missing one.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return common::Unexpected(common::system_error_text(errno));
    }
    auto bytes = common::read_update_file(path, kExecutableReadCap);
    if (!bytes) return common::Unexpected(bytes.error());
    return std::optional<std::string>(common::sha256_hex(*bytes));
}

// False for an absent file as well, so callers that mean "present but wrong" test the optional
// first.
bool is(const std::optional<std::string>& d, std::string_view want) { return d && same_digest(*d, want); }

}  // namespace

common::Expected<ConsoleArtifact> verify_job_artifact(const Job& job, bool check_expiry, std::uint64_t now) {
    return signed_updates::verify_platform_envelope(job.envelope, job.platform_manifest, platform_asset_name(job.target),
                                                    check_expiry, now);
}

// Ignores ASCII letter case. Two empty strings are equal, which is why the inspection checks
// is_hex64 before relying on this.
bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

common::Status verify_file_sha256(const std::filesystem::path& file, std::string_view expected) {
    if (auto checked = common::check_update_path(file); !checked) return checked;
    auto bytes = common::read_update_file(file, kExecutableReadCap);
    if (!bytes) return common::Unexpected(bytes.error());
    if (!same_digest(common::sha256_hex(*bytes), expected)) return common::Unexpected(kDigestMismatchText);
    return {};
}

// inspect_transaction requires each of these keys and compares all but the phase and the new
// digest with the job, so a change here must be made there too.
common::Expected<std::string> transaction_record_json(const Job& job, std::string_view new_sha256,
                                                      std::string_view phase) {
    auto digest = job_digest(job);
    if (!digest) return common::Unexpected(digest.error());
    nlohmann::ordered_json j;
    j["automaticReplay"] = false;
    j["jobSha256"] = *digest;
    j["newSha256"] = std::string(new_sha256);
    j["nonce"] = job.nonce;
    j["oldSha256"] = job.old_sha256;
    j["phase"] = std::string(phase);
    j["target"] = job.target.string();
    // dump throws on text that is not valid UTF-8, which a target path may contain; the exception
    // becomes an ordinary failure text.
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return common::Unexpected(std::string(e.what()));
    }
}

// Replaces the whole record, so only the latest phase is known afterwards.
common::Status write_transaction_phase(const std::filesystem::path& job_path, const Job& job,
                                       std::string_view new_sha256, std::string_view phase) {
    auto bytes = transaction_record_json(job, new_sha256, phase);
    if (!bytes) return common::Unexpected(bytes.error());
    return common::write_update_file_atomic(job_sibling(job_path, "transaction.json"), *bytes);
}

common::Expected<TransactionState> inspect_transaction(const std::filesystem::path& job_path, const Job& job) {
    // The lock has to belong to this job before its record is considered.
    if (auto lock = check_update_lock(job_path, update_lock_path(job.target)); !lock)
        return common::Unexpected(lock.error());
    auto bytes = common::read_update_file(job_sibling(job_path, "transaction.json"), kTransactionReadCap);
    if (!bytes) return common::Unexpected(bytes.error());
    const auto record = nlohmann::json::parse(*bytes, nullptr, false);
    if (record.is_discarded()) return common::Unexpected(kRecordInvalidText);
    auto digest = job_digest(job);
    if (!digest) return common::Unexpected(digest.error());

    auto text_is = [&](const char* key, std::string_view want) {
        return record.is_object() && record.contains(key) && record[key].is_string() &&
               record[key].get_ref<const std::string&>() == want;
    };
    // The nonce, target and old digest are the job's own bytes: compared exactly.
    if (!text_is("nonce", job.nonce) || !text_is("target", job.target.string()) ||
        !text_is("oldSha256", job.old_sha256) || !record.contains("automaticReplay") ||
        record["automaticReplay"] != false || !text_is("jobSha256", *digest))
        return common::Unexpected(kStateUnconfirmedText);
    if (!record.contains("phase") || !record["phase"].is_string()) return common::Unexpected(kMissingPhaseText);
    if (!record.contains("newSha256") || !record["newSha256"].is_string())
        return common::Unexpected(kMissingNewShaText);
    TransactionState state{record["phase"].get<std::string>(), record["newSha256"].get<std::string>(), Verdict::Manual};
    const std::string& old_sha = job.old_sha256;
    const std::string& new_sha = state.new_sha256;
    // With equal digests the old and the new console could not be told apart, and every verdict
    // below depends on that.
    if (!is_hex64(new_sha) || !is_hex64(old_sha) || same_digest(new_sha, old_sha))
        return common::Unexpected(kDigestInvalidText);

    // Digests of the target, previous, incoming and rejected files; an empty one means the file is
    // absent.
    std::optional<std::string> t, p, i, r;
    const std::pair<std::optional<std::string>*, std::filesystem::path> files[] = {
        {&t, job.target},
        {&p, staged_file_path(job.target, "previous", job.nonce)},
        {&i, staged_file_path(job.target, "incoming", job.nonce)},
        {&r, staged_file_path(job.target, "rejected", job.nonce)},
    };
    for (const auto& [out, path] : files) {
        auto d = digest_if_present(path);
        if (!d) return common::Unexpected(d.error());
        *out = *d;
    }

    auto sibling_exists = [&](const char* ext) { return exists_or_text(job_sibling(job_path, ext)); };
    const std::string& phase = state.phase;
    Verdict& v = state.action;
    // Tested before the phase: a backup must be the old console, and an incoming or rejected file
    // the new one. A foreign file leads to Manual in every phase.
    if (p && !is(p, old_sha)) {
        v = Verdict::Manual;
    } else if ((i && !is(i, new_sha)) || (r && !is(r, new_sha))) {
        v = Verdict::Manual;
    } else if (phase == "healthy") {
        auto healthy = sibling_exists("healthy");
        if (!healthy) return common::Unexpected(healthy.error());
        bool token = false;
        if (*healthy) {
            auto bytes = common::read_update_file(job_sibling(job_path, "healthy"), kTokenReadCap);
            if (!bytes) return common::Unexpected(bytes.error());
            // Compared byte for byte, so even a trailing newline after the nonce fails.
            token = *bytes == job.nonce;
        }
        // A remaining backup is allowed here, while a leftover incoming or rejected file is not.
        v = (is(t, new_sha) && !i && !r && token) ? Verdict::Healthy : Verdict::Manual;
    } else if (phase == "prepared" || phase == "preparing") {
        // In both phases nothing has been moved yet: the old console is in place, the incoming
        // file waits, and there is no backup or rejected file.
        bool clean = is(t, old_sha) && !p && !r && i;
        for (const char* ext : {"healthy", "prepared", "go"}) {
            if (!clean) break;
            // Once "prepared" is recorded, the "prepared" and "go" files may exist and only
            // "healthy" is ruled out; during "preparing" none of the three may exist.
            if (phase == "prepared" && std::string_view(ext) != "healthy") continue;
            auto e = sibling_exists(ext);
            if (!e) return common::Unexpected(e.error());
            clean = !*e;
        }
        v = clean ? Verdict::Original : Verdict::Manual;
    } else if (phase == "restored") {
        // Leftover staged files do not matter here, as their digests have already been checked
        // above.
        v = is(t, old_sha) ? Verdict::Original : Verdict::Manual;
    } else if (phase == "not-replaced") {
        v = (is(t, old_sha) && !p && !r) ? Verdict::Original : Verdict::Manual;
    } else if (phase == "replacing" || phase == "rolling-back") {
        // The roll-back itself sets the new console aside as rejected, so that file is expected
        // only in this phase.
        const bool rejected_allowed = phase == "rolling-back";
        // An old console at the target needs no move. If the target is missing or new and the
        // backup exists, the verdict is Restore; for example, "replacing" with no target, a good
        // backup and no rejected file. With a rejected file the same case is Manual.
        if (is(t, old_sha)) v = Verdict::Original;
        else if (!p) v = Verdict::Manual;
        else if ((!t || is(t, new_sha)) && (!r || rejected_allowed)) v = Verdict::Restore;
        else v = Verdict::Manual;
    } else {
        v = Verdict::Manual;
    }
    // Manual is returned as a normal result, so callers must look at `action` and not only at
    // success.
    return state;
}

common::Status recover_console_update(const std::filesystem::path& job_path, const Job& job,
                                      std::string_view new_sha256, Verdict action) {
    const auto lock = update_lock_path(job.target);
    if (auto checked = check_update_lock(job_path, lock); !checked) return checked;
    // The lock is released even if writing the phase failed, and that write error is then
    // returned. If the release fails too, its error is the one reported.
    auto settle = [&](bool write_phase) -> common::Status {
        common::Status written = write_phase ? write_transaction_phase(job_path, job, new_sha256, "restored")
                                             : common::Status{};
        common::Status released = release_update_lock(job_path, lock);
        if (!released) return released;
        return written;
    };
    switch (action) {
        case Verdict::Original:
            // Hashed again, since the verdict rests on an earlier read; on a mismatch the lock
            // stays.
            if (auto ok = verify_file_sha256(job.target, job.old_sha256); !ok) return ok;
            return settle(true);
        case Verdict::Healthy:
            if (auto ok = verify_file_sha256(job.target, new_sha256); !ok) return ok;
            // The record already says "healthy", so only the lock has to go.
            return settle(false);
        case Verdict::Restore:
            if (auto ok = restore_previous_console(job.target, staged_file_path(job.target, "previous", job.nonce),
                                                   staged_file_path(job.target, "rejected", job.nonce),
                                                   job.old_sha256, new_sha256);
                !ok)
                return ok;
            // "restored" is recorded only after the old console has been read back from the
            // target.
            if (auto ok = verify_file_sha256(job.target, job.old_sha256); !ok) return ok;
            return settle(true);
        case Verdict::Manual:
            break;
    }
    return common::Unexpected(kManualRecoveryText);
}

}  // namespace console_update
