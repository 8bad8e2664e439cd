#pragma once
// How each update file reaches its server: through the proxy the environment names, through the
// user's system proxy for that host, or directly; a system-proxy attempt that failed before any
// data arrived is repeated directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "signed_updates/https_client.h"

namespace signed_updates {

// One stored value of the user's internet settings, as raw data.
struct ProxySettingValue {
    enum class Type { Dword, Qword, Text, Other };
    Type type = Type::Other;
    std::string data;  // little-endian bytes for numbers, UTF-8 for text
};

// The three values the proxy choice reads; a missing value is absent.
struct SystemProxyValues {
    std::optional<ProxySettingValue> enable;    // on when the number 1
    std::optional<ProxySettingValue> server;    // one server, or "scheme=server" entries split by ";"
    std::optional<ProxySettingValue> bypass;    // ";"-separated host patterns, "<local>" for dotless hosts
};

// Seam: where the current user's proxy settings live. Read afresh for every file.
class SystemProxySettings {
public:
    virtual ~SystemProxySettings() = default;
    // None when the settings cannot be opened.
    virtual std::optional<SystemProxyValues> read() const = 0;
};

// The platform's settings (linux/: the desktop has no such store, so always none).
const SystemProxySettings& platform_proxy_settings();

// What a download needs beyond its URL: where the proxy settings come from and which
// certificates servers must chain to. The defaults are the platform's.
struct DownloadSetup {
    const SystemProxySettings* proxy_settings = nullptr;  // null: platform_proxy_settings()
    TlsTrust trust;
};

// True when HTTPS_PROXY, https_proxy, ALL_PROXY or all_proxy holds a value that is not blank.
bool env_proxy_configured();

// The system proxy URL ("http://host:port") for this host, or none; every problem means none.
std::optional<std::string> system_proxy_for(std::string_view host, const SystemProxySettings& settings);

// One logical download of `url` over the route the rules pick.
common::Expected<std::string> run_with_proxy_route(const std::string& url, std::string_view host,
                                                   std::uint64_t max_bytes, std::uint16_t response_timeout_secs,
                                                   const DownloadProgress& progress, const DownloadSetup& setup = {});

}  // namespace signed_updates
