#pragma once
// A PulseAudio server of a test's own: started in the foreground in a private runtime folder with
// null sinks, reached through PULSE_SERVER (set for this process), stopped by its process id.
// Beside it a control client (load and unload sinks, the default sink) and blocking players and
// recorders over the simple API.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct NullSink {
    std::string name;
    int channels = 2;
    int rate = 48000;
    std::string format = "float32le";
    std::string description;
    std::string channel_map;  // empty: the server's default for the count
};

class PulseServer {
public:
    PulseServer(const std::filesystem::path& dir, const std::vector<NullSink>& sinks, const std::string& default_sink);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ready() const { return ready_; }
    const std::string& server() const { return server_; }

    // Control, each call a short client connection; false when the server refused.
    bool load_sink(const NullSink& sink);
    bool remove_sink(const std::string& name);  // unloads the module that made it
    bool set_default_sink(const std::string& name);

private:
    std::filesystem::path dir_;
    std::string server_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Plays a signal (interleaved float frames, looped) into a sink until destroyed.
class LoopPlayer {
public:
    LoopPlayer(const std::string& sink, int channels, int rate, std::vector<float> frames);
    ~LoopPlayer();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Records `frames` interleaved float frames from a source (a sink's ".monitor"); `channel_map`
// as in NullSink. Empty when the server refused.
std::vector<float> record_frames(const std::string& source, int channels, int rate, std::size_t frames,
                                 const std::string& channel_map = {});

}  // namespace test_support
