/*
 * Decides whether package bytes are an executable of the platform that the artifact's kind names.
 * The size and digest check from fetch runs first, then the kind text selects one of two header
 * probes. The probes read a few fixed header fields and do not parse the rest of the file.
 */
#include "signed_updates/console_package.h"

#include <cstddef>

#include "signed_updates/fetch.h"

namespace signed_updates {

namespace {

// Reads width bytes, lowest first, so 64 86 gives 0x8664. There is no bounds check here: callers
// make sure at + width lies inside b, and width must not exceed 4.
std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
    return v;
}

bool is_portable(std::span<const std::uint8_t> b) {
    if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return false;
    // The offset comes from the file and may be as large as 0xFFFFFFFF. Held in 64 bits, pe + 6
    // cannot wrap, so the next test reliably keeps the reads below in range.
    const std::uint64_t pe = le(b, 60, 4);
    if (pe + 6 > b.size()) return false;
    return b[pe] == 'P' && b[pe + 1] == 'E' && le(b, pe + 4, 2) == 0x8664;
}

bool is_appimage(std::span<const std::uint8_t> b) {
    // The size test comes first and short-circuits, which keeps the indexed reads up to offset 19
    // inside the buffer.
    return b.size() >= 64 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F' && b[4] == 2 && b[5] == 1 &&
           b[8] == 'A' && b[9] == 'I' && b[10] == 0x02 && le(b, 18, 2) == 62;
}

}  // namespace

bool console_format_matches(std::string_view kind, std::span<const std::uint8_t> bytes) {
    if (kind == "console-windows-x64-portable") return is_portable(bytes);
    if (kind == "console-linux-x86_64-appimage") return is_appimage(bytes);
    return false;
}

common::Status check_console_package(const Artifact& artifact, std::string_view bytes) {
    if (auto s = check_artifact_bytes(artifact, bytes); !s) return s;
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!console_format_matches(artifact.kind, view)) return common::Unexpected(kConsoleFormatMismatchText);
    return {};
}

}  // namespace signed_updates
