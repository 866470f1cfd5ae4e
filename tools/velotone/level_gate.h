// The level below which analysis results mean nothing: dither and digital silence give a key, a
// tempo and a +64 dB ReplayGain otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace cli {

// -70 LUFS integrated: the absolute gate of EBU R128.
constexpr double kAnalysisGateLufs = -70.0;

// Integrated loudness of what it is fed; quiet() once the whole file went through.
class LevelGate {
  public:
    LevelGate(int channels, uint32_t sampleRate);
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
