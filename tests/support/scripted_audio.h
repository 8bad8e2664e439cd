/*
 * Plays the audio layer from memory, with no real device or timing. The shared object hands out
 * enumerators, and these hand out capture and render streams; all of them keep a reference to it,
 * so it must outlive them. Queued packets leave through a capture stream, while rendered bytes
 * flow back into one growing log. Its mutex guards the queue, log and device list when the code
 * under test runs on another thread.
 */
#pragma once
// A scripted audio system for the session logic: named devices with their mix formats, a default
// device, capture packets a test queues, and a render buffer that records what was written.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "game_audio/audio_system.h"

namespace test_support {

struct ScriptedAudio final : game_audio::AudioSystem {
    struct Packet {
        std::vector<std::uint8_t> bytes;  // empty: no data (counts as silence)
        // Use at least 1, since a size of 0 is how the capture stream says that nothing is
        // waiting.
        std::uint32_t frames = 0;
        bool silent = false;
    };
    std::mutex m;
    std::vector<game_audio::DeviceEntry> devices;
    std::string default_id;
    std::map<std::string, game_audio::MixFormat> formats;
    std::deque<Packet> packets;
    std::uint32_t render_frames = 480;
    std::vector<std::uint8_t> rendered;  // every byte written to the render buffer
    int loopback_opens = 0, render_opens = 0;

    common::Expected<std::shared_ptr<void>> init_thread() override { return std::shared_ptr<void>(); }
    game_audio::AudioResult<std::unique_ptr<game_audio::DeviceEnumerator>> create_enumerator() override;

    void queue(Packet p) {
        std::lock_guard lock(m);
        packets.push_back(std::move(p));
    }
    std::size_t rendered_bytes() {
        std::lock_guard lock(m);
        return rendered.size();
    }
};

namespace scripted_detail {

using namespace game_audio;

struct Capture final : CaptureStream {
    ScriptedAudio& a;
    std::optional<ScriptedAudio::Packet> current;
    explicit Capture(ScriptedAudio& audio) : a(audio) {}
    AudioStatus start() override { return std::nullopt; }
    AudioResult<std::uint32_t> next_packet_size() override {
        std::lock_guard lock(a.m);
        // Takes a new packet only when none is held, so repeated calls report the same size until
        // release_buffer. With packets of 480 and 240 frames queued, it answers 480 until the
        // first is released, then 240, then 0.
        if (!current && !a.packets.empty()) {
            current = std::move(a.packets.front());
            a.packets.pop_front();
        }
        return current ? current->frames : 0u;
    }
    AudioResult<CapturePacket> get_buffer() override {
        CapturePacket p;
        // Needs a packet already taken by next_packet_size; current is read without a check.
        p.frames = current->frames;
        p.silent = current->silent;
        // Points into the held packet, so the data is valid until release_buffer drops it.
        p.data = current->bytes.empty() ? nullptr : current->bytes.data();
        return p;
    }
    AudioStatus release_buffer(std::uint32_t) override {
        // Drops the whole packet whatever frame count is passed; there is no partial release.
        current.reset();
        return std::nullopt;
    }
};

struct Render final : RenderStream {
    ScriptedAudio& a;
    std::uint16_t align;
    std::vector<std::uint8_t> buf;
    Render(ScriptedAudio& audio, std::uint16_t block) : a(audio), align(block) {}
    std::uint32_t buffer_frames() const override { return a.render_frames; }
    // With nothing ever pending, the whole buffer is free on each pass.
    AudioResult<std::uint32_t> padding() override { return 0u; }  // played at once
    AudioResult<std::uint8_t*> get_buffer(std::uint32_t frames) override {
        // Zeroed on each call, so bytes the caller leaves alone are logged as zeros. 480 frames
        // with a block of 8 bytes make 3840 bytes.
        buf.assign(static_cast<std::size_t>(frames) * align, 0);
        return buf.data();
    }
    AudioStatus release_buffer(std::uint32_t, bool) override {
        std::lock_guard lock(a.m);
        // Logs everything get_buffer handed out; the frame count and the flag passed here are
        // ignored.
        a.rendered.insert(a.rendered.end(), buf.begin(), buf.end());
        return std::nullopt;
    }
    AudioStatus start() override { return std::nullopt; }
};

struct Enumerator final : DeviceEnumerator {
    ScriptedAudio& a;
    explicit Enumerator(ScriptedAudio& audio) : a(audio) {}
    AudioResult<DeviceEntry> find(const std::string& id) {
        std::lock_guard lock(a.m);
        for (const auto& d : a.devices)
            if (d.id == id) return d;
        return common::Unexpected(AudioError{audio_code::kNotFound, "No such entity"});
    }
    AudioResult<std::vector<DeviceEntry>> render_devices() override {
        std::lock_guard lock(a.m);
        return a.devices;
    }
    AudioResult<DeviceEntry> device(const std::string& id) override { return find(id); }
    AudioResult<DeviceEntry> default_device() override {
        std::string id;
        {
            std::lock_guard lock(a.m);
            id = a.default_id;
        }
        // Called after the lock is released, because find takes the same non-recursive mutex. A
        // default id that matches no device gives the not-found error.
        return find(id);
    }
    AudioResult<MixFormat> mix_format(const std::string& id) override {
        std::lock_guard lock(a.m);
        // Throws std::out_of_range for an id without an entry, so a test must add a format for
        // each device it expects to be opened.
        return a.formats.at(id);
    }
    // The id and format are ignored: all capture streams draw from the same queue, and each packet
    // reaches one of them.
    AudioResult<std::unique_ptr<CaptureStream>> open_loopback(const std::string&, const MixFormat&,
                                                              std::chrono::milliseconds) override {
        std::lock_guard lock(a.m);
        ++a.loopback_opens;
        return std::unique_ptr<CaptureStream>(new Capture(a));
    }
    AudioResult<std::unique_ptr<RenderStream>> open_render(const std::string&, const MixFormat& f,
                                                           std::chrono::milliseconds) override {
        std::lock_guard lock(a.m);
        ++a.render_opens;
        return std::unique_ptr<RenderStream>(new Render(a, f.block_align));
    }
};

}  // namespace scripted_detail

// Defined down here because it needs the complete Enumerator type.
inline game_audio::AudioResult<std::unique_ptr<game_audio::DeviceEnumerator>> ScriptedAudio::create_enumerator() {
    return std::unique_ptr<game_audio::DeviceEnumerator>(new scripted_detail::Enumerator(*this));
}

}  // namespace test_support
