#include "common/utf8.h"

namespace common::utf8 {
namespace {

// Length of the valid sequence at `pos`, or 0 when the bytes there are not one.
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t& bad_len) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(pos);
    bad_len = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) return 0;
        const unsigned char n = b(pos + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (n < l || n > h) return 0;
        bad_len = k + 1;
    }
    return need + 1;
}

}  // namespace

std::size_t first_invalid(std::string_view text) {
    std::size_t i = 0, bad = 0;
    while (i < text.size()) {
        const std::size_t n = valid_sequence(text, i, bad);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

bool is_valid(std::string_view text) { return first_invalid(text) == std::string_view::npos; }

std::string make_valid(std::string_view text) {
    if (is_valid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0, bad = 0;
    while (i < text.size()) {
        const std::size_t n = valid_sequence(text, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

char32_t decode(std::string_view s, std::size_t pos, std::size_t& len) {
    const auto b = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(s[i]); };
    const char32_t c = b(pos);
    if (c < 0x80 || pos + 1 >= s.size()) {
        len = 1;
        return c;
    }
    if (c < 0xE0) {
        len = 2;
        return ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    }
    if (c < 0xF0 && pos + 2 < s.size()) {
        len = 3;
        return ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    }
    if (pos + 3 < s.size()) {
        len = 4;
        return ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
    }
    len = 1;
    return c;
}

std::size_t previous(std::string_view s, std::size_t pos) {
    std::size_t i = pos - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

std::string_view take_scalars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace common::utf8
