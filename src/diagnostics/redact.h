#pragma once
// The one redactor of every text that reaches diagnostics: strips URL credentials and queries,
// user names in home folders, device paths and everything from the first secret-looking spot on.
#include <cstddef>
#include <string>
#include <string_view>

namespace diagnostics {

inline constexpr std::size_t kRedactMaxInputBytes = 32768;

// Pure: no state, no locale. `limit` counts Unicode scalars. Invalid UTF-8 is replaced first.
std::string redact_text(std::string_view text, std::size_t limit);

}  // namespace diagnostics
