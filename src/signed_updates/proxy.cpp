/*
 * Chooses the route of one download and runs it through https_get. run_with_proxy_route looks at
 * the environment first and then asks system_proxy_for, which turns the raw stored values into a
 * proxy URL or none. On the way, bypassed can rule the proxy out for a host and chosen_server
 * picks one entry of a per-scheme list. The text helpers return views into their input, so the
 * owning strings must outlive them.
 */
#include "signed_updates/proxy.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <vector>

#include "common/ascii.h"
#include "common/utf8.h"
#include "signed_updates/url.h"

namespace signed_updates {

namespace {

// White space can take several bytes in UTF-8, so both ends move by whole characters, never by
// single bytes.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        std::size_t len = 0;
        if (!common::utf8::is_white_space(common::utf8::decode(text, begin, len))) break;
        begin += len;
    }
    while (end > begin) {
        const std::size_t at = common::utf8::previous(text, end);
        std::size_t len = 0;
        if (!common::utf8::is_white_space(common::utf8::decode(text, at, len))) break;
        end = at;
    }
    return text.substr(begin, end - begin);
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers skip the empty ones themselves.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t at = text.find(sep);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

using common::ascii_iequal;

// Scalars of valid UTF-8, each mapped to lower case by the Unicode tables.
std::u32string lower_scalars(std::string_view text) {
    // Created once and kept for the life of the process. If the locale cannot be had, only A to Z
    // are lowered.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::u32string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t len = 0;
        char32_t c = common::utf8::decode(text, at, len);
        if (utf8)
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        else if (c >= U'A' && c <= U'Z')
            c = c - U'A' + U'a';
        out.push_back(c);
        at += len;
    }
    return out;
}

// "*" matches any run of characters, every other character itself; the whole host must match.
bool glob_match(const std::u32string& pattern, const std::u32string& host) {
    // On a mismatch the last star takes one more character and matching resumes behind it, so no
    // recursion is needed. For "*.lan" and "a.b.lan", the star first takes "a", the "b" then fails
    // against "l", and the star grows to "a.b" before the rest fits.
    std::size_t p = 0, h = 0, star = std::u32string::npos, resume = 0;
    while (h < host.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            resume = h;
        } else if (p < pattern.size() && pattern[p] == host[h]) {
            ++p;
            ++h;
        } else if (star != std::u32string::npos) {
            p = star + 1;
            h = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    return p == pattern.size();
}

std::optional<std::uint64_t> number_of(const ProxySettingValue& v) {
    const auto& d = v.data;
    // Starts at the highest byte: 01 00 00 00 reads as 1. The cast to unsigned char keeps bytes
    // from 0x80 up from being sign-extended.
    auto le = [&d](std::size_t n) {
        std::uint64_t x = 0;
        for (std::size_t i = n; i-- > 0;) x = (x << 8) | static_cast<unsigned char>(d[i]);
        return x;
    };
    // The length must fit the declared type exactly; a Dword with 8 bytes is no number, and the
    // proxy then counts as off.
    if (v.type == ProxySettingValue::Type::Dword && d.size() == 4) return le(4);
    if (v.type == ProxySettingValue::Type::Qword && d.size() == 8) return le(8);
    return std::nullopt;
}

std::optional<std::string> text_of(const std::optional<ProxySettingValue>& v) {
    if (!v || v->type != ProxySettingValue::Type::Text) return std::nullopt;
    // The helpers that later decode this text expect valid UTF-8, so stored data is repaired
    // first.
    return common::utf8::make_valid(v->data);
}

bool bypassed(std::string_view host, const std::string& list) {
    const std::u32string lower_host = lower_scalars(host);
    for (std::string_view entry : split(list, ';')) {
        entry = trim(entry);
        if (entry.empty()) continue;
        // "<local>" is a keyword and not a pattern: it matches "printer" but not "printer.lan",
        // for which the later entries still count.
        if (ascii_iequal(entry, "<local>")) {
            if (host.find('.') == std::string_view::npos) return true;
            continue;
        }
        if (glob_match(lower_scalars(entry), lower_host)) return true;
    }
    return false;
}

// The server for https requests from a one-server text or a "scheme=server;..." list.
std::optional<std::string_view> chosen_server(std::string_view text) {
    // Without "=" the whole text is the one server. From "http=a:1;https=b:2" the https entry b:2
    // wins whatever the order; the http entry is the fallback, and a list with neither gives none.
    // The first non-empty value of a key counts.
    if (text.find('=') == std::string_view::npos) return text;
    std::optional<std::string_view> https, http;
    for (std::string_view entry : split(text, ';')) {
        entry = trim(entry);
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(entry.substr(0, eq));
        const std::string_view value = trim(entry.substr(eq + 1));
        if (value.empty()) continue;
        if (!https && ascii_iequal(key, "https")) https = value;
        if (!http && ascii_iequal(key, "http")) http = value;
    }
    if (https) return https;
    return http;
}

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && !trim(common::utf8::make_valid(v)).empty();
}

GetOutcome attempt(const std::string& url, std::uint64_t max_bytes, std::uint16_t timeout, const ProxyMode& mode,
                   const DownloadProgress& progress, const DownloadSetup& setup) {
    return https_get(url, max_bytes, timeout, mode, progress, setup.trust);
}

// The outcome kind is lost here, so a caller that wants to retry must look at it first.
common::Expected<std::string> result_of(GetOutcome outcome) {
    if (outcome.kind == GetOutcome::Kind::Done) return std::move(outcome.body);
    return common::Unexpected(std::move(outcome.text));
}

}  // namespace

bool env_proxy_configured() {
    return env_set("HTTPS_PROXY") || env_set("https_proxy") || env_set("ALL_PROXY") || env_set("all_proxy");
}

std::optional<std::string> system_proxy_for(std::string_view host, const SystemProxySettings& settings) {
    const auto values = settings.read();
    if (!values || !values->enable) return std::nullopt;
    const auto enabled = number_of(*values->enable);
    if (!enabled || *enabled != 1) return std::nullopt;
    const auto server_text = text_of(values->server);
    if (!server_text) return std::nullopt;
    // A missing bypass list excludes no host.
    if (const auto list = text_of(values->bypass); list && bypassed(host, *list)) return std::nullopt;

    const auto chosen = chosen_server(trim(*server_text));
    if (!chosen) return std::nullopt;
    const std::string_view server = trim(*chosen);
    if (server.empty()) return std::nullopt;
    std::string text;
    if (const std::size_t sep = server.find("://"); sep != std::string_view::npos) {
        const std::string_view scheme = server.substr(0, sep);
        if (!ascii_iequal(scheme, "http") && !ascii_iequal(scheme, "https")) return std::nullopt;
        text = server;
    } else {
        text = "http://" + std::string(server);
    }
    const auto parsed = parse_url(text);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
        return std::nullopt;
    std::string answer = parsed->origin_and_path();
    while (!answer.empty() && answer.back() == '/') answer.pop_back();
    return answer;
}

common::Expected<std::string> run_with_proxy_route(const std::string& url, std::string_view host,
                                                   std::uint64_t max_bytes, std::uint16_t response_timeout_secs,
                                                   const DownloadProgress& progress, const DownloadSetup& setup) {
    // An environment proxy settles the route: the system settings are not read, and a failure is
    // returned without a direct attempt.
    if (env_proxy_configured())
        return result_of(attempt(url, max_bytes, response_timeout_secs, ProxyMode::environment(), progress, setup));
    const SystemProxySettings& settings = setup.proxy_settings ? *setup.proxy_settings : platform_proxy_settings();
    const auto proxy = system_proxy_for(host, settings);
    if (!proxy) return result_of(attempt(url, max_bytes, response_timeout_secs, ProxyMode::direct(), progress, setup));

    GetOutcome first = attempt(url, max_bytes, response_timeout_secs, ProxyMode::through(*proxy), progress, setup);
    // Only an early failure is repeated directly. Any other failure is final, and if the direct
    // attempt fails too, the error carries both texts.
    if (first.kind != GetOutcome::Kind::EarlyFailure) return result_of(std::move(first));
    GetOutcome second = attempt(url, max_bytes, response_timeout_secs, ProxyMode::direct(), progress, setup);
    if (second.kind == GetOutcome::Kind::Done) return std::move(second.body);
    return common::Unexpected("系统代理失败（" + first.text + "）；直连失败（" + second.text + "）");
}

}  // namespace signed_updates
