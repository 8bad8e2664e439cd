// The process-wide update flags and the pending-record guard of console updates.
#include <sys/stat.h>

#include <cerrno>

#include "common/files.h"
#include "console_update/receiver_journal.h"
#include "console_update/service.h"

namespace console_update {

UpdateFlags& update_flags() {
    static UpdateFlags flags;
    return flags;
}

common::Expected<bool> exists_or_text(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return common::Unexpected(common::system_error_text(errno));
}

common::Status ensure_no_pending_receiver_ota(const std::filesystem::path& update_dir) {
    const auto record = update_dir / kPendingRecordFile;
    if (auto checked = common::check_update_path(record); !checked) return checked;
    auto exists = exists_or_text(record);
    if (!exists) return common::Unexpected(exists.error());
    if (*exists) return common::Unexpected(kReceiverPending);
    return {};
}

}  // namespace console_update
