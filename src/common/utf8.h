#pragma once
// The program's one UTF-8 reader: strict validation (no overlong forms, surrogates or code points
// above U+10FFFF), repair of invalid input for the log, and walking and counting by Unicode scalars.
#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

// Offset of the first byte that does not start a valid sequence, or npos when all of it is valid.
std::size_t first_invalid(std::string_view text);
bool is_valid(std::string_view text);
// Replaces every invalid sequence with U+FFFD (one per maximal invalid subpart).
std::string make_valid(std::string_view text);

// Decodes the scalar at `pos` of valid UTF-8; `len` receives its byte length.
char32_t decode(std::string_view text, std::size_t pos, std::size_t& len);
// Start of the scalar that ends right before `pos` (pos > 0) of valid UTF-8.
std::size_t previous(std::string_view text, std::size_t pos);

// The first `limit` scalars of valid UTF-8.
std::string_view take_scalars(std::string_view text, std::size_t limit);

// Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace common::utf8
