#pragma once
// The transaction record of a console replacement and what it says after an interruption:
// the recovery action the inspect mode names and the recover mode carries out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "console_update/job.h"
#include "signed_updates/manifest.h"

namespace console_update {

inline constexpr const char* kRecordInvalidText = "更新恢复记录无效";
inline constexpr const char* kStateUnconfirmedText = "更新状态未确认，请保留现场人工核对";
inline constexpr const char* kMissingPhaseText = "缺少事务阶段";
inline constexpr const char* kMissingNewShaText = "缺少候选摘要";
inline constexpr const char* kDigestInvalidText = "更新摘要无效";
inline constexpr const char* kDigestMismatchText = "程序摘要不匹配，请保留现场人工核对";
inline constexpr const char* kManualRecoveryText = "新程序未确认退出，请保留备份和锁，人工恢复";
inline constexpr const char* kStateUnknownText = "状态不明，保留事务锁、记录和备份";
inline constexpr const char* kRecordManifestMismatchText = "恢复记录与签名清单不符";

inline constexpr std::uint64_t kTransactionReadCap = 32768;
inline constexpr std::uint64_t kExecutableReadCap = 134217728;  // 128 MiB

enum class Verdict { Restore, Original, Healthy, Manual };

inline std::string_view verdict_word(Verdict v) {
    switch (v) {
        case Verdict::Restore: return "Restore";
        case Verdict::Original: return "Original";
        case Verdict::Healthy: return "Healthy";
        case Verdict::Manual: return "Manual";
    }
    return "Manual";
}

// The waits of a replacement. Fixed in the program; tests shorten them.
struct Timings {
    std::chrono::milliseconds go_wait{30000}, go_poll{50};
    std::chrono::milliseconds parent_wait{30000}, parent_poll{100};
    std::chrono::milliseconds health_wait{45000}, health_poll{200};
    std::chrono::milliseconds end_wait{5000}, end_poll{50};
};

// The signed console artifact of a job.
using ConsoleArtifact = signed_updates::Artifact;

// Re-establishes the signed console artifact of a job from the job alone.
using ArtifactCheck =
    std::function<common::Expected<ConsoleArtifact>(const Job& job, bool check_expiry, std::uint64_t now)>;

// The job's signed console artifact from its envelopes, for the console at its target.
common::Expected<ConsoleArtifact> verify_job_artifact(const Job& job, bool check_expiry, std::uint64_t now);

// SHA-256 of the file (read after the path check, at most 128 MiB) against `expected`; hex
// digits compare without regard to case.
common::Status verify_file_sha256(const std::filesystem::path& file, std::string_view expected);
bool same_digest(std::string_view a, std::string_view b);

// The record's compact bytes, keys in byte order.
common::Expected<std::string> transaction_record_json(const Job& job, std::string_view new_sha256,
                                                      std::string_view phase);
common::Status write_transaction_phase(const std::filesystem::path& job_path, const Job& job,
                                       std::string_view new_sha256, std::string_view phase);

struct TransactionState {
    std::string phase;
    std::string new_sha256;
    Verdict action = Verdict::Manual;
};

// What the record and the files beside the console say; changes nothing.
common::Expected<TransactionState> inspect_transaction(const std::filesystem::path& job_path, const Job& job);

// Carries out the action of an inspection whose record agreed with the signed artifact.
common::Status recover_console_update(const std::filesystem::path& job_path, const Job& job,
                                      std::string_view new_sha256, Verdict action);

}  // namespace console_update
