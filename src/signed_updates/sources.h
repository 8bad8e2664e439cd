#pragma once
// The user's update source in the update folder, and the order in which sources are tried.
#include <filesystem>
#include <string>
#include <vector>

#include "common/expected.h"
#include "signed_updates/state.h"

namespace signed_updates {

inline constexpr char kSourceFile[] = "source.txt";
inline constexpr std::uint64_t kSourceFileCap = 2048;
inline constexpr const char* kInvalidSourceText = "Invalid source text";

// The normalised user source from `dir`/source.txt: empty when the file does not exist, else the
// file's text after the source rule, or the text of why it cannot be used.
common::Expected<std::string> read_source_file(const std::filesystem::path& dir);

// The user's source, then the built-in ones, then the accepted release's mirrors; empty entries
// and repeats left out (all texts are normalised, so they compare as they are).
std::vector<std::string> ordered_update_sources(const ServiceState& state, const std::vector<std::string>& builtin);

}  // namespace signed_updates
