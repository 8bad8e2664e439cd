#pragma once
// The command line as raw bytes, and the checks on it. Every check makes its own pass over the
// arguments; nothing parsed is kept.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class CommandLine {
public:
    CommandLine() = default;
    explicit CommandLine(std::vector<std::string> args) : args_(std::move(args)) {}
    static CommandLine from_argv(int argc, char** argv);

    // Program path first; each argument as the bytes the system gave, valid text or not.
    const std::vector<std::string>& args() const { return args_; }

    // An argument equal to `flag` (same length, same bytes).
    bool has_flag(std::string_view flag) const;
    // The rest of the first argument that begins with `prefix` (which ends in "="); may be empty.
    std::optional<std::string> value(std::string_view prefix) const;

private:
    std::vector<std::string> args_;
};

// The process's own command line, kept by the entry for the parts that read it later
// (test mode, "--serial-probe=", "--update-health=").
const CommandLine& process_command_line();
void set_process_command_line(CommandLine line);

inline constexpr std::string_view kBackgroundFlag = "--background";
inline constexpr std::string_view kOfflineFlag = "--offline";
inline constexpr std::string_view kSmokeTestFlag = "--smoke-test";
inline constexpr std::string_view kProbeOutputPrefix = "--probe-output=";
inline constexpr std::string_view kSignedJobShaPrefix = "--signed-job-sha256=";
inline constexpr std::string_view kSyncCachePrefix = "--sync-cache=";
inline constexpr std::string_view kSyncOutputPrefix = "--sync-output=";
inline constexpr std::string_view kSmokeOutputPrefix = "--smoke-output=";
inline constexpr std::string_view kSerialProbePrefix = "--serial-probe=";
inline constexpr std::string_view kSerialProbeLegacyFlag = "--serial-probe-legacy";
inline constexpr std::string_view kUpdateHealthPrefix = "--update-health=";
inline constexpr std::string_view kWebCachePrefix = "--web-cache=";

bool has_background_flag(const CommandLine& line);
bool has_offline_flag(const CommandLine& line);
bool is_smoke_test(const CommandLine& line);
std::optional<std::filesystem::path> probe_output_path(const CommandLine& line);
std::optional<std::string> probe_output_text(const CommandLine& line);

// Thrown when a mode cannot go on without a value; the entry prints the text and ends abnormally.
struct ModeStop {
    std::string message;
};

// The value of the first argument beginning with `prefix`; stops the mode with
// "Specify --sync-cache and --sync-output" when there is none.
std::string command_line_value(const CommandLine& line, std::string_view prefix);

}  // namespace app
