// Feed-forward soft-knee compressor with an optional 5 ms look-ahead.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/aligned_buffer.h"
#include "velotone/velotone.h"

namespace velotone {

class LaCompressor {
  public:
    // Throws std::invalid_argument for a rate, channel count or maxBlock below 1, or a maxBlock
    // whose rings would not fit 32-bit positions; std::bad_alloc when memory runs out.
    LaCompressor(int32_t sampleRate, int32_t channels, int32_t maxBlock);
    LaCompressor(const LaCompressor&) = delete;
    LaCompressor& operator=(const LaCompressor&) = delete;

    void setParam(int32_t index, float value); // VT_LACOMPRESSOR_* slots; others ignored
    // Interleaved frames; output may be input. With look-ahead on, input is overwritten with the
    // delayed audio. Calls longer than maxBlock run as consecutive pieces of maxBlock frames.
    void process(float* input, float* output, int32_t frames);
    void reset(); // envelope and audio ring only
    int32_t delay() const;
    double staticLevel(float levelDb) const; // the static curve's output level, dB

    float inputPeakDb() const { return inputPeakDb_.load(); }
    float minGainDb() const { return minGainDb_.load(); }
    float envDb() const { return envDb_; }
    int32_t audioDelay() const { return audioDelay_; } // D
    int32_t gainDelay() const { return gainDelay_; }   // L
    int32_t maxBlock() const { return maxBlock_; }
    int32_t channels() const { return channels_; }

  private:
    void processBlock(float* input, float* output, int32_t frames);
    float curve(float x) const;

    // Audio delay line: D + maxBlock interleaved frames.
    AlignedBuffer<float> audioRing_;
    int32_t audioDelay_;
    int32_t audioSize_;
    int32_t audioWrite_ = 0;

    double sampleRate_;
    float kneeDb_ = 0.0f;
    float halfKneeDb_ = 0.0f;
    float thresholdDb_ = -10.0f;
    float attackSec_ = 0.03f;
    float releaseSec_ = 0.15f;
    float slope_ = -0.8f;
    float makeupGainDb_ = 0.0f;
    std::atomic<float> inputPeakDb_;
    std::atomic<float> minGainDb_{0.0f};
    float envDb_ = 0.0f;
    float attackCoef_;
    float releaseCoef_;

    // Gain delay line: L + maxBlock values in dB.
    AlignedBuffer<float> gainRing_;
    int32_t gainDelay_;
    int32_t gainSize_;
    int32_t gainWrite_ = 0;
    int32_t lastBlock_ = 0;

    int32_t maxBlock_;
    AlignedBuffer<float> levels_;
    AlignedBuffer<float> gains_;
    int32_t channels_;
    int32_t sampleRateInt_;
    bool lookAhead_ = false;
};

} // namespace velotone
