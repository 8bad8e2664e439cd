#pragma once
// Installing the receiver's udev rule: the file write, the udev reload and trigger, and the
// program runner both the helper (for udevadm) and the console (for pkexec) use.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace receiver_access {

struct RunResult {
    bool started = false;  // false: the program could not be started (output says why)
    int exit_code = -1;    // the exit status; 128 + the signal number when a signal ended it
    std::string output;    // standard output and standard error together, at most kMaxOutput bytes
};
inline constexpr std::size_t kMaxOutput = 16 * 1024;

// Runs argv[0] (an absolute path, no search) with the arguments, standard input from /dev/null,
// and waits for it.
RunResult run_program(const std::vector<std::string>& argv);

// A program's output as one line: line breaks and the blanks around them become one blank, and
// the ends are trimmed.
std::string one_line(std::string_view output);

using Runner = std::function<RunResult(const std::vector<std::string>& argv)>;

// Replaces `dir`/`name` with `text` (mode 0644) through a temporary file and a rename; creates
// `dir` (mode 0755) when missing. An error text on failure.
std::optional<std::string> write_rule_file(const std::filesystem::path& dir, std::string_view name,
                                           std::string_view text);

// Writes the built-in rule into `rules_dir`, reloads udev's rules and triggers the hidraw nodes
// through `udevadm` (empty: none found). An error text in the helper's words on failure.
std::optional<std::string> install_receiver_rule(const std::filesystem::path& rules_dir,
                                                 const std::filesystem::path& udevadm, const Runner& run);

// The first of the usual udevadm locations that exists; empty when none does.
std::filesystem::path find_udevadm();

}  // namespace receiver_access
