/*
 * Answers questions about the arguments by scanning them afresh each time, and keeps one
 * process-wide CommandLine behind a mutex. The named checks are thin wrappers that pair a flag or
 * prefix constant with has_flag or value.
 */
#include "app/command_line.h"

#include <mutex>

namespace app {

CommandLine CommandLine::from_argv(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
    // A null entry becomes an empty argument, so later arguments keep their positions.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return CommandLine(std::move(args));
}

bool CommandLine::has_flag(std::string_view flag) const {
    for (const std::string& arg : args_) {
        if (std::string_view(arg) == flag) return true;
    }
    return false;
}

// The first match wins: "--probe-output=a" followed by "--probe-output=b" gives "a". A bare
// "--probe-output=" gives an empty text, which differs from nothing.
std::optional<std::string> CommandLine::value(std::string_view prefix) const {
    for (const std::string& arg : args_) {
        if (arg.size() >= prefix.size() && std::string_view(arg).substr(0, prefix.size()) == prefix) {
            return arg.substr(prefix.size());
        }
    }
    return std::nullopt;
}

namespace {
std::mutex& line_mutex() {
    static std::mutex m;
    return m;
}
// Created on first use. Until set_process_command_line runs it holds no arguments, so has_flag is
// false and value finds nothing.
CommandLine& stored_line() {
    static CommandLine line;
    return line;
}
}  // namespace

const CommandLine& process_command_line() {
    std::lock_guard lock(line_mutex());
    return stored_line();
}

void set_process_command_line(CommandLine line) {
    std::lock_guard lock(line_mutex());
    stored_line() = std::move(line);
}

bool has_background_flag(const CommandLine& line) { return line.has_flag(kBackgroundFlag); }
bool has_offline_flag(const CommandLine& line) { return line.has_flag(kOfflineFlag); }
bool is_smoke_test(const CommandLine& line) { return line.has_flag(kSmokeTestFlag); }

std::optional<std::filesystem::path> probe_output_path(const CommandLine& line) {
    auto text = line.value(kProbeOutputPrefix);
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
}

std::optional<std::string> probe_output_text(const CommandLine& line) { return line.value(kProbeOutputPrefix); }

std::string command_line_value(const CommandLine& line, std::string_view prefix) {
    auto v = line.value(prefix);
    if (!v) throw ModeStop{"Specify --sync-cache and --sync-output"};
    return *v;
}

}  // namespace app
