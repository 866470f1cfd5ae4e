#include "dynamics/noise_gate.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <emmintrin.h>

namespace velotone {

namespace {
inline float dbToGain(float db) {
    return std::exp(db * 0.115129255f);
}
} // namespace

float windowSumSquares(const float* window) {
    __m128 acc = _mm_setzero_ps();
    for (int i = 0; i < NoiseGate::kWindow; i += 4) {
        const __m128 v = _mm_load_ps(window + i);
        acc = _mm_add_ps(acc, _mm_mul_ps(v, v));
    }
    const __m128 pairs = _mm_add_ps(acc, _mm_movehl_ps(acc, acc)); // l0 + l2, l1 + l3
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

template <int NC> void NoiseGate::windowSums(int pos, float* sums) {
    // All channels share the window position; their chains of additions run side by side.
    const int first = pos & ~3;
    __m128 acc[NC];
    for (int c = 0; c < NC; ++c)
        acc[c] = first == 0 ? _mm_setzero_ps() : _mm_load_ps(laneSums_[c] + first - 4);
    for (int i = first; i < kWindow; i += 4) {
        for (int c = 0; c < NC; ++c) {
            acc[c] = _mm_add_ps(acc[c], _mm_load_ps(squares_[c] + i));
            _mm_store_ps(laneSums_[c] + i, acc[c]);
        }
    }
    for (int c = 0; c < NC; ++c) {
        const __m128 pairs = _mm_add_ps(acc[c], _mm_movehl_ps(acc[c], acc[c]));
        sums[c] = _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
    }
}

NoiseGate::NoiseGate(uint32_t sampleRate, int32_t channels)
    : sampleRate_(static_cast<float>(sampleRate)), channels_(channels) {
    if (channels < 1 || channels > kMaxChannels)
        throw std::invalid_argument("channels");
    if (sampleRate == 0)
        throw std::invalid_argument("sample rate");
    static constexpr SumsFn kSums[kMaxChannels] = {
        &NoiseGate::windowSums<1>, &NoiseGate::windowSums<2>, &NoiseGate::windowSums<3>,
        &NoiseGate::windowSums<4>, &NoiseGate::windowSums<5>, &NoiseGate::windowSums<6>,
        &NoiseGate::windowSums<7>, &NoiseGate::windowSums<8>};
    sums_ = kSums[channels - 1];
}

void NoiseGate::setParam(int32_t index, float value) {
    // Index 6 is the output peak and 7 the gain reduction, the reverse of the field order.
    float* slots[kParams] = {&attackMs_, &releaseMs_, &thresholdDb_,  &outputGainDb_,
                             &rangeDb_,  &invert_,    &outputPeakDb_, &gainReductionDb_};
    if (static_cast<uint32_t>(index) < kParams)
        *slots[index] = value;
}

float NoiseGate::param(int32_t index) const {
    const float slots[kParams] = {attackMs_, releaseMs_, thresholdDb_,  outputGainDb_,
                                  rangeDb_,  invert_,    outputPeakDb_, gainReductionDb_};
    return static_cast<uint32_t>(index) < kParams ? slots[index] : 0.0f;
}

void NoiseGate::reset() {
    for (int c = 0; c < kMaxChannels; ++c) {
        std::fill(window_[c], window_[c] + kWindow, 0.0f);
        std::fill(squares_[c], squares_[c] + kWindow, 0.0f);
        std::fill(laneSums_[c], laneSums_[c] + kWindow, 0.0f);
        windowPos_[c] = 0;
    }
    gain_ = 0.0f;
}

void NoiseGate::process(const float* input, float* output, uint32_t frames) {
    const int C = channels_;
    const float attackStep = 1000.0f / (attackMs_ * sampleRate_);
    const float releaseStep = 1000.0f / (releaseMs_ * sampleRate_);
    const float floor = rangeDb_ == -50.0f ? 0.0f : dbToGain(rangeDb_);
    const float threshold = dbToGain(thresholdDb_);
    const float outGain = dbToGain(outputGainDb_);
    const bool inverted = invert_ >= 0.5f;
    float level = -1.0f; // largest window RMS since the start of the call
    float outPeak = 0.0f;
    float gain = gain_;
    float sums[kMaxChannels];

    for (uint32_t t = 0; t < frames; ++t) {
        const size_t base = static_cast<size_t>(t) * static_cast<size_t>(C);
        int pos = windowPos_[0] + 1;
        if (pos == kWindow)
            pos = 0;
        for (int c = 0; c < C; ++c) {
            windowPos_[c] = pos;
            const float x = input[base + static_cast<size_t>(c)];
            window_[c][pos] = x;
            squares_[c][pos] = x * x;
        }
        (this->*sums_)(pos, sums);
        for (int c = 0; c < C; ++c)
            level = std::max(level, std::sqrt(sums[c] * 0.0025f));
        if (!inverted) {
            gain = level > threshold ? std::min(gain + attackStep, 1.0f)
                                     : std::max(gain - releaseStep, floor);
        } else {
            gain = level > threshold ? std::max(gain - attackStep, floor)
                                     : std::min(gain + releaseStep, 1.0f);
        }
        const float frameGain = outGain * gain;
        for (int c = 0; c < C; ++c) {
            const float out = frameGain * input[base + static_cast<size_t>(c)];
            output[base + static_cast<size_t>(c)] = out;
            outPeak = std::max(outPeak, std::fabs(out));
        }
    }

    gain_ = gain;
    if (frames > 0) {
        // The meter follows the gain of the last frame.
        if (gain > 0.0f) {
            const float db = -20.0f * std::log10(gain);
            gainReductionDb_ = std::isfinite(db) ? db : 0.0f;
        } else {
            gainReductionDb_ = 45.0f;
        }
    }
    outputPeakDb_ = outPeak > 0.0f ? 20.0f * std::log10(outPeak) : -45.0f;
}

} // namespace velotone
