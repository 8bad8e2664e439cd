#pragma once
// The display switch itself: settings and state under one mutex, the status record, the switch
// event rules, the worker queue and its jobs, the PC sleep and the wake watcher.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/expected.h"
#include "display_switch/config.h"
#include "display_switch/monitor.h"
#include "display_switch/power.h"
#include "display_switch/service.h"

namespace common {
class EventSink;
}

namespace display_switch {

inline constexpr char kStatusEvent[] = "display-switch-status";
inline constexpr char kPoisonedText[] = "poisoned lock: another task failed inside";
inline constexpr char kNoWorkerText[] = "显示器切换后台服务未运行";
inline constexpr char kQueueBusyText[] = "显示器切换队列繁忙，请稍后重试";
inline constexpr std::uint32_t kEventLifeMs = 10000;
inline constexpr common::Millis kWakeWatchEvery{150};

// ---- Switch event report 46 ----

struct SwitchEvent {
    std::uint32_t sequence = 0;  // 0: no event yet
    std::uint8_t action = 0;     // 0 none, 1 to the console, 2 to the PC, 3 no effect
    std::uint8_t reason = 0;
    std::uint32_t event_time = 0;
    std::uint32_t report_time = 0;
};
common::Expected<SwitchEvent> decode_switch_event(std::span<const std::uint8_t> bytes);
// "home_wake", "host_resume", "hotkey", else "firmware_event".
const char* switch_reason_label(std::uint8_t reason);

// ---- Requests and jobs ----

struct SwitchRequest {
    std::string monitor_id;
    common::Millis initial_delay{0};
    common::Millis retry_window{0};  // zero: three attempts without a window
    std::uint64_t config_generation = 0;
    std::uint64_t wake_epoch = 0;
    std::uint64_t resume_snapshot = 0;
    std::optional<common::SteadyTime> expiry;
    std::string direction;  // "to_qkv", "to_pc", "wake_to_pc"
    std::string reason;
    std::uint64_t generation = 0;
    bool verify = false;
    bool sleep_after = false;
    std::uint8_t target = 0;
};

struct RefreshJob {
    std::shared_ptr<std::promise<common::Expected<std::vector<MonitorEntry>>>> reply;
};
struct ReadCurrentJob {
    std::string monitor_id;
    std::shared_ptr<std::promise<common::Expected<std::uint8_t>>> reply;
};
struct TestJob {
    std::string monitor_id;
    std::uint64_t restore_ms = 0;  // 0: no switch back
    std::uint64_t generation = 0;
    std::uint8_t qkv_input = 0;
    std::uint8_t pc_input = 0;
};
using SwitchJob = std::variant<RefreshJob, ReadCurrentJob, SwitchRequest, TestJob>;

// The worker's bounded queue: offers never wait; the worker's take waits until a job arrives or
// the queue closes (jobs already queued are still taken).
class JobQueue {
public:
    explicit JobQueue(std::size_t slots) : slots_(slots) {}
    // False when full or closed.
    bool try_push(SwitchJob job);
    std::optional<SwitchJob> take();
    std::optional<SwitchJob> try_take();
    void close();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<SwitchJob> jobs_;
    std::size_t slots_;
    bool closed_ = false;
};

// ---- The service ----

struct Deps {
    std::shared_ptr<MonitorApi> monitors;
    std::shared_ptr<PowerApi> power;                 // may be null: no resume notices, no sleep
    std::shared_ptr<common::Clock> clock;            // monotonic
    std::function<long long()> wall_ms;              // the system time in ms
    common::EventSink* events = nullptr;             // may be null
    std::function<common::Status(std::string_view bytes)> write_settings;  // the settings file
    std::function<bool()> serial_busy;               // a serial session holds the receiver
    bool smoke_test = false;
};

enum class Outcome { Switched, AlreadyOnTarget, Superseded, Failed };
struct Attempt {
    Outcome outcome = Outcome::Failed;
    std::string error;
};

class Service final : public DisplaySwitch, public std::enable_shared_from_this<Service> {
public:
    // `load_error`: the settings file could not be used; it becomes the first status line.
    Service(Deps deps, Config config, std::optional<std::string> load_error);
    ~Service() override;

    // Setup outside test mode: the queue, the resume notices, the worker and the wake watcher.
    void start();
    // The parts of start(), for tests: the queue's receiving end is returned for the caller.
    std::shared_ptr<JobQueue> open_queue();
    bool register_resume();
    void start_worker(std::shared_ptr<JobQueue> queue);
    void start_wake_watcher(bool resume_registered);

    // DisplaySwitch
    void handle_switch_event_cycle(const ReceiverView& receiver, const ReadSwitchReport& read) override;
    void shutdown() override;

    // Commands and their parts.
    common::Expected<nlohmann::ordered_json> snapshot();
    common::Expected<nlohmann::ordered_json> cancel_pending_sleep_command();
    common::Expected<nlohmann::ordered_json> save(Config config, std::uint64_t expected_generation);
    common::Expected<nlohmann::ordered_json> refresh_monitors(common::Millis wait);
    common::Expected<std::uint8_t> read_current(std::optional<std::string> monitor_id, common::Millis wait);
    common::Expected<nlohmann::ordered_json> test_switch(std::string monitor_id, std::uint8_t qkv_input,
                                                         std::uint8_t pc_input, std::optional<std::uint64_t> restore_ms);
    common::Status submit_switch_request(SwitchJob job);

    // The worker's one job, and one pass of the wake watcher.
    void run_job(SwitchJob job);
    void wake_pass(bool resume_registered);

    // The counter the resume notice raises.
    void note_resume() { resume_counter_.fetch_add(1); }
    std::uint64_t generation() const { return generation_.load(); }
    bool is_shut_down() const { return shut_down_.load(); }

private:
    struct Tracker {
        std::optional<std::uint64_t> known_receiver;
        std::optional<std::string> board_key;
        std::optional<std::uint32_t> baseline;
        std::optional<std::uint32_t> last_report_time;
        std::optional<common::SteadyTime> last_report_instant;
        std::optional<std::pair<std::uint8_t, common::SteadyTime>> cooldown;
    };
    struct State {
        Tracker tracker;
        Config config;
        std::vector<MonitorEntry> monitors;
        std::string message;
        std::optional<std::string> last_outcome;
        long long last_wall_ms = 0;
        common::SteadyTime last_mono{};
        std::optional<common::SteadyTime> last_wake_request;
        std::uint64_t config_generation = 0;
        std::uint64_t resume_snapshot = 0;
        std::uint64_t wake_epoch = 0;
        bool receiver_connected = false;
        bool firmware_supported = false;
        bool busy = false;
        bool sleep_pending = false;
        std::optional<std::uint64_t> status_connection;  // the receiver the status last saw
    };

    // Callers hold mutex_.
    nlohmann::ordered_json build_status();
    std::string standing_message() const;
    void invalidate_request();
    bool revoke_sleep();
    bool current(std::uint64_t generation) const;

    void emit(const nlohmann::ordered_json& status);
    void finish_request(std::uint64_t generation, const std::string& text);
    void cancel_pending_sleep();
    void refresh_receiver_status(const ReceiverView& receiver);
    void apply_switch_report(const SwitchEvent& event, std::uint64_t connection,
                             const std::optional<std::string>& board_key, std::uint64_t config_generation,
                             std::uint64_t resume_snapshot, std::uint64_t wake_epoch);

    // Worker parts.
    bool sliced_wait(common::Millis total, common::Millis slice, std::uint64_t generation);
    Attempt switch_without_window(const std::string& monitor_id, std::uint8_t target, bool verify,
                                  std::uint64_t generation);
    Attempt switch_within_window(const SwitchRequest& request);
    void run_switch(const SwitchRequest& request);
    void run_test(const TestJob& job);
    void run_read_current(const ReadCurrentJob& job);
    void run_refresh(const RefreshJob& job);
    void sleep_after_switch(const SwitchRequest& request, const std::string& label);
    bool sleep_still_allowed(const SwitchRequest& request);
    common::Status suspend_pc(const SwitchRequest& request);

    Deps deps_;
    mutable std::mutex mutex_;
    State state_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> revision_{0};
    std::atomic<std::uint64_t> resume_counter_{0};
    std::atomic<bool> shut_down_{false};
    std::mutex sender_mutex_;
    std::shared_ptr<JobQueue> sender_;
    std::mutex power_mutex_;
    bool resume_registered_ = false;
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace display_switch
