#pragma once
// The audio seam: the playback devices, their mix formats, a loopback capture of a playback
// device and a render stream to the receiver's haptic interface. The session logic speaks only
// this; linux/ has the PulseAudio form, tests/support a scripted one.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "hid/device_api.h"

namespace game_audio {

// Failure codes the session can recover from; any other failure is an interface error with the
// system's text.
namespace audio_code {
inline constexpr std::uint32_t kNotFound = 0x80070490;
inline constexpr std::uint32_t kDeviceInvalidated = 0x88890004;
inline constexpr std::uint32_t kResourcesInvalidated = 0x88890026;
inline constexpr std::uint32_t kFormatUnavailable = 0x88890008;
inline constexpr std::uint32_t kDeviceInUse = 0x8889000A;
inline constexpr std::uint32_t kCreateFailed = 0x8889000F;
inline constexpr std::uint32_t kServiceDown = 0x88890010;
inline constexpr std::uint32_t kOther = 0x80004005;
}  // namespace audio_code

struct AudioError {
    std::uint32_t code = audio_code::kOther;
    std::string text;  // the system's text for it
};
template <class T>
using AudioResult = common::Expected<T, AudioError>;
using AudioStatus = std::optional<AudioError>;  // nothing: done

inline constexpr std::uint16_t kTagPcm = 1;
inline constexpr std::uint16_t kTagFloat = 3;

// A device's shared-mode mix format, as the capture and render see their samples.
struct MixFormat {
    bool extensible = false;
    std::uint16_t extra_size = 0;      // extensible only: 22 when complete
    bool standard_subformat = true;    // extensible only: the PCM/float family of subformats
    std::uint16_t tag = kTagPcm;       // plain tag, or the subformat's low 16 bits
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
    std::uint16_t bits = 16;           // container bits per sample
    std::uint16_t block_align = 4;     // bytes per frame
    std::uint32_t channel_mask = 0;    // extensible only
};

struct DeviceEntry {
    std::string id;
    std::string name;  // friendly name
    bool active = true;
    std::optional<hid::ContainerId> container_id;
};

struct CapturePacket {
    const std::uint8_t* data = nullptr;  // null: the packet counts as silence
    std::uint32_t frames = 0;
    bool silent = false;
    bool discontinuity = false;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual AudioStatus start() = 0;
    virtual AudioResult<std::uint32_t> next_packet_size() = 0;  // frames; 0 when nothing is waiting
    virtual AudioResult<CapturePacket> get_buffer() = 0;
    virtual AudioStatus release_buffer(std::uint32_t frames) = 0;
};

class RenderStream {
public:
    virtual ~RenderStream() = default;
    virtual std::uint32_t buffer_frames() const = 0;        // M, as granted
    virtual AudioResult<std::uint32_t> padding() = 0;       // frames queued and not yet played
    virtual AudioResult<std::uint8_t*> get_buffer(std::uint32_t frames) = 0;
    virtual AudioStatus release_buffer(std::uint32_t frames, bool silent) = 0;
    virtual AudioStatus start() = 0;
};

// One connection to the audio system, as long as a session or a device list needs it.
class DeviceEnumerator {
public:
    virtual ~DeviceEnumerator() = default;
    // The render devices that are active, in the system's order.
    virtual AudioResult<std::vector<DeviceEntry>> render_devices() = 0;
    virtual AudioResult<DeviceEntry> device(const std::string& id) = 0;
    virtual AudioResult<DeviceEntry> default_device() = 0;
    virtual AudioResult<MixFormat> mix_format(const std::string& id) = 0;
    // Shared-mode loopback capture of playback device `id` in `format`, buffer `buffer`.
    virtual AudioResult<std::unique_ptr<CaptureStream>> open_loopback(const std::string& id, const MixFormat& format,
                                                                      std::chrono::milliseconds buffer) = 0;
    virtual AudioResult<std::unique_ptr<RenderStream>> open_render(const std::string& id, const MixFormat& format,
                                                                   std::chrono::milliseconds buffer) = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    // What a thread needs before it talks to the audio system; released with the object. A text
    // when it cannot be had.
    virtual common::Expected<std::shared_ptr<void>> init_thread() = 0;
    virtual AudioResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() = 0;
};

}  // namespace game_audio
