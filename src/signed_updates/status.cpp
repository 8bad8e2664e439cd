#include "signed_updates/status.h"

#include <sys/stat.h>

#include <cerrno>

#include "signed_updates/platform.h"
#include "signed_updates/sources.h"
#include "tovren_version.h"

namespace signed_updates {

bool console_update_available(const ServiceState& state, std::string_view running, std::string_view kind) {
    if (!state.latest) return false;
    const auto current = parse_semver(running);
    if (!current) return false;
    for (const Artifact& a : state.latest->manifest.artifacts) {
        if (a.kind != kind) continue;
        auto offered = parse_semver(a.version);
        if (offered && compare_semver(*offered, *current) > 0) return true;
    }
    return false;
}

bool receiver_update_pending(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat((dir / kReceiverPendingFile).c_str(), &st) == 0) return true;
    return errno != ENOENT;
}

nlohmann::ordered_json build_update_status(const ServiceState& state, const std::vector<std::string>& builtin_sources) {
    using nlohmann::ordered_json;
    ordered_json artifacts = ordered_json::array();
    if (state.latest)
        for (const Artifact& a : state.latest->manifest.artifacts) artifacts.push_back(artifact_json(a));
    std::string source = state.source;
    if (source.empty() && !builtin_sources.empty()) source = builtin_sources.front();
    ordered_json status;
    status["consoleAvailable"] = console_update_available(state, tovren::kConsoleVersion, console_artifact_kind());
    status["receiverPending"] = receiver_update_pending(state.dir);
    status["acceptedSequence"] = state.accepted ? ordered_json(state.accepted->manifest.sequence) : ordered_json(nullptr);
    status["currentVersion"] = tovren::kConsoleVersion;
    status["source"] = source;
    status["sources"] = ordered_update_sources(state, builtin_sources);
    status["sequence"] = state.latest ? ordered_json(state.latest->manifest.sequence) : ordered_json(nullptr);
    status["artifacts"] = std::move(artifacts);
    status["warning"] = state.warning ? ordered_json(*state.warning) : ordered_json(nullptr);
    return status;
}

}  // namespace signed_updates
