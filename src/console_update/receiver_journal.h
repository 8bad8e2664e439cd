#pragma once
// The native journal of receiver firmware transactions: "receiver-ota-pending.json" in the update
// folder, opened by "begin" and closed by "healthy" or "rejected" with the same intent, and the
// activity reports of the pages' upload. An upload whose end is uncertain leaves the unknown-outcome
// record, which no command removes: an operator has to look at the receiver first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/expected.h"
#include "common/json.h"
#include "common/poison_mutex.h"
#include "console_update/service.h"

namespace console_update {

inline constexpr char kPendingRecordFile[] = "receiver-ota-pending.json";
inline constexpr std::size_t kPendingRecordCap = 2048;
inline constexpr std::string_view kUnknownOutcomeRecord = R"({"status":"UNKNOWN","automaticReplay":false})";
static_assert(kUnknownOutcomeRecord.size() == 44);

inline constexpr char kReceiverPending[] = "接收器升级结果尚未确认，禁止更新控制台，请保留现场";
inline constexpr char kUpdateLockFailed[] = "接收器更新锁异常";
inline constexpr char kConfirmedLockFailed[] = "健康记录锁异常";
inline constexpr char kInvalidIntent[] = "无效升级事务";
inline constexpr char kConsoleUpdating[] = "控制台正在更新";
inline constexpr char kIntentMismatch[] = "接收器更新事务不匹配，保留现场";
inline constexpr char kInvalidAction[] = "无效接收器更新操作";
inline constexpr char kUpdateBusy[] = "已有更新任务正在进行";

// What the pages register before an upload.
struct OtaIntent {
    std::string transactionId;  // 32 hex digits, either case
    std::string deviceId;
    std::uint8_t layout = 0;
    std::string version;  // may be empty
    std::string digest;
};

inline const common::json::Record<OtaIntent>& json_record(std::type_identity<OtaIntent>) {
    static const auto r = common::json::Record<OtaIntent>("OtaIntent")
                              .array_form()
                              .field("transactionId", &OtaIntent::transactionId)
                              .field("deviceId", &OtaIntent::deviceId)
                              .field("layout", &OtaIntent::layout)
                              .field("version", &OtaIntent::version)
                              .field("digest", &OtaIntent::digest);
    return r;
}

// The record's bytes: compact, keys in declaration order.
std::string serialise_intent(const OtaIntent& intent);

class ReceiverJournal {
public:
    explicit ReceiverJournal(UpdateFlags& flags) : flags_(flags) {}

    // `action` "begin", "healthy" or "rejected"; waits for the receiver update lock.
    common::Status intent(const std::filesystem::path& update_dir, std::string_view action, const OtaIntent& intent);
    // The pages' upload started (`working`) or ended; an end of unknown outcome is `uncertain`.
    common::Status activity(const std::filesystem::path& update_dir, bool working, bool uncertain);

private:
    common::Status begin(const std::filesystem::path& record, const std::string& bytes);
    common::Status close(const std::filesystem::path& record, const std::string& bytes, bool healthy);

    UpdateFlags& flags_;
    // The intent last confirmed healthy (path and bytes), so a repeated confirmation answers ok.
    common::PoisonMutex confirmed_mutex_;
    std::optional<std::pair<std::filesystem::path, std::string>> last_confirmed_;
};

}  // namespace console_update
