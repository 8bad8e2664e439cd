#pragma once
// The executable format a console package of each platform kind must have.
#include <cstdint>
#include <span>
#include <string_view>

#include "common/expected.h"
#include "signed_updates/manifest.h"

namespace signed_updates {

inline constexpr const char* kConsoleFormatMismatchText = "Console platform executable format mismatch";

// The portable kind: a PE image for x86-64. The AppImage kind: a 64-bit little-endian x86-64 ELF
// carrying the AppImage type-2 mark at offset 8. Any other kind never matches.
bool console_format_matches(std::string_view kind, std::span<const std::uint8_t> bytes);

// The package bytes against the artifact: its size and SHA-256 first, then the format its kind
// names.
common::Status check_console_package(const Artifact& artifact, std::string_view bytes);

}  // namespace signed_updates
