#include "signed_updates/status.h"

#include <sys/stat.h>

#include <cerrno>

#include "signed_updates/platform.h"
#include "signed_updates/sources.h"
#include "tovren_version.h"

namespace signed_updates {

namespace {

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// A numeric identifier: digits without a leading zero, and small enough to hold.
std::optional<std::uint64_t> numeric(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    return std::stoull(std::string(s));
}

bool identifier_ok(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                             std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    const std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!identifier_ok(id) || (all_digits(id) && !numeric(id))) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
        if (an && bn) {
            if (auto c = std::stoull(a.pre[i]) <=> std::stoull(b.pre[i]); c != 0) return c;
        } else if (an != bn) {
            return an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = a.pre[i].compare(b.pre[i]) <=> 0; c != 0) {
            return c;
        }
    }
    return a.pre.size() <=> b.pre.size();
}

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
        for (const Artifact& a : state.latest->manifest.artifacts) artifacts.push_back(a.record);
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
