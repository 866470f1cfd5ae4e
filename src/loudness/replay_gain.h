// ReplayGain 1.0 loudness meter: equal-loudness filtering, 50 ms RMS windows, a histogram of
// window levels in 0.01 dB steps and the 95th percentile against the 64.82 dB reference.
#pragma once

#include <cstdint>

#include "frame/aligned_buffer.h"
#include "frame/polymorphic.h"
#include "velotone/velotone.h"

namespace velotone {

class ReplayGain final : public PolymorphicObject {
  public:
    static constexpr uint32_t kMaxFrames = 131072; // frames analysed per piece (one channel buffer)
    static constexpr int kOrder = 10;              // filter history carried across calls
    static constexpr int kBins = 12000;            // 0.01 dB steps
    static constexpr int kRateCount = 9;
    static constexpr float kNoResult = VT_LOUDNESS_NO_RESULT;

    // Row of the coefficient tables for a sample rate, or -1 when the rate is not supported.
    static int rateIndexOf(int32_t sampleRate) noexcept;

    // Histogram bin of a window: 1000 log10(meanSquare + 1e-37), truncated, clamped to the bins.
    static int windowBin(double meanSquare) noexcept;
    // 64.82 dB minus the level (in 0.01 dB bins) that the loudest 5 % of the windows reach;
    // kNoResult for an empty histogram of kBins counts.
    static float titleGain(const uint32_t* histogram) noexcept;

    // Channels other than 1 or 2 or an unsupported rate give a meter that does not analyse.
    ReplayGain(int32_t channels, int32_t sampleRate);

    bool analyses() const noexcept { return rateIndex_ >= 0; }
    int32_t windowLength() const noexcept { return windowLength_; }

    // count = samples of all channels, interleaved; false when the meter does not analyse.
    bool write(const float* samples, uint32_t count) noexcept;
    // Title gain in dB (kNoResult without a complete window); starts a new title.
    float value() noexcept;

  private:
    // Input buffer: history at frames [kHead - kOrder, kHead), the block from frame kHead
    // (64-byte aligned).
    static constexpr int kHead = 16;

    // The signal at each filter stage, interleaved like the input (stereo as L,R pairs, which
    // the two lanes of one register filter together), history first.
    struct Stages {
        AlignedBuffer<float, 64> input;
        AlignedBuffer<float, 64> step;   // after the Yule-Walker filter
        AlignedBuffer<float, 64> output; // after the high-pass
    };

    bool analyse(uint32_t frames) noexcept;
    void clear() noexcept;

    int32_t channels_ = 0;
    int rateIndex_ = -1;
    int32_t windowLength_ = 0;
    int32_t windowCount_ = 0;
    double windowSum_[2] = {0.0, 0.0};
    Stages stages_;
    AlignedBuffer<uint32_t, 64> histogram_;
};

} // namespace velotone
