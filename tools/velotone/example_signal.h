// The embedded example: a few seconds of generated music-like stereo audio.
#pragma once

#include <cstdint>

#include "audio_file.h"

namespace cli {

// A chord with harmonics, a kick-like pulse at 120 BPM and a little seeded noise.
Audio exampleSignal(uint32_t sampleRate, double seconds);

} // namespace cli
