#pragma once
// The new console's confirmation that it is the signed package at the place it replaced.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/expected.h"

namespace console_update {

inline constexpr const char* kHealthMismatchText = "新控制台版本或路径不符，不能确认启动";

// Proves from the job alone that the running program is the job's signed console artifact at the
// job's target, then writes job.healthy holding the nonce.
common::Status confirm_console_health(const std::filesystem::path& job_path, std::string_view running_version,
                                      std::uint64_t now);

}  // namespace console_update
