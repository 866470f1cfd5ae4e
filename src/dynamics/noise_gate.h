// Noise gate (or ducker): 400-sample RMS per channel, one linear gain shared by all channels.
#pragma once

#include <cstdint>

#include "velotone/velotone.h"

namespace velotone {

class NoiseGate {
  public:
    static constexpr int kWindow = 400;
    static constexpr int kMaxChannels = 8;

    // Throws std::invalid_argument for channels outside 1..8 or a rate of 0.
    NoiseGate(uint32_t sampleRate, int32_t channels);
    NoiseGate(const NoiseGate&) = delete;
    NoiseGate& operator=(const NoiseGate&) = delete;

    // VT_NGATE_* slots: six settings, then the output peak and gain-reduction meters.
    void setParam(int32_t index, float value);
    float param(int32_t index) const; // 0 for other indexes
    // Interleaved frames; output may be the same buffer as input.
    void process(const float* input, float* output, uint32_t frames);
    void reset(); // gate closed; parameters and meters stay

    float gain() const { return gain_; }
    int32_t channels() const { return channels_; }

  private:
    // The field behind slot index (float* or const float*); nullptr outside the slots.
    template <class Self> static auto slotOf(Self& self, int32_t index);

    float attackMs_ = 50.0f;
    float releaseMs_ = 100.0f;
    float thresholdDb_ = -60.0f;
    float outputGainDb_ = 0.0f;
    float rangeDb_ = -50.0f; // exactly -50: fully closed
    float invert_ = 0.0f;
    float gainReductionDb_ = 0.0f;
    float outputPeakDb_ = -45.0f;
    alignas(64) float window_[kMaxChannels][kWindow] = {};
    int32_t windowPos_[kMaxChannels] = {};
    float gain_ = 0.0f;
    float sampleRate_;
    int32_t channels_;

    // Squares of the window values and the running four-lane sums over them in index order:
    // after a new sample at position p only the sums from lane group p / 4 on change, and they
    // come out exactly as a fresh pass over the window.
    alignas(64) float squares_[kMaxChannels][kWindow] = {};
    alignas(64) float laneSums_[kMaxChannels][kWindow] = {};
    template <int NC> void windowSums(int pos, float* sums);
    using SumsFn = void (NoiseGate::*)(int, float*);
    SumsFn sums_ = nullptr;
    template <int NC>
    void windowSumsPair(int pos0, int pos1, const float* newSquares, float* sums0, float* sums1);
    using PairSumsFn = void (NoiseGate::*)(int, int, const float*, float*, float*);
    PairSumsFn pairSums_ = nullptr;
};

// Sum of the squares of 400 window values, in the gate's fixed order: four lanes over the
// array, lane j summing elements 4k + j for k = 0..99, then (l0 + l2) + (l1 + l3).
float windowSumSquares(const float* window);

} // namespace velotone
