#pragma once
// The audio seam over the PulseAudio client API (PipeWire serves the same API): sinks are the
// playback devices, a sink's monitor is its loopback capture, and the receiver's haptic interface
// is the sink whose name says so.
#include <memory>

#include "game_audio/audio_system.h"

namespace game_audio {

std::shared_ptr<AudioSystem> make_pulse_audio_system();

}  // namespace game_audio
