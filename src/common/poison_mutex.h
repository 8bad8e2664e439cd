#pragma once
// A mutex that remembers a failed holder. When a section leaves by an exception while holding
// it, the data it guards may be half changed, so the mutex is poisoned for the rest of the run:
// every later lock or try_lock answers Poisoned instead of handing out the guard. The caller
// turns that into its own refusal text.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace common {

class PoisonMutex {
public:
    enum class Failure { Busy, Poisoned };

    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) poisoned_->store(true);
        }

    private:
        friend class PoisonMutex;
        Guard(std::unique_lock<std::mutex> lock, std::atomic<bool>* poisoned)
            : lock_(std::move(lock)), poisoned_(poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {}
        std::unique_lock<std::mutex> lock_;
        std::atomic<bool>* poisoned_;
        int exceptions_at_entry_;
    };

    // Waits for the mutex; nothing when it is poisoned.
    std::optional<Guard> lock() {
        std::unique_lock lock(mutex_);
        if (poisoned_.load()) return std::nullopt;
        return Guard(std::move(lock), &poisoned_);
    }

    // Never waits: nothing when it is held (Busy) or poisoned.
    std::optional<Guard> try_lock(Failure* why = nullptr) {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || poisoned_.load()) {
            if (why) *why = lock.owns_lock() ? Failure::Poisoned : Failure::Busy;
            return std::nullopt;
        }
        return Guard(std::move(lock), &poisoned_);
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace common
