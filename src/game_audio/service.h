#pragma once
// What the shell uses of the game-audio haptics: the managed `Audio` state (registered by the
// entry), its parameters and capture status, and the pieces the probe and the commands are built
// from (params.h, session.h, commands.h hold the rest).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace game_audio {

enum class Mode : std::uint8_t { Wave = 0, Impact = 1 };

// "game-audio-v2.json"; the defaults are those of a fresh `Audio`.
struct Params {
    std::uint8_t version = 2;
    Mode mode = Mode::Impact;
    float sensitivity_db = 3.0f;
    float cutoff_hz = 145.0f;
    float impact = 0.75f;
    float suppression = 0.9f;
    float detail = 0.25f;
    float ceiling_db = -2.0f;
    bool mix_ordinary = false;
    bool operator==(const Params&) const = default;
};

struct CaptureStatus {
    bool running = false;
    bool recovering = false;
    std::string message;
    std::uint64_t frames = 0;
    std::array<float, 2> peak{};  // largest haptic output magnitude per channel since the last update
    std::uint64_t dropped_frames = 0;
    Params params;  // the defaults; only the probe report shows it
};

// A value and its lock, shared between the commands and the capture thread.
template <class T>
struct Locked {
    std::mutex m;
    T value{};
};
using SharedStatus = std::shared_ptr<Locked<CaptureStatus>>;
using SharedParams = std::shared_ptr<Locked<Params>>;

// The running conversion, as the worker slot holds it.
struct Conversion {
    std::string endpoint, output;
    std::shared_ptr<std::atomic<bool>> releasing;  // its thread still waits for an older conversion
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> ended;      // its thread has returned
    std::shared_ptr<std::thread> thread;
    std::uint64_t connection = 0;
};

// Managed state: the effective haptic parameters and the capture.
class Audio {
public:
    Audio();
    virtual ~Audio();

    virtual Params params();
    virtual void set_params(const Params& params);
    virtual void set_status_message(std::string message);
    virtual CaptureStatus status();
    // Exit step: sets the exiting flag and the live conversion's stop flag without waiting on a
    // lock, and answers whether the capture has stopped (its thread ended and left the slot).
    virtual bool request_stop();

    const SharedStatus& shared_status() const { return status_; }
    const SharedParams& shared_params() const { return params_; }
    std::mutex& request_lock() { return request_mutex_; }
    std::mutex& slot_lock() { return slot_mutex_; }
    std::optional<Conversion>& slot() { return slot_; }  // under slot_lock()
    std::atomic<bool>& exiting() { return exiting_; }
    // The endpoint and output last passed to game_audio_set (under request_lock()).
    std::string last_endpoint, last_output;

private:
    SharedStatus status_;
    SharedParams params_;
    std::mutex request_mutex_;
    std::mutex slot_mutex_;
    std::optional<Conversion> slot_;
    std::atomic<bool> exiting_{false};
};

// A fresh `Audio` with the default parameters and no capture.
std::shared_ptr<Audio> make_audio();

// Sleeps up to `d` in slices of at most 25 ms; answers true when `stop` ended it early.
bool sleep_until_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds d);

}  // namespace game_audio
