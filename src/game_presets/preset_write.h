#pragma once
// The native writer of the receiver's configuration block over report 25: paged write, commit,
// acknowledgement and read-back confirmation, the outcome words of an apply, and the LED-slot
// check over report 15. Every receiver access goes through a transport bound to one transaction.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "game_presets/bank.h"
#include "hid/backend.h"
#include "common/expected.h"

namespace game_presets {

inline constexpr std::uint8_t kFullConfigReport = 25;
using Payload = std::array<std::uint8_t, hid::kPayloadSize>;

// What the writer needs of the receiver link; the watcher hands in one per step.
class PresetTransport {
public:
    virtual ~PresetTransport() = default;
    virtual void pause_short() = 0;  // between retried reads
    virtual bool ready() = 0;        // the step may still write
    virtual common::Expected<hid::Report> get_report(std::uint8_t id) = 0;
    virtual common::Status set_report(std::uint8_t id, const Payload& payload) = 0;
    virtual void pause_long() = 0;   // between acknowledgement polls
};

inline constexpr common::Millis kPauseShort{18};
inline constexpr common::Millis kPauseLong{100};
inline constexpr char kTransactionStale[] = "游戏预设事务已失效";

// The preset-apply token with the transaction it opened: the first configuration-write count
// and the device it was taken for.
struct PresetTransaction {
    hid::ApplyToken token;
    std::uint64_t device_id = 0;
    std::uint64_t id = 0;
};
// Empty while the pages hold a session or the guard, a write is in flight or unknown, another
// apply runs, the backend shuts down or no receiver is live.
std::optional<PresetTransaction> begin_preset_transaction(hid::SharedBackend& backend);

// Over the shared backend: each access locks the backend only to queue the request and fails
// with kTransactionStale once a page write ran or the program shuts down (`shutting_down` is
// asked at every access, so an exit during a write stops it). `ready` is the caller's test of
// the session and its own state.
class BackendTransport final : public PresetTransport {
public:
    BackendTransport(hid::SharedBackend& backend, const PresetTransaction& transaction,
                     std::function<bool()> shutting_down, std::function<bool()> ready);
    void pause_short() override;
    bool ready() override;
    common::Expected<hid::Report> get_report(std::uint8_t id) override;
    common::Status set_report(std::uint8_t id, const Payload& payload) override;
    void pause_long() override;

private:
    hid::SharedBackend& backend_;
    std::uint64_t device_id_;
    std::uint64_t transaction_;
    bool stopping() const { return shutting_down_ && shutting_down_(); }
    std::function<bool()> shutting_down_;
    std::function<bool()> ready_;
    common::Clock* clock_ = nullptr;
};

struct ReadbackError {
    std::string stage;
    std::string text;
    bool retryable = false;
};

struct Expectation {
    std::uint16_t size = 0;
    std::uint32_t revision = 0;
    std::uint8_t owner = 0;
};

struct FullRead {
    Block block;
    Payload last{};   // the last page's reply
    Payload first{};  // the first header, before any page was selected
    std::uint32_t revision = 0;
};

struct WriteGuard {
    bool check = false;
    std::optional<Payload> receipt;
    std::uint32_t revision = 0;
    std::uint8_t owner = 0;
};

struct WriteResult {
    enum class Kind { Written, NotCommitted, PreviousReceipt, CommitUnconfirmed, Rejected, Failed, ReadbackFailed };
    Kind kind = Kind::NotCommitted;
    std::uint8_t retries = 0;  // Written
    std::string text;          // NotCommitted, CommitUnconfirmed, Failed
    std::string code;          // Failed
    Payload reply{};           // PreviousReceipt
    std::uint32_t revision = 0;  // CommitUnconfirmed: the revision the chunks carried
    ReadbackError readback;    // ReadbackFailed
};

common::Expected<Payload> read_preset_feature_report(PresetTransport& t, std::uint8_t& retries);
common::Expected<FullHeader, ReadbackError> check_readback_header(std::uint8_t mode,
                                                                  const std::optional<Expectation>& expect,
                                                                  const Payload& reply);
common::Expected<FullRead, ReadbackError> read_full_parameters(PresetTransport& t, std::uint8_t mode,
                                                                const std::optional<Expectation>& expect,
                                                                std::uint8_t& retries);
WriteResult write_preset_to_receiver(PresetTransport& t, std::uint8_t mode, const Block& current,
                                     const Block& target, std::uint8_t request, const WriteGuard& guard);

// What an apply records of itself; the watcher copies it into its working copy of Games.
struct ApplyRecord {
    std::uint8_t request_counter = 0;
    std::uint64_t generation = 0;
    std::string last_outcome;
    std::optional<std::string> readback_stage;
    bool refused = false;  // automatic writes stop; the pending apply is dropped
    std::string status_word;
    std::string status_text;
};

namespace outcome {
inline constexpr char kVerified[] = "verified";
inline constexpr char kVerifiedAfterReread[] = "verified_after_reread";
inline constexpr char kVerifiedAfterRestage[] = "verified_after_restage";
inline constexpr char kAlreadyMatched[] = "already_matched";
inline constexpr char kNotCommitted[] = "not_committed";
inline constexpr char kPreviousReceiptOnly[] = "previous_receipt_only";
inline constexpr char kCommitSendUnconfirmed[] = "commit_send_unconfirmed";
inline constexpr char kUnchanged[] = "unchanged";
inline constexpr char kRolledBack[] = "rolled_back";
inline constexpr char kRejected[] = "rejected";
inline constexpr char kReadbackFailed[] = "readback_failed";
}  // namespace outcome

// Success, or the error text of the outcome.
common::Status finish_preset_apply(PresetTransport& t, ApplyRecord& games, std::uint8_t mode,
                                             const Block& current, const Block& target);

struct LedSlotState {
    enum class Kind { NotChecked, Confirmed, Unknown };
    Kind kind = Kind::NotChecked;
    std::uint8_t slot = 0;  // Confirmed
};
inline constexpr std::uint8_t kLedSlotReport = hid::report_id::kLedSlotPresets;
common::Expected<LedSlotState> read_led_slot_state(PresetTransport& t, std::uint8_t mode, bool skip,
                                                const Block& expected);

}  // namespace game_presets
