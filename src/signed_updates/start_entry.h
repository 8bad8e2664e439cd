#pragma once
// The signed update service's part in the windowed start: its state folder and the managed
// `Service` built from it. Without a builder the entry builds nothing (the shell's tests).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/startup.h"

namespace signed_updates {

// In the per-machine data folder.
inline constexpr char kStateDir[] = "signed-updates";

// Builds and registers signed_updates::Service from `dir`; never fails (a failure keeps its defaults).
using BuildService = std::function<void(const std::filesystem::path& dir, common::StateRegistry&)>;

inline common::StartEntry start_entry(BuildService build = {}) {
    common::StartEntry entry;
    entry.built = static_cast<bool>(build);
    if (build) {
        entry.build = [build](common::StartContext& ctx, const common::SettingsRead&) -> std::optional<std::string> {
            build(ctx.local_dir / kStateDir, ctx.state);
            return std::nullopt;
        };
    }
    return entry;
}

}  // namespace signed_updates
