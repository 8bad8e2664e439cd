/*
 * Decides which URLs the window may open and builds the script text its pages start with. The
 * navigation check and the origin text both rest on one URL splitter, so they agree on what the
 * host is. Stored values, the recovery text and the host configuration go through one JSON escaper
 * before they are joined into script source. No state is kept between calls.
 */
#include "app/host/page_policy.h"

#include <algorithm>
#include <cctype>

#include <openssl/rand.h>

#include <stdexcept>

#include "app/host/asset_table.h"

namespace app {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // bytes above 127 have where char is signed.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};

// Scheme and authority of an absolute hierarchical URL, as a browser reads them: the userinfo
// before the last "@" is not the host, and for web schemes a backslash ends the authority.
std::optional<UrlParts> split_url(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    UrlParts parts{lower(scheme), {}, {}};
    const bool special = parts.scheme == "http" || parts.scheme == "https";
    // Without a delimiter `end` is npos, and substr then takes the whole rest as the authority.
    const auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
    std::string_view authority = rest.substr(0, end);
    // For "localhost@other:80" this leaves "other:80", so a familiar name before the "@" does not
    // satisfy the host check.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A colon with "]" after it belongs to an IPv6 literal: "[::1]" has no port, while "[::1]:80"
    // splits into "[::1]" and "80".
    if (const auto port = authority.rfind(':');
        port != std::string_view::npos && authority.find(']', port) == std::string_view::npos) {
        parts.port = std::string(authority.substr(port + 1));
        authority = authority.substr(0, port);
    }
    if (authority.empty()) return std::nullopt;
    parts.host = lower(authority);
    return parts;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is not scanned again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string_view mode_word(LoadMode mode) {
    switch (mode) {
        case LoadMode::Backup: return "backup";
        case LoadMode::Isolated: return "isolated";
        case LoadMode::Normal: break;
    }
    return "normal";
}

}  // namespace

bool allow_navigation(std::string_view url) {
    const auto parts = split_url(url);
    if (!parts) return false;
    const bool scheme_ok = parts->scheme == "http" || parts->scheme == "https" || parts->scheme == kAssetScheme;
    const bool host_ok = parts->host == "localhost" || parts->host == "wvhost.localhost";
    return scheme_ok && host_ok;
}

std::optional<std::string> url_origin(std::string_view url) {
    const auto parts = split_url(url);
    if (!parts) return std::nullopt;
    std::string origin = parts->scheme + "://" + parts->host;
    if (!parts->port.empty()) origin += ":" + parts->port;
    return origin;
}

std::string escape_script_json(const nlohmann::ordered_json& value) {
    // Invalid UTF-8 is replaced instead of throwing. Non-ASCII text stays raw, which is why the
    // two separators are searched for below as UTF-8 bytes.
    std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // In JSON a "<" can occur only inside a string, so the escape leaves the parsed value
    // unchanged.
    replace_all(text, "<", "\\u003c");
    replace_all(text, "\xE2\x80\xA8", "\\u2028");
    replace_all(text, "\xE2\x80\xA9", "\\u2029");
    return text;
}

std::vector<std::string> page_init_scripts(const PageGlobals& globals) {
    const common::Json recovery = globals.recovery ? common::Json(*globals.recovery) : common::Json(nullptr);
    return {
        "window.__TOVREN_WEB_REVISION__=" + escape_script_json(std::string(kWebRevision)) + ";",
        "window.__TOVREN_PLATFORM__=" + escape_script_json(std::string(kPlatform)) + ";",
        std::string("window.__TOVREN_GAME_MODE__=") + "false" + ";",
        "window.__TOVREN_USER_VALUES__=" + escape_script_json(globals.values) +
            ";window.__TOVREN_USER_RECOVERY__=" + escape_script_json(recovery) + ";window.__TOVREN_USER_MODE__='" +
            std::string(mode_word(globals.mode)) + "';window.__TOVREN_USER_REVISION__=" +
            std::to_string(globals.revision) + ";",
    };
}

std::string random_token() {
    unsigned char bytes[16];
    // Failing here keeps a predictable buffer from ever becoming a token.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a token");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: the byte 0x3f becomes "3f", and 16 bytes give 32 digits.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string host_api_script(const common::Json& config) {
    // The configuration arrives as the argument of a function called at once, so `hostConfig` is
    // local to the script and no page global.
    return "(function(hostConfig){" + std::string(kHostApiScript) + "})(" + escape_script_json(config) + ");";
}

}  // namespace app
