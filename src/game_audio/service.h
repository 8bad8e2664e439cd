#pragma once
// What the shell uses of the game-audio haptics: the managed `Audio` state (registered by the
// entry), its parameters and capture status, the capture session the probe runs, and the commands.
// Failures are thrown as std::runtime_error whose what() is the system's text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {
class CommandTable;
class StateRegistry;
}  // namespace common

namespace game_audio {

enum class Mode { Wave, Impact };

// "game-audio-v2.json"; the defaults are those of a fresh `Audio`.
struct Params {
    int version = 2;
    Mode mode = Mode::Impact;
    double sensitivity_db = 3.0;
    double cutoff_hz = 145.0;
    double impact = 0.75;
    double suppression = 0.9;
    double detail = 0.25;
    double ceiling_db = -2.0;
    bool mix_ordinary = false;
};

// Throws with the refusal text (version 2, sensitivityDb -18..18, cutoffHz 60..280, ...).
void validate_params(const Params& params);
nlohmann::json params_json(const Params& params);

struct CaptureStatus {
    bool running = false;
    bool recovering = false;
    std::string message;
    std::uint64_t frames = 0;
    double peak = 0.0;
    std::uint64_t dropped_frames = 0;
    Params params;
};

struct AudioDevice {
    std::string id;
    std::string name;
};

struct WriteCounters {
    std::atomic<std::uint64_t> hid_writes{0};
    std::atomic<std::uint64_t> render_writes{0};
};

// Managed state: the effective haptic parameters and the capture.
class Audio {
public:
    virtual ~Audio() = default;
    virtual Params params() = 0;
    virtual void set_params(const Params& params) = 0;
    virtual void set_status_message(std::string message) = 0;
    virtual CaptureStatus status() = 0;
    // Exit step: sets the stop request and, never waiting on a lock, reports whether the capture
    // counts as stopped (no session, or only this object still refers to it).
    virtual bool request_stop() = 0;
};

// A fresh `Audio` with the default parameters and no capture. Defined by the subsystem's library.
std::shared_ptr<Audio> make_audio();

// The capture pieces the game-audio probe drives.
class Capture {
public:
    virtual ~Capture() = default;
    // Prepares the calling thread for capture; released by the returned object.
    virtual std::shared_ptr<void> init_thread() = 0;
    // `haptic_outputs` true: the receiver's haptic interfaces, else the playback devices.
    virtual std::vector<AudioDevice> enumerate_audio_devices(bool haptic_outputs) = 0;
    // One capture session; returns when `stop` is set, throws with the error text otherwise.
    virtual void run_audio_session(const Params& params, const std::atomic<bool>& stop,
                                   std::mutex& status_lock, CaptureStatus& status, WriteCounters& counters) = 0;
};

std::shared_ptr<Capture> make_capture();

// Sleeps up to `d` in slices of at most 25 ms, returning early once `stop` is set.
void sleep_until_stopped(std::chrono::milliseconds d, const std::atomic<bool>& stop);

// Registers game_audio_endpoints, _outputs, _params, _save, _set. game_audio_status and
// game_audio_defaults are the shell's own bodies over `Audio`.
void register_commands(common::CommandTable& table, common::StateRegistry& state);

}  // namespace game_audio
