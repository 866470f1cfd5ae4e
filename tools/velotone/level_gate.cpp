/*
 * Wraps libebur128 to decide whether audio is loud enough to analyse. LevelGate creates its meter
 * and assigns speakers on construction, add accumulates frames, and the loudness and reason are
 * meant to be read after the last block. setLoudnessChannels stands apart, so a meter created
 * elsewhere gets the same weighting.
 */
#include "level_gate.h"

#include <cmath>
#include <limits>

#include <sndfile.h>

#include "speaker_layouts.h"
#include "velotone/velotone.h"

namespace cli {

// A map of the wrong size, including an empty one, is replaced by the default layout. Three
// channels without a map become 2.1, so the third is left out as LFE. A count without a default,
// such as 9, keeps the library's own assignment.
void setLoudnessChannels(ebur128_state* st, int channels, std::vector<int> map) {
    if (st == nullptr || channels <= 2)
        return;
    if (int(map.size()) != channels)
        map = sndfileChannelMap(defaultLayout(channels));
    if (int(map.size()) != channels)
        return;
    for (int c = 0; c < channels; ++c) {
        int speaker = EBUR128_CENTER; // weight 1 for the positions the weighting does not list
        switch (map[size_t(c)]) {
        case SF_CHANNEL_MAP_LEFT:
        case SF_CHANNEL_MAP_FRONT_LEFT:
        case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
            speaker = EBUR128_LEFT;
            break;
        case SF_CHANNEL_MAP_RIGHT:
        case SF_CHANNEL_MAP_FRONT_RIGHT:
        case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
            speaker = EBUR128_RIGHT;
            break;
        case SF_CHANNEL_MAP_LFE:
            speaker = EBUR128_UNUSED;
            break;
        case SF_CHANNEL_MAP_REAR_LEFT:
        case SF_CHANNEL_MAP_SIDE_LEFT:
            speaker = EBUR128_LEFT_SURROUND;
            break;
        case SF_CHANNEL_MAP_REAR_RIGHT:
        case SF_CHANNEL_MAP_SIDE_RIGHT:
            speaker = EBUR128_RIGHT_SURROUND;
            break;
        default:
            break;
        }
        ebur128_set_channel(st, unsigned(c), speaker);
    }
}

// Owns the meter and releases it on destruction.
struct LevelGate::State {
    ebur128_state* ebu = nullptr;
    int64_t channels = 0, frames = 0;
    uint32_t rate = 0;
    bool anySignal = false;
    ~State() {
        if (ebu)
            ebur128_destroy(&ebu);
    }
};

LevelGate::LevelGate(int channels, uint32_t sampleRate, const std::vector<int>& channelMap)
    : state_(std::make_unique<State>()) {
    state_->ebu = ebur128_init(unsigned(channels), sampleRate, EBUR128_MODE_I);
    setLoudnessChannels(state_->ebu, channels, channelMap);
    state_->channels = channels;
    state_->rate = sampleRate;
}

// Defined here because unique_ptr needs the complete State to delete it.
LevelGate::~LevelGate() = default;

void LevelGate::add(const float* x, int64_t frames) {
    if (!state_->ebu || frames <= 0)
        return;
    ebur128_add_frames_float(state_->ebu, x, size_t(frames));
    state_->frames += frames;
    // The scan ends at the first non-zero sample and is skipped for later blocks.
    if (!state_->anySignal) {
        const int64_t n = frames * state_->channels;
        for (int64_t i = 0; i < n && !state_->anySignal; ++i)
            state_->anySignal = x[i] != 0.0f;
    }
}

double LevelGate::integratedLufs() const {
    double v = -std::numeric_limits<double>::infinity();
    // Without a measurement (a layout libebur128 refuses) nothing is gated.
    if (!state_->ebu)
        return 0.0;
    // A failed query counts as silence, unlike a missing meter.
    if (ebur128_loudness_global(state_->ebu, &v) != EBUR128_SUCCESS)
        return -std::numeric_limits<double>::infinity();
    return v;
}

// Does not check the loudness itself, so it only makes sense once quiet() is true. Length comes
// first because R128 needs a full 0.4 s block: 19200 frames at 48000 Hz.
std::string LevelGate::reason() const {
    if (double(state_->frames) < 0.4 * state_->rate)
        return "too short to measure its level (under 0.4 s)";
    return state_->anySignal ? "too quiet to analyse (below -70 LUFS integrated)"
                             : "digital silence";
}

} // namespace cli
