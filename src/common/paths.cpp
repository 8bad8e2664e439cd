#include "common/paths.h"

#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace common {
namespace {

std::filesystem::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    return "/tmp";
}

// XDG says a relative value is invalid and must be ignored.
std::filesystem::path xdg_dir(const char* var, const char* fallback_under_home) {
    const char* v = std::getenv(var);
    if (v && *v == '/') return v;
    return home_dir() / fallback_under_home;
}

}  // namespace

std::filesystem::path roaming_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config") / kAppIdentifier; }

std::filesystem::path local_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share") / kAppIdentifier; }

std::vector<std::filesystem::path> user_base_dirs() {
    std::vector<std::filesystem::path> out{home_dir(), xdg_dir("XDG_CONFIG_HOME", ".config"),
                                           xdg_dir("XDG_DATA_HOME", ".local/share"), xdg_dir("XDG_CACHE_HOME", ".cache")};
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') out.emplace_back(v);
    for (auto& p : out) p = p.lexically_normal();
    return out;
}

std::filesystem::path runtime_dir() {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path dir;
    if (v && *v == '/') {
        dir = std::filesystem::path(v) / kAppIdentifier;
    } else {
        dir = xdg_dir("XDG_CACHE_HOME", ".cache") / kAppIdentifier / "runtime";
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

}  // namespace common
