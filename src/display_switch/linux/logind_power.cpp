/*
 * Talks to logind over one system bus connection that is opened on demand and reopened after it
 * closes. watch_resume stores a callback and subscribes to the sleep signal; the callback runs
 * when poll processes the waiting messages. can_suspend and suspend are blocking calls on the same
 * connection. One mutex is held through all of this, the callback included, so the callback must
 * not call back into this object.
 */
#include "display_switch/linux/logind_power.h"

#include <cstring>
#include <mutex>
#include <string>

#include <systemd/sd-bus.h>

namespace display_switch {

namespace {

constexpr char kService[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

std::string error_text(int r, const sd_bus_error* e) {
    if (e && e->message && *e->message) return e->message;
    // sd-bus reports failures as negative errno values, so the sign is turned before strerror.
    return std::strerror(r < 0 ? -r : r);
}

class LogindPower final : public PowerApi {
public:
    ~LogindPower() override {
        std::lock_guard lock(mutex_);
        drop_bus();
    }

    bool watch_resume(std::function<void()> on_resume) override {
        std::lock_guard lock(mutex_);
        on_resume_ = std::move(on_resume);
        // Set before bus_ready, which subscribes on a new connection only while this is true.
        watching_ = true;
        if (!bus_ready() || !ensure_match()) return watching_ = false;
        return true;
    }

    void poll() override {
        std::lock_guard lock(mutex_);
        if (!watching_ || !bus_ready()) return;
        // Each call handles at most one step of work, so the loop runs until nothing is left (0)
        // or the connection fails (negative).
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
    }

    void unwatch_resume() override {
        std::lock_guard lock(mutex_);
        watching_ = false;
        on_resume_ = nullptr;
        // sd_bus_slot_unref returns null, so this drops the subscription and clears the pointer in
        // one step.
        match_ = sd_bus_slot_unref(match_);
    }

    common::Expected<std::string> can_suspend() override {
        std::lock_guard lock(mutex_);
        if (!bus_ready()) return common::Unexpected(open_error_);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(bus_, kService, kPath, kManager, "CanSuspend", &error, &reply, "");
        common::Expected<std::string> out = common::Unexpected(std::string());
        if (r < 0) {
            out = common::Unexpected(error_text(r, &error));
        } else {
            // answer will point into reply, so the text is copied into a string before the reply
            // is released below.
            const char* answer = nullptr;
            r = sd_bus_message_read(reply, "s", &answer);
            if (r < 0 || !answer)
                out = common::Unexpected(error_text(r, nullptr));
            else
                out = std::string(answer);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return out;
    }

    common::Status suspend() override {
        std::lock_guard lock(mutex_);
        if (!bus_ready()) return common::Unexpected(open_error_);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // Not interactive: no password prompt may hold the sleep back.
        int r = sd_bus_call_method(bus_, kService, kPath, kManager, "Suspend", &error, nullptr, "b", 0);
        common::Status out;
        if (r < 0) out = common::Unexpected(error_text(r, &error));
        sd_bus_error_free(&error);
        return out;
    }

private:
    static int on_prepare_for_sleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<LogindPower*>(userdata);
        int going_down = 0;
        if (sd_bus_message_read(m, "b", &going_down) < 0) return 0;
        // False: the machine has just come back.
        if (!going_down && self->on_resume_) self->on_resume_();
        return 0;
    }

    // Opens the connection (again, after it closed) and the signal match; callers hold mutex_.
    bool bus_ready() {
        if (bus_ && sd_bus_is_open(bus_) > 0) return true;
        drop_bus();
        int r = sd_bus_open_system(&bus_);
        if (r < 0) {
            bus_ = nullptr;
            open_error_ = std::string("无法连接系统总线：") + std::strerror(-r);
            return false;
        }
        sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
        // The old match went with the old connection, so while watching, a reconnect has to
        // subscribe again or resume notices would stop.
        return !watching_ || ensure_match();
    }

    bool ensure_match() {
        if (match_) return true;
        int r = sd_bus_match_signal(bus_, &match_, nullptr, kPath, kManager, "PrepareForSleep", on_prepare_for_sleep,
                                    this);
        if (r < 0) {
            match_ = nullptr;
            open_error_ = std::string("无法订阅系统睡眠通知：") + std::strerror(-r);
            return false;
        }
        return true;
    }

    void drop_bus() {
        // The slot is released before the bus it was made on; both unref calls return null, which
        // lets bus_ready and ensure_match start afresh.
        match_ = sd_bus_slot_unref(match_);
        if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    }

    std::mutex mutex_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* match_ = nullptr;
    bool watching_ = false;
    std::function<void()> on_resume_;
    std::string open_error_ = "无法连接系统总线";
};

}  // namespace

std::shared_ptr<PowerApi> make_logind_power() { return std::make_shared<LogindPower>(); }

}  // namespace display_switch
