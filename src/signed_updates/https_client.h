#pragma once
// One HTTPS GET of one URL into memory, for every update file: a fresh client per request, no
// redirects followed, a byte cap, an idle limit on the client, and the caller's own time limits
// (15 s between pieces, the running update task's deadline), which hold whatever the client does
// because the request runs on a detached worker that hands the body over piece by piece.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace signed_updates {

inline constexpr const char* kProxyConfigInvalid = "系统代理配置无效：";
inline constexpr const char* kRedirectRefused = "服务器返回重定向或非成功状态，未跟随跳转";
inline constexpr const char* kFileTooLarge = "服务器文件超过大小限制";
inline constexpr const char* kReadFailed = "读取响应失败：";
inline constexpr const char* kConnectionDropped = "下载连接意外中断";
inline constexpr const char* kStalled = "下载停滞超时（15 秒无数据），已中止";
inline constexpr const char* kNoResponse = "等待响应超时（无响应）";
inline constexpr const char* kClientTimedOut = "连接或读取超时";
inline constexpr const char* kConnectFailed = "连接失败：";
inline constexpr const char* kRequestFailed = "网络请求失败：";

// The longest wait for any one message from the worker, and the largest piece it hands over.
inline constexpr std::uint64_t kStallLimitSecs = 15;
inline constexpr std::size_t kMaxPieceBytes = 32768;

// How one request reaches the server.
struct ProxyMode {
    enum class Kind {
        Environment,  // the client's own handling of the proxy environment variables
        Direct,       // no proxy of any kind
        Proxy,        // through `url` (the system proxy)
    };
    Kind kind = Kind::Direct;
    std::string url;

    static ProxyMode environment() { return {Kind::Environment, {}}; }
    static ProxyMode direct() { return {Kind::Direct, {}}; }
    static ProxyMode through(std::string proxy_url) { return {Kind::Proxy, std::move(proxy_url)}; }
};

struct GetOutcome {
    enum class Kind {
        Done,          // `body` is the whole body
        EarlyFailure,  // nothing arrived and no usable response: another route may be tried
        Failure,
    };
    Kind kind = Kind::Failure;
    std::string body;
    std::string text;  // the failure's text

    static GetOutcome done(std::string body) { return {Kind::Done, std::move(body), {}}; }
    static GetOutcome early(std::string text) { return {Kind::EarlyFailure, {}, std::move(text)}; }
    static GetOutcome failure(std::string text) { return {Kind::Failure, {}, std::move(text)}; }
};

// Bytes received so far and the announced total, if any. Called on the requesting thread.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Which certificates a server (and an https proxy) must chain to: the system store, or only the
// PEM certificates given (the tests' own authority).
struct TlsTrust {
    std::string ca_pem;  // empty: the system store
};

// Blocking; on an update task's thread its waits end by the task's deadline.
GetOutcome https_get(const std::string& url, std::uint64_t max_bytes, std::uint16_t response_timeout_secs,
                     const ProxyMode& proxy, const DownloadProgress& progress, const TlsTrust& trust = {});

// What the client reports when a request fails before a response.
struct HttpClientError {
    enum class Kind { Timeout, Status, Connect, Other };
    Kind kind = Kind::Other;
    long status = 0;    // for Status
    std::string cause;  // the innermost cause's text
};

// The user-facing text: "连接或读取超时", "HTTP <status>", "连接失败：<cause>" or "网络请求失败：<cause>".
std::string describe_http_error(const HttpClientError& error);

}  // namespace signed_updates
