#pragma once
// One windowed instance per user session: a second start hands its command line and working
// directory to the running instance and ends; the running instance brings its main window to the
// front unless the hand-over holds "--background". The transport lives behind a seam (linux/).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// Message kinds of the hand-over. The older kind packs everything before its first NUL, split at "|".
inline constexpr std::uint32_t kHandOverKind = 1543;
inline constexpr std::uint32_t kLegacyHandOverKind = 1542;
// The most data one hand-over carries; a command line beyond it is cut down (see encode_hand_over).
inline constexpr std::size_t kMaxHandOverBytes = 1024 * 1024;
// How long a second start waits for the running instance to take its message.
inline constexpr int kHandOverSendTimeoutMs = 10000;

struct HandOver {
    std::string working_dir;        // empty when the second start could not read it
    std::vector<std::string> args;  // program path first
};

// The data of a kind-1543 message: the working directory, then NUL + argument for each argument.
// When that is larger than kMaxHandOverBytes, only the program path and a "--background" among
// the arguments are kept, so the receiver still decides as it would have on the whole line.
std::string encode_hand_over(const HandOver& message);

// Decodes the data of a message of `kind` (invalid UTF-8 replaced); nothing for an unknown kind.
std::optional<HandOver> decode_hand_over(std::uint32_t kind, std::string_view data);

// What the running instance does with a hand-over: opens or focuses the main window unless an
// argument is exactly "--background"; the window's error is ignored. The working directory is unused.
void on_second_instance(const HandOver& message, const std::function<std::optional<std::string>()>& open_main_window);

}  // namespace app
