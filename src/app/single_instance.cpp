/*
 * Packs a second start's directory and arguments into one byte string, unpacks such a string on
 * the receiving side and decides whether the main window opens. Both directions rely on position:
 * the first part is the directory, the next the program path.
 */
#include "app/single_instance.h"

#include "app/command_line.h"
#include "common/utf8.h"

namespace app {
namespace {

std::string join_parts(const HandOver& message) {
    std::string data = message.working_dir;
    for (const auto& arg : message.args) {
        data.push_back('\0');
        data += arg;
    }
    return data;
}

// Returns at least one part, even for empty text, which decode_hand_over needs when it takes the
// front. Empty fields are kept: "a||b" gives "a", "" and "b".
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// A cut-down hand-over keeps a path only up to this size, so it always fits.
constexpr std::size_t kMaxKeptPathBytes = 64 * 1024;

}  // namespace

std::string encode_hand_over(const HandOver& message) {
    std::string data = join_parts(message);
    if (data.size() <= kMaxHandOverBytes) return data;
    // An overlong path is dropped whole, since a truncated one would name a different place.
    auto keep = [](const std::string& path) { return path.size() <= kMaxKeptPathBytes ? path : std::string(); };
    HandOver cut;
    cut.working_dir = keep(message.working_dir);
    // The program path's slot is filled even when empty, so the flag cannot move into first place.
    cut.args.push_back(message.args.empty() ? std::string() : keep(message.args.front()));
    for (std::size_t i = 1; i < message.args.size(); ++i) {
        if (message.args[i] == kBackgroundFlag) {
            cut.args.emplace_back(kBackgroundFlag);
            break;
        }
    }
    return join_parts(cut);
}

std::optional<HandOver> decode_hand_over(std::uint32_t kind, std::string_view data) {
    std::vector<std::string> parts;
    if (kind == kHandOverKind) {
        parts = split(common::utf8::make_valid(data), '\0');
    } else if (kind == kLegacyHandOverKind) {
        // Bytes from the first NUL on are ignored here; without a NUL the whole data is split.
        parts = split(common::utf8::make_valid(data.substr(0, data.find('\0'))), '|');
    } else {
        return std::nullopt;
    }
    HandOver message;
    message.working_dir = std::move(parts.front());
    message.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
    return message;
}

void on_second_instance(const HandOver& message, const std::function<std::optional<std::string>()>& open_main_window) {
    for (const auto& arg : message.args) {
        if (arg == kBackgroundFlag) return;
    }
    if (open_main_window) (void)open_main_window();
}

}  // namespace app
