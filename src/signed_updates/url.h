#pragma once
// Update source addresses: the https URLs of update directories, parsed and written back the way
// browsers serialise them, so that one source entered two ways is stored and compared as one text.
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace signed_updates {

inline constexpr std::size_t kMaxSourceBytes = 512;

inline constexpr const char* kSourceTooLong = "更新源地址过长";
inline constexpr const char* kSourceInvalid = "更新源地址无效";
inline constexpr const char* kSourceNotDirectory = "请填写以 / 结尾的 HTTPS 更新目录，不含账号、查询参数或片段";

// What a source check needs of an absolute URL. Only the special schemes (http, https, ws, wss,
// ftp) are parsed in full; any other scheme is kept with `special` false and nothing else, since
// such a URL is never a source. A "?" or "#" counts as a query or fragment even with nothing after it.
struct ParsedUrl {
    std::string scheme;  // lower case
    bool special = false;
    bool has_credentials = false;  // a user name or a password
    std::string host;              // serialised: lower-case domain, dotted IPv4 or [IPv6]
    std::string port;              // empty for the scheme's default
    std::string path;              // serialised, starting with "/"
    bool has_query = false;
    bool has_fragment = false;

    // scheme "://" host [":" port] path: the whole URL when it has no credentials, query or fragment.
    std::string origin_and_path() const;
};

// None when the text is not an absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view text);

// The source rule: the normalised text of an https update directory, or the refusal's text.
common::Expected<std::string> check_source_url(std::string_view text);

}  // namespace signed_updates
