#pragma once
// What the main window admits and injects, free of GTK: the window's fixed properties, the
// navigation filter, the page globals and their escaping, the content-security policy.
// Shared by the real window and the loopback test host.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/commands.h"

namespace app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Tovren · 原生控制台";
inline constexpr int kMainWindowWidth = 1440;
inline constexpr int kMainWindowHeight = 960;
inline constexpr int kMainWindowMinWidth = 1000;
inline constexpr int kMainWindowMinHeight = 700;

inline constexpr std::string_view kAssetScheme = "wvhost";
inline constexpr std::string_view kAppOrigin = "wvhost://localhost";
inline constexpr std::string_view kAppStartUrl = "wvhost://localhost/index.html";
inline constexpr std::string_view kWebRevision = "embedded";
inline constexpr std::string_view kPlatform = "linux";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src ipc: http://ipc.localhost 'self'; object-src 'none'; frame-src 'none'";
inline constexpr std::string_view kCacheControl = "no-store";

// Whether the window may navigate to this URL: scheme http, https or wvhost and host
// localhost or wvhost.localhost; port, path, query and fragment do not matter.
bool allow_navigation(std::string_view url);

// The origin ("scheme://host[:port]") of an absolute URL, or nothing.
std::optional<std::string> url_origin(std::string_view url);

// JSON for a script: "<", U+2028 and U+2029 escaped so the text cannot end a <script> element
// or a line of script.
// A generic value converts with its keys in byte order; a declared record keeps its order.
std::string escape_script_json(const nlohmann::ordered_json& value);

enum class LoadMode { Normal, Backup, Isolated };

// The stored values the pages start with, read afresh each time the window is built.
struct PageGlobals {
    common::Json values = nullptr;  // an object, or null when none are held
    std::optional<std::string> recovery;
    LoadMode mode = LoadMode::Normal;
    std::uint64_t revision = 0;
};

// The four init scripts, in their order.
std::vector<std::string> page_init_scripts(const PageGlobals& globals);

// 128 random bits as 32 hex digits: the bridge's per-window secret, the test host's token.
std::string random_token();

// The host API script bound to its configuration (see web/src/host/host-api.js).
std::string host_api_script(const common::Json& config);

}  // namespace app
