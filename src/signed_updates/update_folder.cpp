#include "signed_updates/update_folder.h"

#include <system_error>

#include "common/files.h"

namespace signed_updates {

common::Expected<std::vector<std::filesystem::path>> list_update_folder(const std::filesystem::path& dir) {
    if (auto safe = common::check_update_path(dir); !safe) return common::Unexpected(safe.error());
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    if (ec) return common::Unexpected(common::system_error_text(ec.value()));
    return out;
}

}  // namespace signed_updates
