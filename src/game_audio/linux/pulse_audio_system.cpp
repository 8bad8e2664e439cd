/*
 * Lists PulseAudio sinks as playback devices and opens corked streams on them, recording from a
 * sink's monitor or playing to the sink itself. An enumerator holds one client connection with its
 * own event thread, and the streams it opens share that connection, so they may outlive the
 * enumerator. Calls that reach the server take the connection's lock, start an asynchronous
 * request and sleep until a callback on the event thread signals them. Library errors are turned
 * into audio_code values on the way out. A stream moves no audio until start() uncorks it.
 */
#include "game_audio/linux/pulse_audio_system.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace game_audio {
namespace {

constexpr char kClientName[] = "Tovren Console";
constexpr std::uint32_t kUnknownPosition = 0x80000000u;  // a position the channel mask cannot name
constexpr pa_usec_t kCaptureFragmentUs = 10000;

// Folds PulseAudio's codes into the seam's own and keeps the library's text as the message. A code
// without a case stays kOther.
AudioError error_from(int pa_error) {
    std::uint32_t code = audio_code::kOther;
    switch (pa_error) {
        case PA_ERR_NOENTITY: code = audio_code::kNotFound; break;
        case PA_ERR_KILLED: code = audio_code::kDeviceInvalidated; break;
        case PA_ERR_NOTSUPPORTED: code = audio_code::kFormatUnavailable; break;
        case PA_ERR_BUSY: code = audio_code::kDeviceInUse; break;
        case PA_ERR_TIMEOUT: code = audio_code::kCreateFailed; break;
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED: code = audio_code::kServiceDown; break;
        default: break;
    }
    return {code, pa_strerror(pa_error)};
}

// The speaker bit used in a WAVE channel mask. Mono counts as front centre, and the rear and side
// pairs have bits of their own. A position without a case, such as an AUX channel, gets the top
// bit and so sorts after the named ones.
std::uint32_t position_bit(pa_channel_position_t p) {
    switch (p) {
        case PA_CHANNEL_POSITION_MONO:
        case PA_CHANNEL_POSITION_FRONT_CENTER: return 0x4;
        case PA_CHANNEL_POSITION_FRONT_LEFT: return 0x1;
        case PA_CHANNEL_POSITION_FRONT_RIGHT: return 0x2;
        case PA_CHANNEL_POSITION_LFE: return 0x8;
        case PA_CHANNEL_POSITION_REAR_LEFT: return 0x10;
        case PA_CHANNEL_POSITION_REAR_RIGHT: return 0x20;
        case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return 0x40;
        case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return 0x80;
        case PA_CHANNEL_POSITION_REAR_CENTER: return 0x100;
        case PA_CHANNEL_POSITION_SIDE_LEFT: return 0x200;
        case PA_CHANNEL_POSITION_SIDE_RIGHT: return 0x400;
        case PA_CHANNEL_POSITION_TOP_CENTER: return 0x800;
        case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return 0x1000;
        case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return 0x2000;
        case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return 0x4000;
        case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return 0x8000;
        case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return 0x10000;
        case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return 0x20000;
        default: return kUnknownPosition;
    }
}

// The sink's channels in WAVE order (ascending mask bit), which the downmix counts on.
pa_channel_map wave_order(const pa_channel_map& map) {
    pa_channel_map out = map;
    // A 5.1 map of FL, FR, RL, RR, FC, LFE has the bits 1, 2, 0x10, 0x20, 4, 8 and comes out as
    // FL, FR, FC, LFE, RL, RR. The sort is stable so that channels sharing the unknown bit keep
    // the sink's order.
    std::stable_sort(out.map, out.map + out.channels, [](pa_channel_position_t a, pa_channel_position_t b) {
        return position_bit(a) < position_bit(b);
    });
    return out;
}

// Describes a sink's samples in WAVE terms. Tag 0 marks a sample format without a case here, such
// as the big-endian ones; its bit width still comes from pa_sample_size().
MixFormat mix_format_of(const pa_sample_spec& spec, const pa_channel_map& map) {
    MixFormat f;
    f.channels = spec.channels;
    f.rate = spec.rate;
    f.tag = 0;
    f.bits = static_cast<std::uint16_t>(pa_sample_size(&spec) * 8);
    switch (spec.format) {
        case PA_SAMPLE_S16LE: f.tag = kTagPcm; f.bits = 16; break;
        case PA_SAMPLE_S24LE: f.tag = kTagPcm; f.bits = 24; break;
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S32LE: f.tag = kTagPcm; f.bits = 32; break;
        case PA_SAMPLE_FLOAT32LE: f.tag = kTagFloat; f.bits = 32; break;
        default: break;
    }
    f.block_align = static_cast<std::uint16_t>(f.channels * f.bits / 8);
    // Layouts of more than two channels carry a mask: plain 5.1 gives 0x1 + 0x2 + 0x4 + 0x8 + 0x10
    // + 0x20 = 0x3f. Mono and stereo leave channel_mask at its initial value.
    f.extensible = f.channels > 2;
    if (f.extensible) {
        f.extra_size = 22;
        f.standard_subformat = f.tag != 0;
        for (unsigned i = 0; i < map.channels; ++i) f.channel_mask |= position_bit(map.map[i]);
    }
    return f;
}

struct SinkInfo {
    std::string name, description, monitor;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

// One client connection on its own event thread; every call below holds its lock.
class Connection {
public:
    // Blocks until the context is ready, so a returned connection can be used at once. On an early
    // return the shared_ptr runs the destructor, which copes with a partly built object.
    static AudioResult<std::shared_ptr<Connection>> open() {
        auto c = std::shared_ptr<Connection>(new Connection());
        if (!c->loop_ || !c->context_) return common::Unexpected(AudioError{audio_code::kServiceDown, "no memory"});
        if (pa_threaded_mainloop_start(c->loop_) < 0)
            return common::Unexpected(AudioError{audio_code::kServiceDown, "event thread"});
        c->started_ = true;
        // Declared after c, so it unlocks before c can be destroyed; the destructor's stop call
        // must not run with the lock held.
        Guard g(*c);
        if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return common::Unexpected(error_from(pa_context_errno(c->context_)));
        for (;;) {
            const auto state = pa_context_get_state(c->context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return common::Unexpected(error_from(pa_context_errno(c->context_)));
            pa_threaded_mainloop_wait(c->loop_);
        }
        return c;
    }

    // Disconnects under the lock, then unlocks before stopping: stop joins the event thread, which
    // needs the lock to finish, so holding it would deadlock. The loop is freed last, after the
    // context that uses its API.
    ~Connection() {
        if (started_) pa_threaded_mainloop_lock(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (started_) {
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    // Holds the event loop's lock for a scope. The event thread works on the same library objects,
    // so they may be touched only under it; callbacks run with the lock already held.
    struct Guard {
        explicit Guard(Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
        ~Guard() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }
    bool alive() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
    // A dead connection is reported as such, whatever the context's last error says, so the caller
    // gets kServiceDown.
    AudioError last_error() const {
        if (!alive()) return error_from(PA_ERR_CONNECTIONTERMINATED);
        return error_from(pa_context_errno(context_));
    }

    // Under the lock: waits for an operation, giving up when the connection dies.
    bool wait(pa_operation* op) {
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (!alive()) {
                // Cancelling keeps the callback from running later, when a Query on the caller's
                // stack would be gone.
                pa_operation_cancel(op);
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

    // Wakes threads sleeping in pa_threaded_mainloop_wait(). It takes void* so that callbacks can
    // pass their user data straight in; the 0 means the event thread does not wait for the
    // sleeper's answer.
    static void signal(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    // Under the lock.
    AudioResult<std::vector<SinkInfo>> sinks(const char* name = nullptr) {
        struct Query {
            std::vector<SinkInfo> found;
            pa_threaded_mainloop* loop;
            bool missing = false;
        } q{{}, loop_};
        // Called once per sink with eol 0, then a last time with a null info and a nonzero eol,
        // which is negative on an error such as an unknown name. Only that last call signals.
        auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* query = static_cast<Query*>(data);
            if (eol < 0) query->missing = true;
            if (info) {
                query->found.push_back({info->name ? info->name : "",
                                        info->description ? info->description : (info->name ? info->name : ""),
                                        info->monitor_source_name ? info->monitor_source_name : "", info->sample_spec,
                                        info->channel_map});
            }
            if (eol) signal(query->loop);
        };
        pa_operation* op = name ? pa_context_get_sink_info_by_name(context_, name, cb, &q)
                                : pa_context_get_sink_info_list(context_, cb, &q);
        if (!wait(op)) return common::Unexpected(last_error());
        // A lookup by name therefore never succeeds with an empty list, and one_sink() can take
        // front() without a test.
        if (name && (q.missing || q.found.empty())) return common::Unexpected(error_from(PA_ERR_NOENTITY));
        return q.found;
    }

    AudioResult<std::string> default_sink_name() {
        struct Query {
            std::string name;
            pa_threaded_mainloop* loop;
        } q{{}, loop_};
        auto cb = [](pa_context*, const pa_server_info* info, void* data) {
            auto* query = static_cast<Query*>(data);
            if (info && info->default_sink_name) query->name = info->default_sink_name;
            signal(query->loop);
        };
        if (!wait(pa_context_get_server_info(context_, cb, &q))) return common::Unexpected(last_error());
        if (q.name.empty()) return common::Unexpected(error_from(PA_ERR_NOENTITY));
        return q.name;
    }

    // Under the lock: waits until the stream is ready or has failed.
    AudioStatus wait_ready(pa_stream* s) {
        for (;;) {
            const auto state = pa_stream_get_state(s);
            if (state == PA_STREAM_READY) return std::nullopt;
            // Without these tests a stream that failed, or whose connection died, would be waited
            // for forever.
            if (!PA_STREAM_IS_GOOD(state) || !alive()) return last_error();
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // Tells a lost server from a lost device: with the connection down the result is kServiceDown,
    // with the stream alone not ready it is kDeviceInvalidated.
    AudioStatus stream_check(pa_stream* s) {
        if (pa_stream_get_state(s) == PA_STREAM_READY) return std::nullopt;
        if (!alive()) return error_from(PA_ERR_CONNECTIONTERMINATED);
        return error_from(PA_ERR_KILLED);  // the device went away under the stream
    }

    AudioStatus uncork(pa_stream* s) {
        auto cb = [](pa_stream*, int, void* loop) { signal(loop); };
        if (!wait(pa_stream_cork(s, 0, cb, loop_))) return last_error();
        return std::nullopt;
    }

private:
    // Cannot report failure itself, so a null loop_ or context_ is left for open() to test. The
    // state callback gets the loop rather than this object, as signalling is all it does.
    Connection() : loop_(pa_threaded_mainloop_new()) {
        if (!loop_) return;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
        if (context_) pa_context_set_state_callback(context_, [](pa_context*, void* l) { signal(l); }, loop_);
    }
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
};

DeviceEntry entry_of(const SinkInfo& s) { return DeviceEntry{s.name, s.description, true, std::nullopt}; }

void on_stream_state(pa_stream*, void* loop) { Connection::signal(loop); }

// Packet reading over the library's peek and drop. The order is next_packet_size(), get_buffer(),
// release_buffer(); the packet's data points into the library's memory and is valid only until the
// release.
class PulseCapture final : public CaptureStream {
public:
    PulseCapture(std::shared_ptr<Connection> c, pa_stream* s, std::size_t frame_bytes)
        : c_(std::move(c)), s_(s), frame_bytes_(frame_bytes) {}
    ~PulseCapture() override {
        // The guard ends with this body, before c_ is released. If this was the last owner,
        // ~Connection() can then lock and stop the loop.
        Connection::Guard g(*c_);
        pa_stream_disconnect(s_);
        pa_stream_unref(s_);
    }
    AudioStatus start() override {
        Connection::Guard g(*c_);
        return c_->uncork(s_);
    }
    AudioResult<std::uint32_t> next_packet_size() override {
        Connection::Guard g(*c_);
        if (auto e = c_->stream_check(s_)) return common::Unexpected(*e);
        // A packet already peeked is reported again until it is released, without a second peek.
        if (!peeked_) {
            if (pa_stream_readable_size(s_) == 0) return 0u;
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(s_, &data, &bytes) < 0) return common::Unexpected(c_->last_error());
            // Zero bytes means an empty buffer and needs no drop. Nonzero bytes with null data
            // mean a hole, which has to be dropped like any packet.
            if (bytes == 0) return 0u;
            peeked_ = true;
            packet_.data = static_cast<const std::uint8_t*>(data);
            packet_.frames = static_cast<std::uint32_t>(bytes / frame_bytes_);
            packet_.silent = data == nullptr;  // a hole in the stream
        }
        return packet_.frames;
    }
    // Hands out what next_packet_size() stored, so that call must have returned a nonzero count
    // first.
    AudioResult<CapturePacket> get_buffer() override { return packet_; }
    AudioStatus release_buffer(std::uint32_t) override {
        Connection::Guard g(*c_);
        if (!peeked_) return std::nullopt;
        peeked_ = false;
        if (pa_stream_drop(s_) < 0) return c_->last_error();
        return std::nullopt;
    }

private:
    std::shared_ptr<Connection> c_;
    pa_stream* s_;
    std::size_t frame_bytes_;
    bool peeked_ = false;
    CapturePacket packet_;
};

// Playback through a buffer of its own: get_buffer() lends it and release_buffer() sends it.
// tlength_ is the server's target fill in bytes and stands for the device buffer's size.
class PulseRender final : public RenderStream {
public:
    PulseRender(std::shared_ptr<Connection> c, pa_stream* s, std::size_t frame_bytes, std::uint32_t tlength)
        : c_(std::move(c)), s_(s), frame_bytes_(frame_bytes), tlength_(tlength) {}
    ~PulseRender() override {
        Connection::Guard g(*c_);
        pa_stream_disconnect(s_);
        pa_stream_unref(s_);
    }
    std::uint32_t buffer_frames() const override { return static_cast<std::uint32_t>(tlength_ / frame_bytes_); }
    AudioResult<std::uint32_t> padding() override {
        Connection::Guard g(*c_);
        if (auto e = c_->stream_check(s_)) return common::Unexpected(*e);
        const std::size_t writable = pa_stream_writable_size(s_);
        if (writable == static_cast<std::size_t>(-1)) return common::Unexpected(c_->last_error());
        // The writable size is what the server still wants to reach tlength_. With tlength_ 7680,
        // 1920 writable and 8-byte frames, 5760 bytes or 720 frames are queued. After an underrun
        // it can exceed tlength_, and the test keeps the unsigned subtraction from wrapping.
        const std::size_t queued = writable >= tlength_ ? 0 : tlength_ - writable;
        return static_cast<std::uint32_t>(queued / frame_bytes_);
    }
    AudioResult<std::uint8_t*> get_buffer(std::uint32_t frames) override {
        buffer_.resize(static_cast<std::size_t>(frames) * frame_bytes_);
        return buffer_.data();
    }
    AudioStatus release_buffer(std::uint32_t frames, bool silent) override {
        // The vector may still hold samples from an earlier round, so silence has to be written
        // out.
        if (silent) std::fill(buffer_.begin(), buffer_.end(), std::uint8_t{0});
        Connection::Guard g(*c_);
        if (auto e = c_->stream_check(s_)) return e;
        // Keeps the write within what get_buffer() sized, even if frames is larger. With a null
        // free callback the library copies the bytes, so buffer_ can be reused at once.
        const std::size_t bytes = std::min(buffer_.size(), static_cast<std::size_t>(frames) * frame_bytes_);
        if (pa_stream_write(s_, buffer_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return c_->last_error();
        return std::nullopt;
    }
    AudioStatus start() override {
        Connection::Guard g(*c_);
        return c_->uncork(s_);
    }

private:
    std::shared_ptr<Connection> c_;
    pa_stream* s_;
    std::size_t frame_bytes_;
    std::size_t tlength_;
    std::vector<std::uint8_t> buffer_;
};

// Each query or open locks once and then uses helpers that expect the lock. Nothing is cached, so
// the server is asked anew each time.
class PulseEnumerator final : public DeviceEnumerator {
public:
    explicit PulseEnumerator(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

    AudioResult<std::vector<DeviceEntry>> render_devices() override {
        Connection::Guard g(*c_);
        auto sinks = c_->sinks();
        if (!sinks) return common::Unexpected(sinks.error());
        std::vector<DeviceEntry> out;
        for (const auto& s : sinks.value()) out.push_back(entry_of(s));
        return out;
    }
    AudioResult<DeviceEntry> device(const std::string& id) override {
        Connection::Guard g(*c_);
        auto sink = one_sink(id);
        if (!sink) return common::Unexpected(sink.error());
        return entry_of(sink.value());
    }
    AudioResult<DeviceEntry> default_device() override {
        Connection::Guard g(*c_);
        auto name = c_->default_sink_name();
        if (!name) return common::Unexpected(name.error());
        // Server info holds just the name, so a second query fetches the sink; one removed in
        // between is reported as not found.
        auto sink = one_sink(name.value());
        if (!sink) return common::Unexpected(sink.error());
        return entry_of(sink.value());
    }
    AudioResult<MixFormat> mix_format(const std::string& id) override {
        Connection::Guard g(*c_);
        auto sink = one_sink(id);
        if (!sink) return common::Unexpected(sink.error());
        return mix_format_of(sink.value().spec, wave_order(sink.value().map));
    }

    AudioResult<std::unique_ptr<CaptureStream>> open_loopback(const std::string& id, const MixFormat&,
                                                              std::chrono::milliseconds buffer) override {
        Connection::Guard g(*c_);
        auto sink = one_sink(id);
        if (!sink) return common::Unexpected(sink.error());
        // Asking for the reordered map makes the server deliver the channels in the order
        // mix_format() describes.
        const pa_channel_map map = wave_order(sink.value().map);
        pa_stream* s = pa_stream_new(c_->context(), "game audio capture", &sink.value().spec, &map);
        if (!s) return common::Unexpected(c_->last_error());
        pa_stream_set_state_callback(s, on_stream_state, c_->loop());
        pa_buffer_attr attr;
        // All bits set is the library's value for "server default", which the fields not filled
        // below keep.
        std::memset(&attr, 0xff, sizeof attr);
        // Room for four times the requested buffer: 20 ms at 48000 Hz with 8-byte frames gives 4 *
        // 7680 = 30720 bytes, and the 10 ms fragment is 3840.
        attr.maxlength = static_cast<std::uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(buffer.count()) * 1000 * 4, &sink.value().spec));
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragmentUs, &sink.value().spec));
        // DONT_MOVE ends the stream when its device goes away instead of shifting it to another
        // one, and stream_check() then reports the loss. START_CORKED holds the data back until
        // start().
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_START_CORKED);
        if (pa_stream_connect_record(s, sink.value().monitor.c_str(), &attr, flags) < 0) return fail(s);
        if (auto e = c_->wait_ready(s)) {
            pa_stream_unref(s);
            return common::Unexpected(*e);
        }
        return std::unique_ptr<CaptureStream>(new PulseCapture(c_, s, pa_frame_size(&sink.value().spec)));
    }

    AudioResult<std::unique_ptr<RenderStream>> open_render(const std::string& id, const MixFormat&,
                                                           std::chrono::milliseconds buffer) override {
        Connection::Guard g(*c_);
        auto sink = one_sink(id);
        if (!sink) return common::Unexpected(sink.error());
        const pa_sample_spec spec = sink.value().spec;
        pa_stream* s = pa_stream_new(c_->context(), "haptic render", &spec, &sink.value().map);
        if (!s) return common::Unexpected(c_->last_error());
        pa_stream_set_state_callback(s, on_stream_state, c_->loop());
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(buffer.count()) * 1000, &spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_START_CORKED);
        if (pa_stream_connect_playback(s, sink.value().name.c_str(), &attr, flags, nullptr, nullptr) < 0) return fail(s);
        if (auto e = c_->wait_ready(s)) {
            pa_stream_unref(s);
            return common::Unexpected(*e);
        }
        // The server may grant another length than the one asked for. padding() is computed
        // against this value, so the granted one is preferred.
        const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s);
        const std::uint32_t tlength = granted ? granted->tlength : attr.tlength;
        return std::unique_ptr<RenderStream>(new PulseRender(c_, s, pa_frame_size(&spec), tlength));
    }

private:
    AudioResult<SinkInfo> one_sink(const std::string& id) {
        auto sinks = c_->sinks(id.c_str());
        if (!sinks) return common::Unexpected(sinks.error());
        return sinks.value().front();
    }
    // Reads the error before dropping the stream, since it comes from the context's last error,
    // which later calls may overwrite.
    common::Unexpected<AudioError> fail(pa_stream* s) {
        AudioError e = c_->last_error();
        pa_stream_unref(s);
        return common::Unexpected(e);
    }
    std::shared_ptr<Connection> c_;
};

class PulseAudioSystem final : public AudioSystem {
public:
    common::Expected<std::shared_ptr<void>> init_thread() override { return std::shared_ptr<void>(); }
    // Each enumerator gets a connection of its own, so creating a new one is the way back after
    // the server has gone.
    AudioResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() override {
        auto c = Connection::open();
        if (!c) return common::Unexpected(c.error());
        return std::unique_ptr<DeviceEnumerator>(new PulseEnumerator(std::move(c.value())));
    }
};

}  // namespace

std::shared_ptr<AudioSystem> make_pulse_audio_system() { return std::make_shared<PulseAudioSystem>(); }

}  // namespace game_audio
