/*
 * Compares the RMS of a sliding window of recent input with a threshold and moves a gain up or
 * down in straight steps. Each frame puts its squared samples into per-channel rings, gets the
 * window totals from cached partial sums and then updates one gain shared by all channels. Rings,
 * partial sums, positions and gain carry over between calls. Frames are handled in pairs, and a
 * last odd one alone, with the same order of additions.
 */
#include "dynamics/noise_gate.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <emmintrin.h>

#include "frame/db.h"

namespace velotone {

namespace {
// (l0 + l2) + (l1 + l3)
inline float laneTotal(__m128 acc) {
    const __m128 pairs = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}
} // namespace

// A full scan with the same order of additions as the cached sums below. The aligned loads need
// window on a 16-byte boundary.
float windowSumSquares(const float* window) {
    __m128 acc = _mm_setzero_ps();
    for (int i = 0; i < NoiseGate::kWindow; i += 4) {
        const __m128 v = _mm_load_ps(window + i);
        acc = _mm_add_ps(acc, _mm_mul_ps(v, v));
    }
    const __m128 pairs = _mm_add_ps(acc, _mm_movehl_ps(acc, acc)); // l0 + l2, l1 + l3
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// squares_ must already hold the new square at pos. laneSums_ keeps the running lane sums up to
// and including each group of four, so pos 10 loads the sums of groups 0 and 1 and adds from index
// 8 on. Adding anew, instead of subtracting the old square, avoids rounding drift and lets a NaN
// go once its slot is overwritten.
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
    for (int c = 0; c < NC; ++c)
        sums[c] = laneTotal(acc[c]);
}

template <int NC>
void NoiseGate::windowSumsPair(int pos0, int pos1, const float* newSquares, float* sums0,
                               float* sums1) {
    // Two frames side by side: a over the window of frame t (new sample at pos0 only), b over
    // that of frame t + 1 (also the new sample at pos1). They share the sums below both.
    const int g0 = pos0 >> 2, g1 = pos1 >> 2;
    // For pos0 = 7 and pos1 = 8 the groups are 1 and 2: group 1 is shared and the sums part at
    // group 2. When pos1 wraps to 0 they part at once.
    const int start = std::min(g0, g1);
    __m128 a[NC], b[NC];
    for (int c = 0; c < NC; ++c)
        a[c] = start == 0 ? _mm_setzero_ps() : _mm_load_ps(laneSums_[c] + 4 * start - 4);
    for (int k = start; k < g1; ++k) {
        for (int c = 0; c < NC; ++c) {
            a[c] = _mm_add_ps(a[c], _mm_load_ps(squares_[c] + 4 * k));
            _mm_store_ps(laneSums_[c] + 4 * k, a[c]);
        }
    }
    for (int c = 0; c < NC; ++c) {
        // The window of frame t still contains the old square at pos1, so this load must come
        // before the store. Only b is cached, because laneSums_ must match the ring as it stands
        // after frame t + 1.
        const __m128 before = _mm_load_ps(squares_[c] + 4 * g1);
        squares_[c][pos1] = newSquares[c];
        b[c] = _mm_add_ps(a[c], _mm_load_ps(squares_[c] + 4 * g1));
        a[c] = _mm_add_ps(a[c], before);
        _mm_store_ps(laneSums_[c] + 4 * g1, b[c]);
    }
    for (int k = g1 + 1; k < kWindow / 4; ++k) {
        for (int c = 0; c < NC; ++c) {
            const __m128 v = _mm_load_ps(squares_[c] + 4 * k);
            a[c] = _mm_add_ps(a[c], v);
            b[c] = _mm_add_ps(b[c], v);
            _mm_store_ps(laneSums_[c] + 4 * k, b[c]);
        }
    }
    for (int c = 0; c < NC; ++c) {
        sums0[c] = laneTotal(a[c]);
        sums1[c] = laneTotal(b[c]);
    }
}

NoiseGate::NoiseGate(uint32_t sampleRate, int32_t channels)
    : sampleRate_(static_cast<float>(sampleRate)), channels_(channels) {
    if (channels < 1 || channels > kMaxChannels)
        throw std::invalid_argument("channels");
    if (sampleRate == 0)
        throw std::invalid_argument("sample rate");
    // One instance per channel count gives the channel loops a fixed length. The lookup relies on
    // the range check above.
    static constexpr SumsFn kSums[kMaxChannels] = {
        &NoiseGate::windowSums<1>, &NoiseGate::windowSums<2>, &NoiseGate::windowSums<3>,
        &NoiseGate::windowSums<4>, &NoiseGate::windowSums<5>, &NoiseGate::windowSums<6>,
        &NoiseGate::windowSums<7>, &NoiseGate::windowSums<8>};
    sums_ = kSums[channels - 1];
    static constexpr PairSumsFn kPairSums[kMaxChannels] = {
        &NoiseGate::windowSumsPair<1>, &NoiseGate::windowSumsPair<2>, &NoiseGate::windowSumsPair<3>,
        &NoiseGate::windowSumsPair<4>, &NoiseGate::windowSumsPair<5>, &NoiseGate::windowSumsPair<6>,
        &NoiseGate::windowSumsPair<7>, &NoiseGate::windowSumsPair<8>};
    pairSums_ = kPairSums[channels - 1];
}

// Self may be const, so setParam gets a float* and param a const float*. The null in the default
// case is given the same type, since a deduced return type must agree in every return.
template <class Self> auto NoiseGate::slotOf(Self& self, int32_t index) {
    switch (index) {
    case VT_NGATE_ATTACK_MS:
        return &self.attackMs_;
    case VT_NGATE_RELEASE_MS:
        return &self.releaseMs_;
    case VT_NGATE_THRESHOLD_DB:
        return &self.thresholdDb_;
    case VT_NGATE_OUTPUT_GAIN_DB:
        return &self.outputGainDb_;
    case VT_NGATE_RANGE_DB:
        return &self.rangeDb_;
    case VT_NGATE_INVERT:
        return &self.invert_;
    case VT_NGATE_OUTPUT_PEAK_DB:
        return &self.outputPeakDb_;
    case VT_NGATE_GAIN_REDUCTION_DB:
        return &self.gainReductionDb_;
    default: // negative and past-the-end indexes
        return decltype(&self.attackMs_){nullptr};
    }
}

void NoiseGate::setParam(int32_t index, float value) {
    if (float* slot = slotOf(*this, index))
        *slot = value;
}

float NoiseGate::param(int32_t index) const {
    const float* slot = slotOf(*this, index);
    return slot != nullptr ? *slot : 0.0f;
}

// Squares and partial sums must be cleared together, because later totals start from the stored
// sums. Parameters and meter values stay.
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
    // Gain change per frame for a full travel between 0 and 1: 10 ms at 48000 Hz gives 1/480. A
    // time of 0 gives infinity, which the limits in finishFrame turn into an instant jump.
    const float attackStep = 1000.0f / (attackMs_ * sampleRate_);
    const float releaseStep = 1000.0f / (releaseMs_ * sampleRate_);
    // Exactly -50 dB closes fully; another value, such as -40 dB (gain 0.01), lets that much
    // through.
    const float floor = rangeDb_ == -50.0f ? 0.0f : dbToGain(rangeDb_);
    const float threshold = dbToGain(thresholdDb_);
    const float outGain = dbToGain(outputGainDb_);
    const bool inverted = invert_ >= 0.5f;
    float level = -1.0f; // largest window RMS since the start of the call
    float outPeak = 0.0f;
    float gain = gain_;
    float sums[kMaxChannels], sums1[kMaxChannels];

    // Must run in frame order, as level and gain pass from one frame to the next. level does not
    // fall within a call, so once it exceeds the threshold the rest of the call counts as loud.
    auto finishFrame = [&](size_t base, const float* frameSums) {
        // The factor is 1/400 written out, so a change of kWindow needs a change here too. A NaN
        // sum fails the comparison and leaves level as it was.
        for (int c = 0; c < C; ++c)
            level = std::max(level, std::sqrt(frameSums[c] * 0.0025f));
        // Loud input moves the gain by attackStep and quiet input by releaseStep in both modes;
        // inverting swaps the direction.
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
    };
    auto nextPos = [](int pos) { return pos + 1 == kWindow ? 0 : pos + 1; };

    uint32_t t = 0;
    for (; t + 2 <= frames; t += 2) {
        const size_t base = static_cast<size_t>(t) * static_cast<size_t>(C);
        // Channel 0 stands for all channels, whose positions move together.
        const int pos0 = nextPos(windowPos_[0]);
        const int pos1 = nextPos(pos0);
        // Held back here because frame t still needs the old squares at pos1; pairSums_ stores
        // these itself.
        float newSquares[kMaxChannels];
        for (int c = 0; c < C; ++c) {
            windowPos_[c] = pos1;
            const float x0 = input[base + static_cast<size_t>(c)];
            const float x1 = input[base + static_cast<size_t>(C + c)];
            window_[c][pos0] = x0;
            squares_[c][pos0] = x0 * x0;
            window_[c][pos1] = x1;
            newSquares[c] = x1 * x1;
        }
        (this->*pairSums_)(pos0, pos1, newSquares, sums, sums1);
        finishFrame(base, sums);
        finishFrame(base + static_cast<size_t>(C), sums1);
    }
    // Runs at most once, for an odd count. The square is stored before the totals are taken, as
    // windowSums expects.
    for (; t < frames; ++t) {
        const size_t base = static_cast<size_t>(t) * static_cast<size_t>(C);
        const int pos = nextPos(windowPos_[0]);
        for (int c = 0; c < C; ++c) {
            windowPos_[c] = pos;
            const float x = input[base + static_cast<size_t>(c)];
            window_[c][pos] = x;
            squares_[c][pos] = x * x;
        }
        (this->*sums_)(pos, sums);
        finishFrame(base, sums);
    }

    gain_ = gain;
    if (frames > 0) {
        // The meter follows the gain of the last frame.
        if (gain > 0.0f) {
            // A gain of 0.5 reads about 6 dB. The output gain is left out here but is part of the
            // output peak.
            const float db = -20.0f * std::log10(gain);
            gainReductionDb_ = std::isfinite(db) ? db : 0.0f;
        } else {
            gainReductionDb_ = 45.0f;
        }
    }
    outputPeakDb_ = outPeak > 0.0f ? gainToDb(outPeak) : -45.0f;
}

} // namespace velotone
