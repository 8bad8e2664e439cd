// The receiver firmware transaction journal. Every step runs under the receiver update lock, so
// the journal commands and a console install's admission never interleave.
#include "console_update/receiver_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json_write.h"

namespace console_update {
namespace {

namespace fs = std::filesystem;

bool is_hex_id(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Removes the record and flushes its folder, so a closed transaction stays closed after a power
// cut. The folder flush is best effort: the entry is gone either way.
common::Status remove_record(const fs::path& record) {
    if (::unlink(record.c_str()) != 0) return common::Unexpected(common::system_error_text(errno));
    const int dir = ::open(record.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

std::string serialise_intent(const OtaIntent& intent) {
    nlohmann::ordered_json record;
    record["transactionId"] = intent.transactionId;
    record["deviceId"] = intent.deviceId;
    record["layout"] = intent.layout;
    record["version"] = intent.version;
    record["digest"] = intent.digest;
    return common::json::write_compact(record);
}

common::Status ReceiverJournal::intent(const fs::path& update_dir, std::string_view action, const OtaIntent& intent) {
    auto locked = flags_.receiver_update_lock.lock();
    if (!locked) return common::Unexpected(kUpdateLockFailed);
    const std::string bytes = serialise_intent(intent);
    if (bytes.size() > kPendingRecordCap || !is_hex_id(intent.transactionId)) return common::Unexpected(kInvalidIntent);
    const fs::path record = update_dir / kPendingRecordFile;
    if (action == "begin") return begin(record, bytes);
    if (action == "healthy") return close(record, bytes, true);
    if (action == "rejected") return close(record, bytes, false);
    return common::Unexpected(kInvalidAction);
}

common::Status ReceiverJournal::begin(const fs::path& record, const std::string& bytes) {
    if (flags_.console_install_word.load() != 0) return common::Unexpected(kConsoleUpdating);
    if (auto none = ensure_no_pending_receiver_ota(record.parent_path()); !none) return none;
    auto confirmed = confirmed_mutex_.lock();
    if (!confirmed) return common::Unexpected(kConfirmedLockFailed);
    if (auto written = common::write_new_update_file(record, bytes); !written) return written;
    last_confirmed_.reset();
    return {};
}

common::Status ReceiverJournal::close(const fs::path& record, const std::string& bytes, bool healthy) {
    auto confirmed = confirmed_mutex_.lock();
    if (!confirmed) return common::Unexpected(kConfirmedLockFailed);
    if (healthy) {
        auto exists = exists_or_text(record);
        if (!exists) return common::Unexpected(exists.error());
        if (!*exists && last_confirmed_ && last_confirmed_->first == record && last_confirmed_->second == bytes)
            return {};
    }
    auto stored = common::read_update_file(record, kPendingRecordCap);
    if (!stored) return common::Unexpected(stored.error());
    // Anything but the very intent stays for a person to look at.
    if (*stored != bytes) return common::Unexpected(kIntentMismatch);
    if (auto removed = remove_record(record); !removed) return removed;
    if (healthy) last_confirmed_.emplace(record, bytes);
    return {};
}

common::Status ReceiverJournal::activity(const fs::path& update_dir, bool working, bool uncertain) {
    auto locked = flags_.receiver_update_lock.lock();
    if (!locked) return common::Unexpected(kUpdateLockFailed);
    if (working) {
        if (flags_.console_install_word.load() != 0 || flags_.receiver_update_active.load())
            return common::Unexpected(kUpdateBusy);
        flags_.receiver_update_active.store(true);
        return {};
    }
    if (uncertain) {
        const fs::path record = update_dir / kPendingRecordFile;
        if (auto checked = common::check_update_path(record); !checked) return checked;
        auto exists = exists_or_text(record);
        if (!exists) return common::Unexpected(exists.error());
        // A failed write keeps the flag: console updates stay blocked while nothing records the upload.
        if (!*exists)
            if (auto written = common::write_new_update_file(record, kUnknownOutcomeRecord); !written) return written;
    }
    flags_.receiver_update_active.store(false);
    return {};
}

}  // namespace console_update
