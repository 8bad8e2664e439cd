#pragma once
// The console artifact this build installs: the kind its update check offers, its staging
// unpacks and its helper run replaces. One place, so the three never disagree.
#include <string_view>

namespace signed_updates {

inline constexpr std::string_view kWindowsConsoleKind = "console-windows-x64-portable";
inline constexpr std::string_view kLinuxConsoleKind = "console-linux-x86_64-appimage";

constexpr std::string_view console_artifact_kind() {
#ifdef _WIN32
    return kWindowsConsoleKind;
#else
    return kLinuxConsoleKind;
#endif
}

}  // namespace signed_updates
