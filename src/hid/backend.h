#pragma once
// hid::Backend: the one owner of the receiver connection. Requests are built under the
// backend lock and executed outside it through the connection's single I/O worker, each
// with a deadline; a connection whose outcome can no longer be trusted is voided.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "hid/device_api.h"
#include "common/expected.h"
#include "hid/identity.h"
#include "hid/job_channel.h"
#include "hid/report.h"

namespace hid {

namespace text {
inline constexpr char kInvalidReportId[] = "无效 Report ID";
inline constexpr char kBadWriteShape[] = "需要 1 字节报告编号和 63 字节数据";
inline constexpr char kWriteUnknown[] = "接收器写入结果未知，当前连接已作废，请保留现场核对，勿重发";
inline constexpr char kWriteInFlight[] = "接收器正在写入，本次请求尚未开始，请等待在途写入完成";
inline constexpr char kVoidTimeout[] = "接收器响应超时，当前连接已作废，可重新连接";
inline constexpr char kExpired[] = "接收器请求已过期或连接已作废，未执行";
inline constexpr char kDisconnected[] = "接收器已断开，请等待自动重连";
inline constexpr char kNotConnected[] = "接收器未连接";
inline constexpr char kBadReply[] = "Feature Report 长度或编号无效";
inline constexpr char kDriverVoid[] = "接收器驱动通信失败，当前连接已作废：";
inline constexpr char kPoisoned[] = "poisoned lock: another task failed inside";
}  // namespace text

inline constexpr common::Millis kRequestBudget{1500};
inline constexpr common::Millis kConnectBudget{1500};
inline constexpr common::Millis kReconnectSpacing{500};
inline constexpr common::Millis kRetryStep{5};

// Shared between a connection, its requests, its worker and its retired entry.
struct ConnectionFlags {
    std::atomic<bool> dead{false};
    std::atomic<bool> write_unknown{false};
    std::atomic<std::uint64_t> writes_in_flight{0};
};

// Page writes that change the configuration, and those of them that are not report 15.
struct WriteCounts {
    std::atomic<std::uint64_t> mutating{0};
    std::atomic<std::uint64_t> mutating_not_led{0};
};

enum class JobKind { Get, Send, Probe };

namespace detail {
struct Job;
using Channel = JobChannel<Job>;
}  // namespace detail

// Built under the lock, executed outside it with transact_read / transact_write.
struct Request {
    detail::Channel::Sender sender;
    common::Clock* clock = nullptr;
    common::SteadyTime deadline{};
    std::shared_ptr<ConnectionFlags> flags;
    Report buffer{};
    JobKind kind = JobKind::Get;
    std::shared_ptr<std::atomic<bool>> cancel;  // a UI session's end flag
    std::shared_ptr<WriteCounts> counts;        // UI-mutating writes only
    bool is_write = false;
};

common::Expected<Report> transact_read(const Request& request);
common::Status transact_write(const Request& request);

// Held while the preset engine checks or applies presets; clears the flag when dropped.
class ApplyToken {
public:
    explicit ApplyToken(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    ApplyToken(ApplyToken&&) noexcept = default;
    ApplyToken& operator=(ApplyToken&&) noexcept = default;
    ~ApplyToken() { if (flag_) flag_->store(false); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

struct UiSession {
    std::uint64_t device_id = 0;
    std::uint64_t token = 0;
    std::shared_ptr<std::atomic<bool>> end;
    std::optional<common::SteadyTime> expiry;  // nothing once expired
};

class Backend {
public:
    Backend(DeviceApi& api, common::Clock& clock);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    void poll(bool keep_alive);
    void finish_connect(bool wait);
    void connect_blocking();

    common::Status check_device(std::uint64_t device_id) const;
    common::Status connection(std::uint64_t device_id) const;
    common::Expected<std::string> connection_path(std::uint64_t device_id) const;

    common::Expected<Request> make_read_request(std::uint64_t device_id, std::uint8_t report) const;
    common::Expected<Request> make_write_request(std::uint64_t device_id, std::uint8_t report,
                                         std::span<const std::uint8_t> payload,
                                         std::optional<common::SteadyTime> caller_deadline) const;
    common::Expected<Request> make_probe_request() const;

    std::optional<std::string> pending_write_error() const;
    bool ui_busy() const;
    std::optional<ApplyToken> try_take_apply_token();
    bool apply_token_held() const { return apply_token_->load(); }

    // Installed and not void.
    bool connection_live() const;
    // The status thread's keep-alive failed on this connection.
    void mark_dead(std::uint64_t device_id);
    const std::optional<DeviceInfo>& identity() const { return identity_; }
    std::optional<DeviceInfo> live_identity() const;
    std::size_t pending_retired_count() const;
    // The interface change count while the tick has nothing to do until the interfaces change:
    // no connection, attempt, closing connection, session, lease or open write outcome, and the
    // last attempt listed no receiver interface with nothing changed since.
    std::optional<std::uint64_t> idle_mark() const;
    DeviceApi& device_api() const { return api_; }
    const std::optional<ContainerId>& container_id() const { return container_id_; }

    std::shared_ptr<WriteCounts> write_counts() const { return write_counts_; }
    std::optional<UiSession>& ui_session() { return ui_session_; }
    std::optional<common::SteadyTime>& guard_lease() { return guard_lease_; }
    std::uint64_t& session_token_counter() { return session_tokens_; }
    void set_shutdown() { shutdown_ = true; }
    bool shutdown() const { return shutdown_; }
    common::Clock& clock() const { return clock_; }

private:
    struct Connection;
    struct Retired;
    struct Attempt;

    std::optional<std::string> void_text() const;
    void retire_connection();
    void start_attempt();
    void install(struct Connected&& connected);

    DeviceApi& api_;
    common::Clock& clock_;
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<Attempt> attempt_;
    std::vector<Retired> retired_;
    std::optional<DeviceInfo> identity_;
    common::SteadyTime next_attempt_;
    // The interface change count after which the next attempt may start, while the last one
    // listed no receiver interface at all (a receiver that is there but fails keeps its retries).
    std::optional<std::uint64_t> idle_until_change_;
    std::optional<common::SteadyTime> guard_lease_;
    std::optional<UiSession> ui_session_;
    std::shared_ptr<WriteCounts> write_counts_ = std::make_shared<WriteCounts>();
    std::shared_ptr<std::atomic<bool>> apply_token_ = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t connections_ = 0;
    std::uint64_t session_tokens_ = 0;
    std::optional<ContainerId> container_id_;
    bool shutdown_ = false;
};

// The shared, mutex-guarded backend. A lock whose holder unwound with an exception is poisoned.
class SharedBackend {
public:
    class Lock {
    public:
        Backend* operator->() const { return backend_; }
        Backend& operator*() const { return *backend_; }
        Lock(Lock&&) noexcept = default;
        ~Lock();

    private:
        friend class SharedBackend;
        Lock(std::unique_lock<std::mutex> lock, Backend* backend, std::atomic<bool>* poisoned);
        std::unique_lock<std::mutex> lock_;
        Backend* backend_;
        std::atomic<bool>* poisoned_;
        int exceptions_at_entry_;
    };

    enum class LockFailure { Busy, Poisoned };

    SharedBackend(DeviceApi& api, common::Clock& clock) : backend_(api, clock), clock_(clock) {}

    // Waits as long as it takes.
    common::Expected<Lock> lock_backend();
    // Tries every 5 ms until the budget is spent.
    std::optional<Lock> try_lock_for(common::Millis budget, LockFailure* why = nullptr);
    std::optional<Lock> try_lock(LockFailure* why = nullptr);

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    Backend backend_;
    common::Clock& clock_;
};

}  // namespace hid
