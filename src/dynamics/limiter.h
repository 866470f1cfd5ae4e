// Look-ahead peak limiter: 480 frames of delay, one gain per frame shared by all channels.
#pragma once

#include <cstdint>

#include "velotone/velotone.h"

namespace velotone {

class Limiter {
  public:
    static constexpr int kDelay = VT_LIMITER_DELAY_FRAMES; // look-ahead and delay, frames
    static constexpr int kEnvLength = 120;                 // envelope ring
    static constexpr int kMaxChannels = 8;
    static constexpr int kHoldBlock = 32; // hold ring maxima are kept per block of 32

    // Throws std::invalid_argument for channels outside 1..8 or a rate of 0.
    Limiter(uint32_t sampleRate, int32_t channels);
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    void setParam(int32_t index, float value);
    float param(int32_t index) const; // VT_LIMITER_* slots; 0 for other indexes
    // frames interleaved frames; output may be the same buffer as input (no other overlap).
    void process(const float* input, float* output, uint32_t frames);
    void reset();
    static int32_t delay() { return kDelay; }

    int32_t channels() const { return channels_; }
    double envelope() const { return envelope_; }
    double smoothed() const { return smoothed_; }
    // True when every stored value (rings, delay lines, E, S) is finite.
    bool stateIsFinite() const;

  private:
    // The field behind slot index (float* or const float*); nullptr outside the slots.
    template <class Self> static auto slotOf(Self& self, int32_t index);

    double readFrame(const float* x, double* xs) const;
    double holdMax() const;
    void pushHold(double req);
    float writeFrame(const double* xs, float g, float outGain, float* y);

    // The parameter slots (VT_LIMITER_*).
    float releaseMs_ = 25.0f;
    float ceilingDb_ = 0.0f;
    float thresholdDb_ = 0.0f;
    float gainReductionDb_ = 0.0f;
    float outputPeakDb_ = -45.0f;

    int32_t envIndex_ = 0;
    int32_t delayPos_[kMaxChannels] = {};
    int32_t holdIndex_ = 0;
    alignas(64) double holdRing_[kDelay] = {};
    alignas(64) double envRing_[kEnvLength] = {};
    alignas(64) double delay_[kMaxChannels][kDelay] = {};
    double envelope_ = 0.0; // E
    double smoothed_ = 0.0; // S
    float sampleRate_;
    int32_t channels_;
    double attackCoef_; // aA

    // Caches that give exactly the values of a fresh scan: the running sums of envRing in index
    // order (valid below envDirty_) and the maximum of each block of the hold ring.
    alignas(64) double envPrefix_[kEnvLength] = {};
    int32_t envDirty_ = 0;
    double holdBlockMax_[kDelay / kHoldBlock] = {};
};

} // namespace velotone
