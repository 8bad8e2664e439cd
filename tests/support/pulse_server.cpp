/*
 * Runs a real PulseAudio daemon as a child process and talks to it through libpulse. The
 * constructor writes a start script, points this process's environment at the new socket, spawns
 * the daemon and probes it until it answers; the destructor ends it. Each control call opens its
 * own connection and turns a main loop until a callback reports the outcome, so callers see plain
 * blocking functions. Playback and recording name no server and find the daemon through
 * PULSE_SERVER, so the server object has to be built first.
 */
#include "support/pulse_server.h"

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

extern char** environ;

namespace test_support {
namespace {

std::string module_args(const NullSink& s) {
    std::string a = "sink_name=" + s.name + " rate=" + std::to_string(s.rate) + " channels=" + std::to_string(s.channels) +
                    " format=" + s.format;
    if (!s.channel_map.empty()) a += " channel_map=" + s.channel_map;
    // Single quotes inside double ones keep a description with spaces in one property: Game Out
    // becomes sink_properties="device.description='Game Out'". The text must hold no quotes of its
    // own.
    if (!s.description.empty()) a += " sink_properties=\"device.description='" + s.description + "'\"";
    return a;
}

// Runs `start` on a fresh blocking client until it calls done(ok).
bool with_client(const std::function<pa_operation*(pa_context*, std::function<void(bool)>&)>& start) {
    pa_mainloop* ml = pa_mainloop_new();
    pa_context* c = pa_context_new(pa_mainloop_get_api(ml), "tovren test control");
    bool ok = false, finished = false;
    // NOAUTOSPAWN keeps libpulse from starting a daemon of its own when nothing answers yet.
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        // Connecting is asynchronous, so the loop turns until the context is ready or has failed.
        // Waiting for READY alone would never end on a refused connection.
        while (pa_context_get_state(c) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
            pa_mainloop_iterate(ml, 1, nullptr);
        if (pa_context_get_state(c) == PA_CONTEXT_READY) {
            // Callbacks receive a pointer to this object as user data, so it must stay alive while
            // the loop below runs. If the connection dies before a callback fires, ok is still
            // false.
            std::function<void(bool)> done = [&](bool r) {
                ok = r;
                finished = true;
            };
            pa_operation* op = start(c, done);
            while (op && !finished && PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) pa_mainloop_iterate(ml, 1, nullptr);
            if (op) pa_operation_unref(op);
        }
    }
    pa_context_disconnect(c);
    pa_context_unref(c);
    pa_mainloop_free(ml);
    return ok;
}

void success_cb(pa_context*, int success, void* done) { (*static_cast<std::function<void(bool)>*>(done))(success != 0); }

pa_channel_map map_of(const std::string& text, int channels) {
    pa_channel_map map;
    // Text that cannot be parsed is treated like empty text and gets the default layout for the
    // channel count.
    if (text.empty() || !pa_channel_map_parse(&map, text.c_str()))
        pa_channel_map_init_auto(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_DEFAULT);
    return map;
}

}  // namespace

PulseServer::PulseServer(const std::filesystem::path& dir, const std::vector<NullSink>& sinks,
                         const std::string& default_sink)
    : dir_(dir) {
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    const auto socket = dir_ / "native";
    server_ = "unix:" + socket.string();
    {
        // The inner block closes the stream, so the whole script is on disk before the daemon is
        // spawned to read it.
        std::ofstream script(dir_ / "script.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n";
        for (const auto& s : sinks) script << "load-module module-null-sink " << module_args(s) << "\n";
        // Has to follow the sink lines: the daemon runs the script in order, and the named sink
        // must exist by then.
        if (!default_sink.empty()) script << "set-default-sink " << default_sink << "\n";
    }
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
    // The clients' cookie stays in this folder instead of the home folder.
    ::setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
    const std::string runtime = "XDG_RUNTIME_DIR=" + dir_.string(), home = "HOME=" + dir_.string();
    const std::string script = (dir_ / "script.pa").string(), log = (dir_ / "server.log").string();
    // Staying in the foreground makes the daemon our direct child, so pid_ is the process to
    // signal and wait for. -n skips the default script and -F runs ours.
    std::vector<std::string> args{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", script,
                                  "--use-pid-file=no", "--log-target=file:" + log};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change or move before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The daemon gets just these variables instead of the test's environment.
    std::vector<std::string> env_strings{runtime, home, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
        return;
    }
    // The socket appears some time after the spawn, so early probes may fail. 200 tries with 25 ms
    // pauses give about 5 seconds plus the probes' own time; after that ready_ stays false and the
    // child is left for the destructor.
    for (int i = 0; i < 200 && !ready_; ++i) {
        ready_ = with_client([](pa_context* c, std::function<void(bool)>& done) {
            return pa_context_get_server_info(c, [](pa_context*, const pa_server_info* info, void* d) {
                (*static_cast<std::function<void(bool)>*>(d))(info != nullptr);
            }, &done);
        });
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

PulseServer::~PulseServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool PulseServer::load_sink(const NullSink& sink) {
    const std::string args = module_args(sink);
    return with_client([&](pa_context* c, std::function<void(bool)>& done) {
        return pa_context_load_module(c, "module-null-sink", args.c_str(), [](pa_context*, std::uint32_t index, void* d) {
            (*static_cast<std::function<void(bool)>*>(d))(index != PA_INVALID_INDEX);
        }, &done);
    });
}

bool PulseServer::remove_sink(const std::string& name) {
    struct Query {
        std::uint32_t module = PA_INVALID_INDEX;
        std::function<void(bool)>* done = nullptr;
    } q;
    // The result is dropped because only the module index counts. An unknown name brings no info,
    // so the index stays invalid and the function returns false.
    with_client([&](pa_context* c, std::function<void(bool)>& done) {
        q.done = &done;
        return pa_context_get_sink_info_by_name(c, name.c_str(), [](pa_context*, const pa_sink_info* info, int eol, void* d) {
            auto* query = static_cast<Query*>(d);
            if (info) query->module = info->owner_module;
            // A hit calls back twice, first with the info and then with eol set; an error gives a
            // negative eol. Finishing on any non-zero eol covers both.
            if (eol) (*query->done)(true);
        }, &q);
    });
    const std::uint32_t module = q.module;
    if (module == PA_INVALID_INDEX) return false;
    return with_client([&](pa_context* c, std::function<void(bool)>& done) {
        return pa_context_unload_module(c, module, success_cb, &done);
    });
}

bool PulseServer::set_default_sink(const std::string& name) {
    return with_client([&](pa_context* c, std::function<void(bool)>& done) {
        return pa_context_set_default_sink(c, name.c_str(), success_cb, &done);
    });
}

LoopPlayer::LoopPlayer(const std::string& sink, int channels, int rate, std::vector<float> frames) {
    thread_ = std::thread([this, sink, channels, rate, frames = std::move(frames)] {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), static_cast<std::uint8_t>(channels)};
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // Aims for 20 ms queued at the server: 48000 Hz stereo float is 384000 bytes a second, so
        // 7680 bytes.
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        pa_simple* s = pa_simple_new(nullptr, "tovren test player", PA_STREAM_PLAYBACK, sink.c_str(), "signal", &spec,
                                     nullptr, &attr, &error);
        if (!s) return;
        // One write holds 10 ms: 48000 / 100 * 2 channels = 960 floats.
        const std::size_t chunk = static_cast<std::size_t>(rate / 100) * static_cast<std::size_t>(channels);
        // Counts floats, not frames, and carries over between chunks, so the loop has no seam. The
        // signal must be non-empty and hold whole frames, or the channels would shift at the wrap.
        std::size_t at = 0;
        while (!stop_.load()) {
            std::vector<float> part(chunk);
            for (auto& v : part) {
                v = frames[at];
                at = (at + 1) % frames.size();
            }
            // Blocks while the server's queue is full, which paces the loop.
            if (pa_simple_write(s, part.data(), part.size() * sizeof(float), &error) < 0) break;
        }
        pa_simple_free(s);
    });
}

LoopPlayer::~LoopPlayer() {
    // The thread reads stop_ through this, so it must be joined before the members go away. It
    // sees the flag between two chunks.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<float> record_frames(const std::string& source, int channels, int rate, std::size_t frames,
                                 const std::string& channel_map) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), static_cast<std::uint8_t>(channels)};
    const pa_channel_map map = map_of(channel_map, channels);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "tovren test recorder", PA_STREAM_RECORD, source.c_str(), "probe", &spec, &map,
                                 &attr, &error);
    if (!s) return {};
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    // Blocks until the buffer is full: 4800 stereo frames are 9600 floats, or 100 ms at 48000 Hz.
    // A failed read drops what did arrive, so callers get all frames or none.
    if (pa_simple_read(s, out.data(), out.size() * sizeof(float), &error) < 0) out.clear();
    pa_simple_free(s);
    return out;
}

}  // namespace test_support
