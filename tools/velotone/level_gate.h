// The level below which analysis results mean nothing: dither and digital silence give a key, a
// tempo and a +64 dB ReplayGain otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "velotone/velotone.h"

namespace cli {

// Tells libebur128 which speaker each channel feeds (weighting the surrounds by 1.41 and leaving
// out the LFE), from the file's channel map (libsndfile codes) or, when it has none, the default
// layout of its channel count. Mono and stereo keep libebur128's own map.
void setLoudnessChannels(ebur128_state* st, int channels, std::vector<int> sndfileMap);

// -70 LUFS integrated: the absolute gate of EBU R128.
constexpr double kAnalysisGateLufs = -70.0;

// Integrated loudness of what it is fed; quiet() once the whole file went through.
class LevelGate {
  public:
    LevelGate(int channels, uint32_t sampleRate, const std::vector<int>& channelMap = {});
    ~LevelGate();
    LevelGate(const LevelGate&) = delete;
    LevelGate& operator=(const LevelGate&) = delete;
    void add(const float* interleaved, int64_t frames);
    double integratedLufs() const; // -inf for silence
    bool quiet() const { return !(integratedLufs() >= kAnalysisGateLufs); }
    // "too quiet to analyse (below -70 LUFS)" or "digital silence".
    std::string reason() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace cli
