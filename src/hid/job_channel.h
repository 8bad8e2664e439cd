#pragma once
// The one-slot channel between callers and a connection's I/O worker. It closes when the
// last sender is gone, so a worker whose connection was retired always ends.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace hid::detail {

template <class Job>
class JobChannel {
public:
    enum class Offer { Accepted, Full, Closed };

    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<JobChannel> ch) : ch_(std::move(ch)) { if (ch_) ch_->add_sender(); }
        Sender(const Sender& o) : Sender(o.ch_) {}
        Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(ch_, o.ch_);
            return *this;
        }
        ~Sender() { reset(); }
        void reset() {
            if (ch_) ch_->drop_sender();
            ch_.reset();
        }
        explicit operator bool() const { return ch_ != nullptr; }
        // Moves the job in only when accepted.
        Offer try_send(Job& job) const { return ch_ ? ch_->offer(job) : Offer::Closed; }
        // A job waits in the slot (the worker has not taken it yet).
        bool holds_job() const { return ch_ && ch_->holds_job(); }

    private:
        std::shared_ptr<JobChannel> ch_;
    };

    // Blocks until a job arrives; nothing once the channel is closed and empty.
    std::optional<Job> receive() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return slot_ != nullptr || senders_ == 0 || receiver_gone_; });
        if (!slot_) return std::nullopt;
        std::optional<Job> job(std::move(*slot_));
        slot_.reset();
        return job;
    }

    void close_receiver() {
        std::lock_guard lock(m_);
        receiver_gone_ = true;
        slot_.reset();
        cv_.notify_all();
    }

private:
    void add_sender() {
        std::lock_guard lock(m_);
        ++senders_;
    }
    void drop_sender() {
        std::lock_guard lock(m_);
        if (--senders_ == 0) cv_.notify_all();
    }
    bool holds_job() {
        std::lock_guard lock(m_);
        return slot_ != nullptr;
    }
    Offer offer(Job& job) {
        std::lock_guard lock(m_);
        if (receiver_gone_) return Offer::Closed;
        if (slot_) return Offer::Full;
        slot_ = std::make_unique<Job>(std::move(job));
        cv_.notify_all();
        return Offer::Accepted;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::unique_ptr<Job> slot_;  // Job may be incomplete where senders are declared
    int senders_ = 0;
    bool receiver_gone_ = false;
};

}  // namespace hid::detail
