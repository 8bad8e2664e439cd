/*
 * Keeps the state that commands, status readers and the conversion thread share: status and
 * parameters behind a lock each, and a slot holding the current conversion. Stopping is
 * cooperative: the stop flag is raised first and the thread joined afterwards, by waiting in the
 * destructor or only once it has ended in request_stop.
 */
#include "game_audio/service.h"

#include <algorithm>
#include <thread>

namespace game_audio {

Audio::Audio() : status_(std::make_shared<Locked<CaptureStatus>>()), params_(std::make_shared<Locked<Params>>()) {}

Audio::~Audio() {
    // A conversion still running at destruction (tests, an aborted start) is stopped and awaited.
    std::optional<Conversion> live;
    {
        std::lock_guard lock(slot_mutex_);
        // Emptying the slot under the lock lets the join below run without holding slot_mutex_.
        live.swap(slot_);
    }
    if (live && live->stop) live->stop->store(true);
    if (live && live->thread && live->thread->joinable()) live->thread->join();
}

Params Audio::params() {
    std::lock_guard lock(params_->m);
    return params_->value;
}

void Audio::set_params(const Params& p) {
    std::lock_guard lock(params_->m);
    params_->value = p;
}

void Audio::set_status_message(std::string message) {
    std::lock_guard lock(status_->m);
    status_->value.message = std::move(message);
}

CaptureStatus Audio::status() {
    std::lock_guard lock(status_->m);
    return status_->value;
}

bool Audio::request_stop() {
    // Set before the lock attempt, so new conversions are refused even when this call returns
    // false and has to be repeated.
    exiting_.store(true);
    std::unique_lock lock(slot_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (!slot_) return true;
    if (slot_->stop) slot_->stop->store(true);
    if (slot_->ended && !slot_->ended->load()) return false;
    auto thread = std::move(slot_->thread);
    slot_.reset();
    lock.unlock();
    if (thread && thread->joinable()) thread->join();  // it has returned already
    return true;
}

std::shared_ptr<Audio> make_audio() { return std::make_shared<Audio>(); }

bool sleep_until_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
    // A stop is noticed within about one slice; a 60 ms wait sleeps roughly 25, 25 and 10 ms.
    constexpr std::chrono::milliseconds kSlice{25};
    const auto end = std::chrono::steady_clock::now() + d;
    while (!stop.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
    }
    return true;
}

}  // namespace game_audio
