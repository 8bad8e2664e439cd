#pragma once
// The body of the console install task: re-confirms the release the user confirmed against the
// accepted records, gets and checks the package, and builds a fresh install folder with the
// incoming console, the package, the helper copy and the job record, then hands over.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/files.h"
#include "console_update/job.h"
#include "console_update/transaction.h"
#include "signed_updates/fetch.h"
#include "signed_updates/proxy.h"
#include "signed_updates/state.h"

namespace console_update {

inline constexpr const char* kCheckFirstText = "请先检查在线更新";
inline constexpr const char* kTargetChangedText = "目标版本已变更，请重新检查并确认后再安装";
inline constexpr const char* kNoDowngradeText = "已是当前版本或更新版本，拒绝自动降级";
inline constexpr const char* kReplacementUnfinishedText = "上一次控制台替换尚未收口，请保留状态人工核对";
inline constexpr const char* kExecutableUnavailableText = "Current executable unavailable";
inline constexpr const char* kHelperDigestMissingText = "助手摘要缺失";
inline constexpr const char* kNoHandOverText = "Update helper hand-over unavailable";

inline constexpr std::uint64_t kFinishedStateReadCap = 32768;

// The target the user confirmed in the update card.
struct ConfirmedTarget {
    std::string version;
    std::uint32_t sequence = 0;
    std::string sha256;
};

// What the hand-over gets: the install folder under construction (set `handed_over` only when
// the helper run owns it), the staged job and where its files are.
struct StagedInstall {
    common::InstallStaging& staging;
    const Job& job;
    std::filesystem::path job_path;
    std::filesystem::path helper;
    std::string job_digest;
    std::string package_sha256;
};

struct StagingContext {
    std::string running_version;
    std::vector<std::string> builtin_sources;
    // Install progress: the download's own reports, "verifying" for a reused copy and "staging".
    signed_updates::PackageProgressSink progress;
    // The running console's file; the system's text when it has none. Unset: this process's.
    std::function<common::Expected<std::filesystem::path>()> running_executable;
    // Starts the helper run and waits for it to take over; ok means it holds the transaction.
    std::function<common::Status(StagedInstall&)> hand_over;
    std::function<std::uint64_t()> unix_now;
    signed_updates::DownloadSetup download;
};

// Ok once handed over (the caller then ends the program), else the failure's text. The copy's
// `latest` and `warning` change as the task frame expects them to be committed.
common::Status install_console_update(signed_updates::ServiceState& copy, const ConfirmedTarget& confirmed,
                                      const StagingContext& context);

// Removes the executables of earlier install folders whose job.state.json says `ok` true; all
// else is left, every failure passed over.
void clean_finished_install_dirs(const std::filesystem::path& update_dir, const std::filesystem::path& keep);

// The install folder's file names for the package and the helper copy of this console kind.
std::string package_file_name(std::string_view kind);
std::string helper_file_name(std::string_view kind);

}  // namespace console_update
