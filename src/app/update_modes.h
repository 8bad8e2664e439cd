#pragma once
// The update helper's three one-shot modes: inspect, recover and apply a console update job.
// All end with status 0; failures go to standard error (inspect, recover) or the result record (apply).
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "app/services.h"

namespace app {

inline constexpr const char* kExecutionLockContent = "Single-use helper intent";
inline constexpr const char* kUpdateLockName = "Tovren-update.lock";
inline constexpr const char* kPreparingPhase = "preparing";

// The files of one run, named after the job file by replacing its extension.
std::filesystem::path execution_lock_path(const std::filesystem::path& job_file);
std::filesystem::path state_record_path(const std::filesystem::path& job_file);
std::filesystem::path result_record_path(const std::filesystem::path& job_file);

int run_inspect_update(const std::string& job_file, const Services& services, std::ostream& out, std::ostream& err);
int run_recover_update(const std::string& job_file, const Services& services, std::ostream& err);
int run_apply_update(const std::string& job_file, const std::optional<std::string>& job_sha256,
                     const Services& services);

}  // namespace app
