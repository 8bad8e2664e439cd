/*
 * Runs the conversion of a playback device's sound into receiver haptics. A capture thread waits
 * for its predecessor to end, then runs sessions one after another until a stop, a fatal outcome
 * or too many retries. A session checks the receiver, opens the loopback and haptic streams, then
 * loops: captured packets go through the filters and the resampler into a frame queue, and the
 * queue fills channels 3 and 4 of the render buffer. Parameters and status are shared with other
 * threads under their own locks, and the stop flag is polled at each stage. The kind of Outcome a
 * step returns decides whether the retry loop opens everything again or gives up.
 */
#include "game_audio/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "game_audio/overlay.h"
#include "game_audio/params.h"

namespace game_audio {
namespace {

using LockFailure = hid::SharedBackend::LockFailure;

// The bits set match the channel counts they are paired with: six in the first two masks, eight in
// the last. All three contain the low four bits, so samples 0 to 3 are left, right, centre and
// low-frequency, as read_stereo_frame assumes.
constexpr std::uint32_t kMask51Back = 0x3F, kMask51Side = 0x60F, kMask71 = 0x63F;

// The finite test comes first because std::clamp would let a NaN through. An infinity becomes 0
// rather than full scale, so a broken sample turns into silence and not a hard pulse.
float finite_clamped(float v) {
    if (!std::isfinite(v)) return 0.0f;
    return std::clamp(v, -1.0f, 1.0f);
}

// Relies on check_playback_format having passed: float is 32 bits wide, PCM is 16, 24 or 32, so
// the default case means 32-bit PCM. memcpy is used because packed samples need not be aligned.
// The float branch can return out-of-range or non-finite values; the caller clamps them.
float decode_sample(const std::uint8_t* p, const MixFormat& f) {
    if (f.tag == kTagFloat) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    switch (f.bits) {
        case 16: {
            std::int16_t v;
            std::memcpy(&v, p, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case 24: {
            // The three bytes go into the top of the word so that their sign bit lands on bit 31
            // and no separate sign extension is needed. Bytes 00 00 40 give 0x40000000, which is
            // 0.5; bytes 00 00 80 give 0x80000000, which is -1.0.
            const std::uint32_t u = (static_cast<std::uint32_t>(p[0]) << 8) | (static_cast<std::uint32_t>(p[1]) << 16) |
                                    (static_cast<std::uint32_t>(p[2]) << 24);
            return static_cast<float>(static_cast<std::int32_t>(u) * (1.0 / 2147483648.0));
        }
        default: {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<float>(v * (1.0 / 2147483648.0));
        }
    }
}

// Writes the low bytes of v, lowest first. Going through the unsigned type keeps the two's
// complement pattern, so -1 in three bytes is FF FF FF.
template <class T>
void put_le(std::uint8_t* at, T v, int bytes) {
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

Outcome with_code(const char* what, std::uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    return Outcome::recoverable(std::string(what) + "（" + hex + "）");
}

// The backend check a session makes when opening, again before it renders, and on every tick.
enum class ReceiverCheck { Ok, Busy, Poisoned, Gone, WrongMode };
struct ReceiverView {
    ReceiverCheck check = ReceiverCheck::Ok;
    std::optional<hid::ContainerId> container;
};
// Never waits for the backend: a lock held elsewhere gives Busy at once. The lock is released on
// return, so the answer is a snapshot and has to be asked for again later.
ReceiverView look_at_receiver(hid::SharedBackend& backend, std::uint64_t connection, bool check_mode) {
    LockFailure why{};
    auto lock = backend.try_lock(&why);
    if (!lock) return {why == LockFailure::Poisoned ? ReceiverCheck::Poisoned : ReceiverCheck::Busy, {}};
    const auto& id = (*lock)->identity();
    // A live receiver with another connection id also counts as gone, so a session does not carry
    // on with a device that was reconnected under a new id.
    if (!id || !(*lock)->connection_live() || id->id != connection) return {ReceiverCheck::Gone, {}};
    if (check_mode && !check_receiver_mode(id->vendor_id, id->product_id)) return {ReceiverCheck::WrongMode, {}};
    return {ReceiverCheck::Ok, (*lock)->container_id()};
}

template <class T>
std::optional<Outcome> failed(const AudioResult<T>& r) {
    if (r) return std::nullopt;
    return audio_error_text(r.error());
}
// The polarity is the reverse of the overload above: a set AudioStatus holds an error, while a set
// AudioResult holds a value. Going through failed() hides that difference from the callers.
std::optional<Outcome> failed(const AudioStatus& s) {
    if (!s) return std::nullopt;
    return audio_error_text(*s);
}

std::string running_message(const std::string& device, Mode mode, std::uint32_t rate) {
    return "触觉声场：" + device + " · " + mode_label(mode) + " · " + std::to_string(rate) + " Hz";
}

// Output id empty: the receiver's one haptic interface, or the one in the receiver's container.
std::variant<RenderSet, Outcome> select_output_device(DeviceEnumerator& en, const std::string& output,
                                                      const std::optional<hid::ContainerId>& container,
                                                      const std::atomic<bool>& stop) {
    // Fatal here does not reach the user as a failure while the flag stays set, since run_sessions
    // tests stop before it looks at the outcome's kind.
    if (stop.load()) return Outcome::fatal(text::kPolicyChanged);
    DeviceEntry chosen;
    if (output.empty()) {
        auto all = en.render_devices();
        if (auto f = failed(all)) return *f;
        std::vector<DeviceEntry> candidates;
        for (auto& d : all.value())
            if (d.active && is_receiver_device_name(d.name)) candidates.push_back(d);
        if (candidates.empty()) return Outcome::recoverable(text::kNoHapticInterface);
        if (candidates.size() == 1) {
            chosen = candidates.front();
        } else {
            // Several interfaces match by name, so the container id has to single one out. No
            // container, no match or two matches all end in the fatal request to choose, because
            // retrying would not settle the choice.
            std::vector<DeviceEntry> matches;
            if (container)
                for (auto& d : candidates)
                    if (d.container_id == container) matches.push_back(d);
            if (matches.size() != 1) return Outcome::fatal(text::kChooseHapticInterface);
            chosen = matches.front();
        }
    } else {
        auto d = en.device(output);
        if (auto f = failed(d)) return *f;
        // A stored output id is held to the same name test as the automatic choice, so haptic data
        // is not sent to ordinary speakers or headphones.
        if (!is_receiver_device_name(d.value().name)) return Outcome::fatal(text::kOutputNotReceiver);
        chosen = d.value();
    }
    auto format = en.mix_format(chosen.id);
    if (auto f = failed(format)) return *f;
    if (auto bad = check_playback_format(&format.value(), true)) return Outcome::fatal(*bad);
    auto stream = en.open_render(chosen.id, format.value(), kStreamBuffer);
    if (auto f = failed(stream)) return *f;
    RenderSet set{std::move(stream.value()), format.value(), 0};
    // The stream reports its real size, which can differ from the requested kStreamBuffer; all
    // later room calculations use this number.
    set.buffer_frames = set.stream->buffer_frames();
    // The whole buffer is filled with zeros before the start, so playback begins with silence.
    // Room for haptic frames appears as the device consumes it.
    auto silence = set.stream->get_buffer(set.buffer_frames);
    if (auto f = failed(silence)) return *f;
    std::memset(silence.value(), 0, static_cast<std::size_t>(set.buffer_frames) * set.format.block_align);
    if (auto f = failed(set.stream->release_buffer(set.buffer_frames, true))) return *f;
    if (stop.load()) return Outcome::fatal(text::kPolicyChanged);
    if (auto f = failed(set.stream->start())) return *f;
    return set;
}

}  // namespace

// Later code indexes raw bytes on the strength of this check, so run it before decoding or
// encoding with a format. For capture it admits 1, 2, 6 or 8 channels; for haptics exactly 4.
std::optional<std::string> check_playback_format(const MixFormat* f, bool haptic) {
    if (!f) return std::string(text::kNoFormat);
    // Stays 0 for a format that is not extensible, so six or eight channels without a channel mask
    // are refused as an unknown layout.
    std::uint32_t mask = 0;
    if (f->extensible) {
        if (f->extra_size < 22) return std::string(text::kExtensibleIncomplete);
        if (!f->standard_subformat) return std::string(text::kSubformat);
        mask = f->channel_mask;
    }
    if (haptic) {
        if (f->channels != 4) return std::string(text::kHapticChannels);
    } else if (f->channels > 2) {
        const bool known = (f->channels == 6 && (mask == kMask51Back || mask == kMask51Side)) ||
                           (f->channels == 8 && mask == kMask71);
        if (!known) return std::string(text::kChannelLayout);
    }
    const bool rate_ok = f->rate >= 8000 && f->rate <= 192000;
    const bool channels_ok = f->channels >= 1 && f->channels <= 8;
    const bool sample_ok = (f->tag == kTagFloat && f->bits == 32) ||
                           (f->tag == kTagPcm && (f->bits == 16 || f->bits == 24 || f->bits == 32));
    // Block alignment must equal tightly packed samples, because the readers and writers step by
    // bits / 8. Six channels of 24 bits need 18 bytes; the same samples padded to 32 bits would
    // give 24 and are refused.
    if (!rate_ok || !channels_ok || !sample_ok || f->block_align != f->channels * f->bits / 8)
        return std::string(text::kSampleFormat);
    return std::nullopt;
}

// Folds a frame to stereo by weighted sum and divides by the sum of the weights, so the result
// stays within -1 to 1. Mono is copied to both sides.
Frame read_stereo_frame(const std::uint8_t* frame, const MixFormat& f) {
    const int n = f.channels;
    const std::size_t step = f.bits / 8;
    auto sample = [&](int ch) { return finite_clamped(decode_sample(frame + step * static_cast<std::size_t>(ch), f)); };
    if (n == 1) {
        const float v = sample(0);
        return {v, v};
    }
    float left = sample(0), right = sample(1);
    if (n >= 3) {
        const float c = sample(2) * 0.707f;
        left += c;
        right += c;
    }
    if (n >= 4) {
        const float lfe = sample(3) * 0.5f;
        left += lfe;
        right += lfe;
    }
    // Channels from index 4 on alternate: 4 and 6 go left, 5 and 7 go right.
    for (int ch = 4; ch < n; ++ch) ((ch - 4) % 2 == 0 ? left : right) += sample(ch) * 0.5f;
    // Integer division counts the surround channels on the fuller side. For 6 channels (6 - 3) / 2
    // is 1, giving 2.707 = 1 + 0.707 + 0.5 + 0.5; for 8 channels it is 2, giving 3.207.
    const float div = n == 2 ? 1.0f : n == 3 ? 1.707f : 2.207f + 0.5f * static_cast<float>((n - 3) / 2);
    return {left / div, right / div};
}

// Matches fragments anywhere in the name, with case ignored for ASCII letters alone, so the bytes
// of the Chinese fragment compare unchanged. The test works both ways: it admits haptic outputs
// and refuses the receiver as capture input.
bool is_receiver_device_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* fragment : {"dualsense", "wireless controller", "无线控制器", "tovren"})
        if (lower.find(fragment) != std::string::npos) return true;
    return false;
}

bool check_receiver_mode(std::uint16_t vendor_id, std::uint16_t product_id) {
    return vendor_id == 0x054C && (product_id == 0x0CE6 || product_id == 0x0DF2);
}

// Listing a code here makes it retryable in run_sessions; a code that falls to the default ends
// the conversion the first time it occurs.
Outcome audio_error_text(const AudioError& e) {
    switch (e.code) {
        case audio_code::kNotFound: return with_code("播放设备暂不可用", e.code);
        case audio_code::kDeviceInvalidated:
        case audio_code::kResourcesInvalidated: return with_code("音频设备或格式已变化", e.code);
        case audio_code::kFormatUnavailable: return with_code("播放设备混音格式暂不可用", e.code);
        case audio_code::kDeviceInUse: return with_code("播放设备正被独占使用", e.code);
        case audio_code::kCreateFailed: return with_code("暂时无法打开音频设备", e.code);
        case audio_code::kServiceDown: return with_code("Windows 音频服务暂不可用", e.code);
        default: return Outcome::fatal(std::string(text::kInterfaceErrorPrefix) + e.text);
    }
}

void write_sample(std::uint8_t* at, float value, const MixFormat& f) {
    const float v = finite_clamped(value);
    if (f.tag == kTagFloat) {
        std::memcpy(at, &v, 4);
        return;
    }
    switch (f.bits) {
        case 16: {
            // Full scale is asymmetric: 1.0 gives 32768, which does not fit and is clamped to
            // 32767, while -1.0 gives -32768 exactly. The 24-bit case works the same way.
            const long s = std::clamp(std::lround(v * 32768.0f), -32768L, 32767L);
            put_le(at, static_cast<std::int16_t>(s), 2);
            return;
        }
        case 24: {
            const long s = std::clamp(std::lround(v * 8388608.0f), -8388608L, 8388607L);
            put_le(at, static_cast<std::int32_t>(s), 3);
            return;
        }
        default: {
            // Computed in double because a float cannot represent 2147483647; the upper clamp
            // would round up to 2147483648 and overflow the integer conversion.
            const double s = std::clamp(std::round(static_cast<double>(v) * 2147483648.0), -2147483648.0, 2147483647.0);
            put_le(at, static_cast<std::int32_t>(s), 4);
        }
    }
}

// Fills all the free room on every call, even when the queue is empty, so the stream keeps being
// fed. With a 1920-frame buffer and 1500 frames still pending, 420 frames are written.
std::optional<Outcome> write_haptic_frames(RenderSet& r, FrameQueue& queue) {
    auto padding = r.stream->padding();
    if (auto f = failed(padding)) return f;
    // Without this test the unsigned subtraction below would wrap to a huge frame count.
    if (padding.value() > r.buffer_frames) return Outcome::recoverable(text::kRenderPadding);
    if (padding.value() == r.buffer_frames) return std::nullopt;
    const std::uint32_t frames = r.buffer_frames - padding.value();
    auto buffer = r.stream->get_buffer(frames);
    if (auto f = failed(buffer)) return f;
    std::uint8_t* at = buffer.value();
    const std::size_t sample = r.format.bits / 8;
    for (std::uint32_t i = 0; i < frames; ++i, at += r.format.block_align) {
        Frame f{};
        if (!queue.pop(f)) f = {};
        std::memset(at, 0, r.format.block_align);
        write_sample(at + 2 * sample, f[0], r.format);
        write_sample(at + 3 * sample, f[1], r.format);
    }
    if (auto f = failed(r.stream->release_buffer(frames, false))) return f;
    return std::nullopt;
}

// The streams, filters, queue and overlay are locals, so any return lets go of them and the next
// attempt starts from nothing. The frame and drop counters restart at zero as well.
Outcome run_audio_session(SessionInputs& in) {
    const std::atomic<bool>& stop = *in.stop;
    Params params;
    {
        std::lock_guard lock(in.params->m);
        params = in.params->value;
    }
    if (auto bad = validate_params(params)) return Outcome::fatal(*bad);
    if (stop.load()) return Outcome::stopped();

    std::optional<hid::ContainerId> container;
    if (in.backend) {
        // The one place where the receiver's mode is checked; later looks pass false and test just
        // the lock and the connection. The container id found here later helps to pick the output.
        const auto view = look_at_receiver(*in.backend, in.connection, true);
        switch (view.check) {
            case ReceiverCheck::Busy: return Outcome::recoverable(text::kBackendBusy);
            case ReceiverCheck::Poisoned: return Outcome::fatal(kReceiverStateUnavailable);
            case ReceiverCheck::Gone: return Outcome::fatal(text::kReceiverGone);
            case ReceiverCheck::WrongMode: return Outcome::fatal(text::kNeedsDs5);
            case ReceiverCheck::Ok: container = view.container;
        }
    }

    auto enumerator = in.audio->create_enumerator();
    if (auto f = failed(enumerator)) return *f;
    DeviceEnumerator& en = *enumerator.value();
    const bool follows_default = in.endpoint.empty();
    auto device = follows_default ? en.default_device() : en.device(in.endpoint);
    if (auto f = failed(device)) return *f;
    if (!device.value().active) return Outcome::recoverable(text::kDeviceInactive);
    // Loopback records what a device plays, so capturing the receiver would feed the session its
    // own haptic output.
    if (is_receiver_device_name(device.value().name)) return Outcome::fatal(text::kReceiverAsInput);
    const std::string device_id = device.value().id;
    if (stop.load()) return Outcome::stopped();
    auto format = en.mix_format(device_id);
    if (auto f = failed(format)) return *f;
    if (auto bad = check_playback_format(&format.value(), false)) return Outcome::fatal(*bad);
    const MixFormat fmt = format.value();
    auto capture = en.open_loopback(device_id, fmt, kStreamBuffer);
    if (auto f = failed(capture)) return *f;

    std::optional<RenderSet> render;
    if (in.backend) {
        // Looked at again because opening the capture device takes time in which the receiver can
        // vanish. Busy still costs a retry here, unlike on the ticks of the running loop.
        switch (look_at_receiver(*in.backend, in.connection, false).check) {
            case ReceiverCheck::Busy: return Outcome::recoverable(text::kBackendBusy);
            case ReceiverCheck::Poisoned: return Outcome::fatal(kReceiverStateUnavailable);
            case ReceiverCheck::Gone:
            case ReceiverCheck::WrongMode: return Outcome::fatal(text::kReceiverChanged);
            case ReceiverCheck::Ok: break;
        }
        if (stop.load()) return Outcome::stopped();
        auto selected = select_output_device(en, in.output, container, stop);
        if (auto* o = std::get_if<Outcome>(&selected)) return std::move(*o);
        render = std::move(std::get<RenderSet>(selected));
    }
    if (stop.load()) return Outcome::stopped();
    // Capture starts after the render side is running, so packets do not pile up while the output
    // is being chosen and opened.
    if (auto f = failed(capture.value()->start())) return *f;

    // Running.
    const std::uint32_t capture_rate = fmt.rate;
    const std::uint32_t render_rate = render ? render->format.rate : capture_rate;
    // Captured frames per rendered frame: 44100 Hz into 48000 Hz gives 0.91875. Without a render
    // side the rates are equal and the ratio is 1.
    const double ratio = static_cast<double>(capture_rate) / static_cast<double>(render_rate);
    // Bounds the delay to 60 ms of output: 2880 frames at 48000 Hz. The queue is built larger,
    // 6784 frames in that case, because a resample step adds its frames before the excess is
    // trimmed.
    const std::size_t max_queue = static_cast<std::size_t>(render_rate) * kMaxQueueMs / 1000;
    HapticFilters filters = build_haptic_filters(capture_rate, params);
    Resampler resampler(ratio);
    FrameQueue queue(max_queue * 2 + 1024);
    common::Clock& clock = *in.clock;
    const common::SteadyTime started = clock.now();
    long long wall = in.wall_ms();
    std::string message = running_message(device.value().name, params.mode, capture_rate);
    common::SteadyTime last_tick = started, last_data = started;
    bool any_data = false, idle_reset_done = false;
    std::uint64_t frame_total = 0, dropped_total = 0;
    std::array<float, 2> tick_peak{};
    std::unique_ptr<Overlay> overlay;  // stopped before the session returns, switching it off

    while (!stop.load()) {
        const long long wall_now = in.wall_ms();
        // Turns normally follow each other within milliseconds, so a wall-clock leap of 3 seconds
        // is taken as a resume from sleep and the devices are opened again. Setting the system
        // clock forward that far has the same effect; setting it back does not.
        if (wall_now - wall >= kWallJumpMs) return Outcome::recoverable(text::kResumed);
        wall = wall_now;

        const common::SteadyTime now = clock.now();
        const bool tick = now - last_tick >= kTick;
        if (tick) {
            last_tick = now;
            if (follows_default) {
                auto current = en.default_device();
                if (auto f = failed(current)) return *f;
                // Recoverable on purpose: the next session asks for the default device again and
                // so moves to the new one.
                if (current.value().id != device_id) return Outcome::recoverable(text::kDefaultChanged);
            }
            if (in.backend) {
                switch (look_at_receiver(*in.backend, in.connection, false).check) {
                    case ReceiverCheck::Poisoned: return Outcome::fatal(kReceiverStateUnavailable);
                    case ReceiverCheck::Gone:
                    case ReceiverCheck::WrongMode: return Outcome::fatal(text::kReceiverGone);
                    // A running session tolerates Busy, since another operation holding the
                    // backend for a moment says nothing about the receiver. The next tick looks
                    // again.
                    case ReceiverCheck::Busy:
                    case ReceiverCheck::Ok: break;
                }
            }
        }

        Params live;
        {
            std::lock_guard lock(in.params->m);
            live = in.params->value;
        }
        // A mode change rebuilds the filters and discards queued frames made by the old mode.
        // Other changes update the existing filters and leave the queue and resampler running, so
        // moving a setting does not interrupt the output.
        if (!(live == params)) {
            if (live.mode != params.mode) {
                filters = build_haptic_filters(capture_rate, live);
                queue.clear();
                resampler.reset(ratio);
                message = running_message(device.value().name, live.mode, capture_rate);
            } else {
                reset_haptic_filters(filters, live);
            }
            params = live;
        }
        if (in.backend) {
            // The overlay is created the first time mixing is wanted. From then on it is kept and
            // told the current setting on each turn, including when mixing is switched off.
            if (!overlay && params.mix_ordinary) {
                auto started_overlay = Overlay::start(in.backend, in.connection);
                if (!started_overlay) return Outcome::fatal(started_overlay.error());
                overlay = std::move(started_overlay.value());
            }
            if (overlay)
                if (auto failure = overlay->update(params.mix_ordinary)) return Outcome::fatal(*failure);
        }

        // The limit keeps a long backlog from delaying the stop check, parameter changes and the
        // render refill; the rest is taken on the next turn.
        for (int packets = 0; packets < kPacketsPerTurn; ++packets) {
            auto size = capture.value()->next_packet_size();
            if (auto f = failed(size)) return *f;
            if (size.value() == 0) break;
            auto packet = capture.value()->get_buffer();
            if (auto f = failed(packet)) return *f;
            const CapturePacket& p = packet.value();
            // After a gap the filter history and queued frames belong to sound that does not join
            // up with this packet, so all three stages restart together.
            if (p.discontinuity) {
                filters = build_haptic_filters(capture_rate, params);
                resampler.reset(ratio);
                queue.clear();
            }
            // A silent packet still runs through the filters as zero frames, so their state moves
            // on by the right amount of time.
            const bool silent = p.silent || !p.data;
            for (std::uint32_t i = 0; i < p.frames; ++i) {
                const Frame x = silent ? Frame{} : read_stereo_frame(p.data + static_cast<std::size_t>(i) * fmt.block_align, fmt);
                const Frame y = process_haptic_frame(filters, x);
                // The peak is taken before the queue, so it covers frames dropped later and also
                // works without a render side.
                tick_peak[0] = std::max(tick_peak[0], std::fabs(y[0]));
                tick_peak[1] = std::max(tick_peak[1], std::fabs(y[1]));
                if (render) {
                    resample_step(resampler, y, queue);
                    // Dropping the oldest frames favours low delay over completeness: 2883 queued
                    // against a limit of 2880 loses 3. These are frames at the render rate, while
                    // frame_total counts captured ones.
                    if (queue.size() > max_queue) dropped_total += queue.drop_oldest(queue.size() - max_queue);
                }
            }
            // The packet's data is read up to this point, so the release must stay after the loop.
            if (auto f = failed(capture.value()->release_buffer(p.frames))) return *f;
            frame_total += p.frames;
            last_data = clock.now();
            any_data = true;
            idle_reset_done = false;
        }

        // Loopback may deliver no packets while nothing plays. After 100 ms the old state is
        // cleared, so later sound starts fresh; the flag makes this happen once per pause, and the
        // next packet arms it again.
        if (!idle_reset_done && clock.now() - last_data > kIdleReset) {
            queue.clear();
            filters = build_haptic_filters(capture_rate, params);
            resampler.reset(ratio);
            idle_reset_done = true;
        }

        if (render)
            if (auto f = write_haptic_frames(*render, queue)) return *f;

        if (tick) {
            // A session that lasts 2 seconds clears the retry count, so the limit applies to
            // failures in quick succession and not to the whole life of the conversion.
            if (clock.now() - started >= kSteadyRun && in.retries) in.retries->store(0);
            std::lock_guard lock(in.status->m);
            CaptureStatus& s = in.status->value;
            const bool waiting = !any_data || clock.now() - last_data >= kWaitingAfter;
            s.message = waiting ? message + text::kWaitingSuffix : message;
            s.recovering = false;
            s.frames = frame_total;
            s.peak = tick_peak;
            s.dropped_frames = dropped_total;
            // Cleared after publishing, so each status update shows the peak of its own interval
            // of about 250 ms.
            tick_peak = {};
        }
        clock.sleep_for(kTurnSleep);
    }
    return Outcome::stopped();
}

std::optional<std::string> run_sessions(SessionInputs& in) {
    const std::atomic<bool>& stop = *in.stop;
    std::atomic<int> local_retries{0};
    std::atomic<int>* const given_retries = in.retries;
    // The session needs a counter to reset, so a local one is lent when the caller gave none. The
    // original pointer is put back before returning, or the inputs would keep a dangling address.
    if (!in.retries) in.retries = &local_retries;
    // Decaying filters can produce denormal floats, which are slow on many processors. The
    // previous mode is restored after the loop.
    const auto previous_float_mode = set_flush_to_zero(true);
    std::optional<std::string> failure;
    while (!stop.load()) {
        Outcome outcome = run_audio_session(in);
        // Stop is tested before the outcome, so an error caused or overtaken by a shutdown is not
        // reported as a failure.
        if (stop.load() || outcome.kind == Outcome::Kind::Stopped) break;
        if (outcome.kind == Outcome::Kind::Fatal) {
            failure = outcome.message;
            break;
        }
        // Attempts 1 to 6 use waits 0 to 5 of kRetryWaits, 6.2 seconds in total; the seventh gives
        // up before the array is indexed, which keeps the index in range.
        const int attempt = in.retries->fetch_add(1) + 1;
        if (attempt > kMaxRetries) {
            failure = outcome.message + text::kGiveUpSuffix;
            break;
        }
        {
            std::lock_guard lock(in.status->m);
            // Tested again under the lock, so a status line written after the stop flag was set is
            // not replaced by a recovery message.
            if (stop.load()) break;
            CaptureStatus& s = in.status->value;
            s.recovering = true;
            s.peak = {};
            s.message = "正在恢复音频转换（" + std::to_string(attempt) + "/" + std::to_string(kMaxRetries) + "）：" +
                        outcome.message;
        }
        sleep_until_stopped(stop, kRetryWaits[static_cast<std::size_t>(attempt - 1)]);
    }
    restore_float_mode(previous_float_mode);
    in.retries = given_retries;
    return failure;
}

void audio_haptics_capture_thread(CaptureThreadInputs in) {
    // Declared first and so destroyed last among the locals: ended turns true on every return
    // path, after the status has been written and its lock released.
    struct EndMark {
        std::shared_ptr<std::atomic<bool>> ended;
        ~EndMark() {
            if (ended) ended->store(true);
        }
    } end_mark{in.ended};
    // Waiting here keeps two conversions from holding the audio devices at once. The releasing
    // flag falls when the wait is over, even if this conversion was itself stopped in the
    // meantime.
    if (in.previous && in.previous->joinable()) in.previous->join();
    in.previous.reset();
    if (in.releasing) in.releasing->store(false);
    if (in.stop->load()) return;
    auto thread_init = in.session.audio->init_thread();
    std::optional<std::string> failure;
    std::atomic<int> retries{0};
    // Both are borrowed pointers: in.stop keeps the flag alive, and the retry counter lives on
    // this stack until the sessions have returned.
    in.session.stop = in.stop.get();
    in.session.retries = &retries;
    if (!thread_init) {
        failure = thread_init.error();
    } else {
        failure = run_sessions(in.session);
    }
    thread_init = common::Expected<std::shared_ptr<void>>(nullptr);  // released before the final status
    std::lock_guard lock(in.session.status->m);
    CaptureStatus& s = in.session.status->value;
    // After a requested stop the running flag and the peak are left as they are, and the message
    // changes just when running is already false. A status that says running is therefore not
    // overwritten by a thread on its way out.
    if (in.stop->load()) {
        if (!s.running) s.message = text::kSwitchedOff;
        return;
    }
    s.running = s.recovering = false;
    s.peak = {};
    s.message = failure ? std::string(text::kStoppedPrefix) + *failure : std::string(text::kEndedNormally);
}

}  // namespace game_audio
