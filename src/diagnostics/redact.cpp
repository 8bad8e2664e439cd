/*
 * Takes private details out of a text in a fixed chain of passes run by redact_text. The first
 * three replace parts in place: URL credentials and queries, user names in home folder paths, and
 * tokens holding device paths. The last pass looks for the first remaining sign of a secret and
 * drops everything from there on. Each pass searches an ASCII lower-case copy of its input and
 * applies the positions found there to the input itself.
 */
#include "diagnostics/redact.h"

#include <array>
#include <optional>

#include "common/utf8.h"

namespace diagnostics {
namespace {

constexpr std::string_view kOversize = "[oversize]";
constexpr std::string_view kRedactedAt = "[redacted]@";
constexpr std::string_view kRedactedQuery = "?[redacted]";
constexpr std::string_view kUser = "[user]";
constexpr std::string_view kDevicePath = "[device-path]";
constexpr std::string_view kRedacted = "[redacted]";

// Changes ASCII letters only, byte for byte, so the copy has the same length and an offset found
// in it is valid in the original.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_token_end(std::string_view s, std::size_t pos, std::size_t& len) {
    const char32_t c = common::utf8::decode(s, pos, len);
    switch (c) {
        case '"': case '\'': case ')': case ',': case ';': case '>': case ']':
            return true;
        default:
            return common::utf8::is_white_space(c);
    }
}

bool is_token_start(char32_t c) {
    switch (c) {
        case '"': case '\'': case '(': case ',': case ';': case '<': case '[':
            return true;
        default:
            return common::utf8::is_white_space(c);
    }
}

std::size_t token_end(std::string_view s, std::size_t from) {
    std::size_t i = from, len = 0;
    while (i < s.size() && !is_token_end(s, i, len)) i += len;
    return i;
}

// Finds the earliest occurrence of any of N lower-case patterns, moving forward only; each
// pattern's next position is remembered, so the whole scan stays linear.
template <std::size_t N>
class Earliest {
public:
    // Holds a view and a reference, so the lower-case string and the pattern array must outlive
    // the scan.
    Earliest(std::string_view lower, const std::array<std::string_view, N>& patterns)
        : lower_(lower), patterns_(patterns) {
        next_.fill(0);
        found_.fill(false);
    }

    // pos must not go down between calls. A pattern is searched again only when its remembered
    // position lies before pos; one still ahead is reused, and npos is final. On a tie the pattern
    // listed first wins.
    std::optional<std::pair<std::size_t, std::size_t>> from(std::size_t pos) {
        std::optional<std::pair<std::size_t, std::size_t>> best;
        for (std::size_t k = 0; k < N; ++k) {
            if (!found_[k] || (next_[k] != std::string_view::npos && next_[k] < pos)) {
                next_[k] = lower_.find(patterns_[k], pos);
                found_[k] = true;
            }
            if (next_[k] != std::string_view::npos && (!best || next_[k] < best->first)) {
                best = std::make_pair(next_[k], patterns_[k].size());
            }
        }
        return best;
    }

private:
    std::string_view lower_;
    const std::array<std::string_view, N>& patterns_;
    std::array<std::size_t, N> next_{};
    std::array<bool, N> found_{};
};

std::string redact_urls(std::string_view s) {
    static constexpr std::array<std::string_view, 2> kSchemes{"http://", "https://"};
    const std::string lower = ascii_lower(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    Earliest scan(lower, kSchemes);
    while (auto m = scan.from(pos)) {
        const auto [at, scheme_len] = *m;
        out.append(s.substr(pos, at - pos));
        std::size_t end = token_end(s, at + scheme_len);
        const std::size_t auth_begin = at + scheme_len;
        std::size_t auth_end = s.find_first_of("/?#", auth_begin);
        // The search ran over the whole rest of the text, so a hit beyond this URL's token is
        // pulled back to the token's end.
        if (auth_end == std::string_view::npos || auth_end > end) auth_end = end;
        out.append(s.substr(at, scheme_len));
        const std::string_view authority = s.substr(auth_begin, auth_end - auth_begin);
        // The last "@" counts, so an "@" inside a password does not leave the password's tail
        // visible.
        const std::size_t last_at = authority.rfind('@');
        if (last_at != std::string_view::npos) {
            out.append(kRedactedAt);
            out.append(authority.substr(last_at + 1));
        } else {
            out.append(authority);
        }
        const std::string_view rest = s.substr(auth_end, end - auth_end);
        const std::size_t q = rest.find_first_of("?#");
        if (q == std::string_view::npos) {
            out.append(rest);
        } else {
            out.append(rest.substr(0, q));
            out.append(kRedactedQuery);
            // A query redacted before ends the token at its own "]": take that "]" along, so a
            // history entry redacted again does not grow a second one.
            const std::size_t query_at = auth_end + q;
            // The mark is 11 bytes long and "]" is its last, so an already redacted query at
            // offset 20 ends the token at 30, and 20 + 11 equals 30 + 1.
            if (end < s.size() && query_at + kRedactedQuery.size() == end + 1 &&
                s.substr(query_at).starts_with(kRedactedQuery)) {
                ++end;
            }
        }
        pos = end;
    }
    out.append(s.substr(pos));
    return out;
}

// What ends a user name in a home folder path.
constexpr std::string_view kNameStops = "\\/\"':;,)]\r\n";

std::string redact_home_folders(std::string_view s) {
    static constexpr std::array<std::string_view, 4> kHomes{"\\users\\", "/users/", "\\home\\", "/home/"};
    const std::string lower = ascii_lower(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    Earliest scan(lower, kHomes);
    while (auto m = scan.from(pos)) {
        const std::size_t name_begin = m->first + m->second;
        out.append(s.substr(pos, name_begin - pos));
        // A name already replaced stays as it is: history entries are redacted a second time,
        // and "[user]" would otherwise grow a "]" on each pass.
        const std::size_t after_placeholder = name_begin + kUser.size();
        if (s.substr(name_begin).starts_with(kUser) &&
            (after_placeholder == s.size() || kNameStops.find(s[after_placeholder]) != std::string_view::npos)) {
            out.append(kUser);
            pos = after_placeholder;
            continue;
        }
        // A space is no stop: "/home/ann lee/x" becomes "/home/[user]/x", and words after a bare
        // name go too, up to the next stop or the end of the text.
        std::size_t name_end = s.find_first_of(kNameStops, name_begin);
        if (name_end == std::string_view::npos) name_end = s.size();
        out.append(kUser);
        pos = name_end;
    }
    out.append(s.substr(pos));
    return out;
}

std::string redact_device_paths(std::string_view s) {
    static constexpr std::array<std::string_view, 13> kDevicePatterns{
        "\\\\?\\", "\\\\.\\", "hid#", "usb#", "bthenum\\", "bthenum/", "swd\\", "swd/",
        "\\device\\", "/device/", "%userprofile%", "%5c", "%2f"};
    const std::string lower = ascii_lower(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    Earliest scan(lower, kDevicePatterns);
    while (auto m = scan.from(pos)) {
        // Walks back to the start of the token, but not past text already copied, so what stands
        // before the pattern goes too: 'open "x:HID#1" now' becomes 'open "[device-path]" now'.
        std::size_t begin = m->first;
        while (begin > pos) {
            const std::size_t prev = common::utf8::previous(s, begin);
            std::size_t len = 0;
            if (is_token_start(common::utf8::decode(s, prev, len))) break;
            begin = prev;
        }
        const std::size_t end = token_end(s, m->first);
        out.append(s.substr(pos, begin - pos));
        out.append(kDevicePath);
        pos = end;
    }
    out.append(s.substr(pos));
    return out;
}

// Matched against the lower-case copy, so entries must be lower case. They also match inside a
// longer word: "mytoken=5" is cut to "my[redacted]".
constexpr std::string_view kCredentialWords[] = {
    "authorization", "password", "passwd", "passphrase", "secret", "signature", "token", "api_key",
    "api-key", "api key", "apikey", "access_key", "accesskey", "private_key", "private key",
    "privatekey", "pairing_key", "pairingkey", "pwd", "cookie", "sessionid", "session_id", "serial",
    "serialnumber", "serial_number", "serial number", "connectionkey", "connection_key", "bearer",
    "basic", "credential"};

// "-----BEGIN " opens a PEM armour line; "eyJhb" is how a JSON web token with "alg" first begins.
constexpr std::string_view kMarkers[] = {
    "-----begin ", "eyjhb", "file://", "\\\\", "/run/user/", "/run/tovren/", "sn=", "s/n:",
    "steamid=", "/root/", "/var/home/", "/media/", "/mnt/"};

constexpr std::string_view kIdentifierWords[] = {"mac", "address", "deviceid", "device_id"};
static_assert(std::size(kCredentialWords) == 31 && std::size(kMarkers) == 13);

// A credential word counts when ":" or "=" follows, with quotes, blanks and backslashes skipped,
// as in \"password\":\"x\", or when white space and some further text follow. "token abc" applies;
// "tokens", "token, then" and a "token" that ends the text do not.
bool credential_applies(std::string_view s, std::size_t after) {
    if (after >= s.size()) return false;
    std::size_t i = after;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\\') {
            ++i;
        } else {
            break;
        }
    }
    if (i < s.size() && (s[i] == ':' || s[i] == '=')) return true;
    std::size_t len = 0;
    if (!common::utf8::is_white_space(common::utf8::decode(s, after, len))) return false;
    return i < s.size() && s[i] != ';' && s[i] != ',' && s[i] != ')';
}

// Needs at least one separator and then exactly 12 hex digits, with an optional "0x" before them:
// "mac: 0x0123456789ab" applies, while "mac" followed by 13 digits, or "address: none", does not.
bool identifier_applies(std::string_view s, std::string_view lower, std::size_t after) {
    std::size_t i = after;
    bool skipped = false;
    while (i < s.size()) {
        std::size_t len = 0;
        const char32_t c = common::utf8::decode(s, i, len);
        const bool skip = common::utf8::is_white_space(c) || c == '"' || c == '\'' || c == ':' || c == '=' ||
                          c == '\\' || c == 0x2018 || c == 0x201C || c == 0xFF1A || c == 0xFF1D;
        if (!skip) break;
        skipped = true;
        i += len;
    }
    if (!skipped) return false;
    if (lower.substr(i, 2) == "0x") i += 2;
    if (s.size() - i < 12) return false;
    for (std::size_t k = 0; k < 12; ++k) {
        if (!is_hex(s[i + k])) return false;
    }
    return i + 12 == s.size() || !is_hex(s[i + 12]);
}

// Finds "D:\games" or "d:/games". The "://" test keeps the last letter of a URL scheme from
// passing as a drive. Paths whose user name is already replaced stay readable, which relies on
// redact_home_folders having run before.
bool drive_path_at(std::string_view s, std::string_view lower, std::size_t i) {
    if (i + 2 >= s.size() || !is_ascii_letter(s[i]) || s[i + 1] != ':') return false;
    if (s[i + 2] != '\\' && s[i + 2] != '/') return false;
    if (lower.substr(i + 1, 3) == "://") return false;
    const std::string_view at_slash = lower.substr(i + 2);
    return !(at_slash.starts_with("\\users\\[user]") || at_slash.starts_with("/users/[user]"));
}

// The 17 bytes are six hex pairs and five separators; k % 3 == 2 picks the separator places 2, 5,
// 8, 11 and 14, as in "01-23-45-67-89-ab".
bool hardware_address_at(std::string_view s, std::size_t i) {
    if (s.size() - i < 17) return false;
    for (std::size_t k = 0; k < 17; ++k) {
        const char c = s[i + k];
        if (k % 3 == 2) {
            if (c != '-' && c != ':') return false;
        } else if (!is_hex(c)) {
            return false;
        }
    }
    return true;
}

// Matches "ds" followed by 12 hex digits, 14 bytes in all; what comes after them is not looked at.
bool ds_serial_at(std::string_view s, std::string_view lower, std::size_t i) {
    if (lower.compare(i, 2, "ds") != 0 || s.size() - i < 14) return false;
    for (std::size_t k = 2; k < 14; ++k) {
        if (!is_hex(s[i + k])) return false;
    }
    return true;
}

template <std::size_t N>
bool any_word_at(std::string_view rest, const std::string_view (&words)[N]) {
    for (std::string_view w : words) {
        if (w[0] == rest[0] && rest.starts_with(w)) return true;
    }
    return false;
}

bool secret_at(std::string_view s, std::string_view lower, std::size_t i) {
    const char c = lower[i];
    // Cheap first-byte tests keep this scan linear in practice; the full rules follow.
    const bool word_start = c == 'a' || c == 'b' || c == 'c' || c == 'd' || c == 'm' || c == 'p' || c == 's' ||
                            c == 't' || c == 'e' || c == 'f' || c == '-' || c == '\\' || c == '/';
    // word_start must cover the first byte of each word and marker in the three tables. An entry
    // with a new first byte would not be found, since this block is skipped for it.
    if (word_start) {
        const std::string_view rest = lower.substr(i);
        for (std::string_view w : kCredentialWords) {
            if (w[0] == c && rest.starts_with(w) && credential_applies(s, i + w.size())) return true;
        }
        // Markers count by themselves, with no value needed after them.
        if (any_word_at(rest, kMarkers)) return true;
        for (std::string_view w : kIdentifierWords) {
            if (w[0] == c && rest.starts_with(w) && identifier_applies(s, lower, i + w.size())) return true;
        }
    }
    if (i + 1 < s.size() && s[i + 1] == ':' && drive_path_at(s, lower, i)) return true;
    if (is_hex(c) && hardware_address_at(s, i)) return true;
    return c == 'd' && ds_serial_at(s, lower, i);
}

// Everything after the first hit goes, harmless text included: "id 7 password=x ok" becomes "id 7
// [redacted]".
std::string cut_at_first_secret(std::string s) {
    const std::string lower = ascii_lower(s);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Every pattern starts with an ASCII byte, which never sits inside a multi-byte scalar.
        if (static_cast<unsigned char>(s[i]) >= 0x80) continue;
        if (secret_at(s, lower, i)) {
            s.resize(i);
            s.append(kRedacted);
            return s;
        }
    }
    return s;
}

}  // namespace

// The order matters. Invalid UTF-8 is repaired first because the passes decode scalars. Home
// folders come before the cut, which would otherwise drop all from "C:\Users\Ann" on instead of
// keeping the path. The limit comes last: shortening earlier could break a pattern in two and
// leave its first part unrecognised.
std::string redact_text(std::string_view text, std::size_t limit) {
    if (text.size() > kRedactMaxInputBytes) return std::string(kOversize);
    if (text.empty()) return {};
    std::string s = common::utf8::make_valid(text);
    s = redact_urls(s);
    s = redact_home_folders(s);
    s = redact_device_paths(s);
    s = cut_at_first_secret(std::move(s));
    return std::string(common::utf8::take_scalars(s, limit));
}

}  // namespace diagnostics
