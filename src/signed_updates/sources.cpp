/*
 * Reads the user's update source from the update folder and merges it with the built-in and
 * accepted sources into one ordered list.
 */
#include "signed_updates/sources.h"

#include <algorithm>
#include <system_error>

#include "common/files.h"
#include "common/utf8.h"
#include "signed_updates/url.h"

namespace signed_updates {

common::Expected<std::string> read_source_file(const std::filesystem::path& dir) {
    const auto path = dir / kSourceFile;
    if (auto safe = common::check_update_path(path); !safe) return common::Unexpected(safe.error());
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    // Tested before `ec`, because a missing file may set the error code too. Swapping the two
    // tests could turn the ordinary case of no user source into an error.
    if (status.type() == std::filesystem::file_type::not_found) return std::string();
    if (ec) return common::Unexpected(std::string(common::kUpdatePathMetadataDenied));
    auto bytes = common::read_update_file(path, kSourceFileCap);
    if (!bytes) return common::Unexpected(bytes.error());
    if (!common::utf8::is_valid(*bytes)) return common::Unexpected(kInvalidSourceText);
    return check_source_url(*bytes);
}

std::vector<std::string> ordered_update_sources(const ServiceState& state, const std::vector<std::string>& builtin) {
    std::vector<std::string> out;
    auto add = [&out](const std::string& s) {
        // The first occurrence keeps its place: a user source that is also built in stays at the
        // front.
        if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    };
    add(state.source);
    for (const auto& s : builtin) add(s);
    if (state.accepted)
        for (const auto& s : state.accepted->manifest.sources) add(s);
    return out;
}

}  // namespace signed_updates
