/*
 * Turns the peak level of each frame into a smoothed gain in dB and applies it to all channels
 * alike. process cuts a call into pieces, and processBlock runs each through level detection, the
 * static curve, the attack and release envelope and, with look-ahead on, a delay ring each for
 * audio and gain. The envelope and ring positions carry over, so pieces must run in time order.
 * setParam takes no lock itself and must not run at the same time as process.
 */
#include "dynamics/la_compressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "frame/db.h"

namespace velotone {

namespace {

// Smoothing factor for a time constant: after seconds * rate frames about 63% of a step is
// covered. 0.03 s at 48000 Hz is 1440 frames and gives about 0.0007. For 0 s the exponent is minus
// infinity and the factor 1, an instant jump.
float coefficient(float seconds, float rate) {
    return 1.0f - std::exp(-1.0f / (seconds * rate));
}

inline float zeroIfNan(float v) {
    return std::isnan(v) ? 0.0f : v;
}

} // namespace

LaCompressor::LaCompressor(int32_t sampleRate, int32_t channels, int32_t maxBlock)
    : sampleRate_(sampleRate), inputPeakDb_(-std::numeric_limits<float>::infinity()),
      maxBlock_(maxBlock), channels_(channels), sampleRateInt_(sampleRate) {
    if (sampleRate < 1)
        throw std::invalid_argument("sample rate");
    if (channels < 1)
        throw std::invalid_argument("channels");
    if (maxBlock < 1)
        throw std::invalid_argument("maxBlock");
    const float rate = static_cast<float>(sampleRate);
    // The audio delay is computed in single precision, the gain delay in double from 0.005f;
    // at most rates the gain delay is one frame shorter.
    audioDelay_ = static_cast<int32_t>(rate * 0.005f);
    // At 48000 Hz the float product rounds up to 240, while the double stays just below and is cut
    // to 239, so a dip reaches the output one frame before the sample that caused it.
    gainDelay_ = static_cast<int32_t>(sampleRate_ * static_cast<double>(0.005f));
    // Summed in 64 bits so that a huge maxBlock is rejected instead of overflowing. The extra
    // maxBlock lets a whole piece be written before its delayed frames are read.
    const int64_t audioSize = int64_t(audioDelay_) + maxBlock;
    const int64_t gainSize = int64_t(gainDelay_) + maxBlock;
    if (audioSize > std::numeric_limits<int32_t>::max() ||
        gainSize > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("maxBlock");
    audioSize_ = static_cast<int32_t>(audioSize);
    gainSize_ = static_cast<int32_t>(gainSize);

    audioRing_ =
        AlignedBuffer<float>(static_cast<size_t>(audioSize_) * static_cast<size_t>(channels));
    gainRing_ = AlignedBuffer<float>(static_cast<size_t>(gainSize_));
    levels_ = AlignedBuffer<float>(static_cast<size_t>(maxBlock));
    gains_ = AlignedBuffer<float>(static_cast<size_t>(maxBlock));

    attackCoef_ = coefficient(attackSec_, rate);
    releaseCoef_ = coefficient(releaseSec_, rate);
}

void LaCompressor::setParam(int32_t index, float value) {
    const float rate = static_cast<float>(sampleRate_);
    switch (index) {
    case VT_LACOMPRESSOR_THRESHOLD_DB:
        thresholdDb_ = value;
        break;
    case VT_LACOMPRESSOR_KNEE_DB:
        kneeDb_ = value;
        halfKneeDb_ = value * 0.5f;
        break;
    case VT_LACOMPRESSOR_ATTACK_MS:
        attackSec_ = value * 0.001f;
        attackCoef_ = coefficient(attackSec_, rate);
        break;
    case VT_LACOMPRESSOR_RELEASE_MS:
        releaseSec_ = value * 0.001f;
        releaseCoef_ = coefficient(releaseSec_, rate);
        break;
    case VT_LACOMPRESSOR_RATIO:
        // Gain in dB per dB above the threshold: ratio 4 gives -0.75, so 10 dB over is cut by 7.5
        // dB. Above 15.9 the slope is -1, which holds the level at the threshold.
        slope_ = value > 15.9f ? -1.0f : 1.0f / value - 1.0f;
        break;
    case VT_LACOMPRESSOR_MAKEUP_DB:
        makeupGainDb_ = value;
        break;
    case VT_LACOMPRESSOR_LOOKAHEAD:
        lookAhead_ = value > 0.5f;
        break;
    default: // negative and past-the-end indexes are ignored
        break;
    }
}

// The knee is a parabola that meets both straight parts: at d = h it gives slope * h, as the last
// line does. With a knee of 0 the first test takes each d up to 0 and the second cannot hold, so
// the division is not reached.
float LaCompressor::curve(float x) const {
    const float d = x - thresholdDb_;
    const float h = halfKneeDb_;
    if (d <= -h)
        return 0.0f;
    if (d <= h)
        return slope_ * (h + d) * 0.5f * (h + d) / kneeDb_;
    return slope_ * d;
}

double LaCompressor::staticLevel(float levelDb) const {
    return static_cast<double>(curve(levelDb)) + static_cast<double>(levelDb) +
           static_cast<double>(makeupGainDb_);
}

int32_t LaCompressor::delay() const {
    return lookAhead_ ? static_cast<int32_t>(static_cast<double>(sampleRateInt_) * 0.005) : 0;
}

// The write position can stay, since an all-zero ring reads as silence from anywhere. Gains still
// waiting in the gain ring are applied to that silence.
void LaCompressor::reset() {
    envDb_ = 0.0f;
    audioRing_.zero();
}

void LaCompressor::process(float* input, float* output, int32_t frames) {
    // Pieces of at most maxBlock frames: the scratch arrays and rings hold no more.
    const size_t C = static_cast<size_t>(channels_);
    while (frames > 0) {
        const int32_t n = std::min(frames, maxBlock_);
        processBlock(input, output, n);
        input += static_cast<size_t>(n) * C;
        output += static_cast<size_t>(n) * C;
        frames -= n;
    }
}

void LaCompressor::processBlock(float* input, float* output, int32_t frames) {
    const size_t C = static_cast<size_t>(channels_);
    const size_t n = static_cast<size_t>(frames);
    float* levels = levels_.data();
    float* gains = gains_.data();

    // A NaN in the first channel stays as the maximum; one in a later channel fails the comparison
    // and is passed over.
    for (size_t i = 0; i < n; ++i) {
        const float* x = input + i * C;
        float m = std::fabs(x[0]);
        for (size_t c = 1; c < C; ++c)
            m = std::max(m, std::fabs(x[c]));
        levels[i] = m;
    }

    float peak = -std::numeric_limits<float>::infinity();
    float minGain = 0.0f;
    float env = envDb_;
    for (size_t i = 0; i < n; ++i) {
        const float x = gainToDb(levels[i]);
        peak = std::max(peak, x);
        // A falling gain uses the attack, a rising one the release. From 0 towards -8 dB with a
        // coefficient of 0.25 the envelope goes to -2, then to -3.5.
        const float delta = curve(x) - env;
        const float coef = delta < 0.0f ? attackCoef_ : releaseCoef_;
        const float next = env + coef * delta;
        gains[i] = next;
        minGain = std::min(minGain, next);
        // A NaN or infinite input sample mutes its own frame but must not stick in the envelope.
        if (std::isfinite(next))
            env = next;
    }
    envDb_ = env;
    inputPeakDb_.store(peak);
    minGainDb_.store(minGain);

    // Added after smoothing, so a change acts at once and does not show in minGainDb_.
    const float makeup = makeupGainDb_;
    if (!lookAhead_) {
        for (size_t i = 0; i < n; ++i)
            gains[i] = std::pow(10.0f, (gains[i] + makeup) * 0.05f);
    } else {
        // Audio: write the block at the write position, read it back D frames behind it.
        const size_t aSize = static_cast<size_t>(audioSize_);
        float* ring = audioRing_.data();
        size_t w = static_cast<size_t>(audioWrite_);
        for (size_t done = 0; done < n;) {
            const size_t run = std::min(n - done, aSize - w);
            std::memcpy(ring + w * C, input + done * C, run * C * sizeof(float));
            done += run;
            w = (w + run) % aSize;
        }
        // audioWrite_ must still hold the position from before this block. Adding aSize keeps the
        // unsigned difference from wrapping: write 100, delay 240 and size 752 give 612.
        size_t r =
            (static_cast<size_t>(audioWrite_) + aSize - static_cast<size_t>(audioDelay_)) % aSize;
        for (size_t done = 0; done < n;) {
            const size_t run = std::min(n - done, aSize - r);
            std::memcpy(input + done * C, ring + r * C, run * C * sizeof(float));
            done += run;
            r = (r + run) % aSize;
        }
        audioWrite_ = static_cast<int32_t>(w);

        // Gains in dB enter the gain ring.
        const int32_t gSize = gainSize_;
        float* g = gainRing_.data();
        const int32_t oldWrite = gainWrite_;
        int32_t p = gainWrite_;
        for (size_t i = 0; i < n; ++i) {
            g[p] = gains[i];
            if (++p == gSize)
                p = 0;
        }
        gainWrite_ = p;
        lastBlock_ = frames;

        // Backward ramp: each dip is extended over the L older values, never raising one.
        const int32_t L = gainDelay_;
        const float length = static_cast<float>(L);
        // Walks from the newest gain to the oldest. With L = 4 a dip to -8 dB gives step 2 and
        // ramp -6, so four older zeros become -6, -4, -2 and 0. A value at or below the ramp is
        // kept and starts a ramp of its own.
        float ramp = 0.0f, step = 0.0f;
        int32_t idx = gainWrite_;
        for (int32_t k = 0; k < frames; ++k) {
            idx = idx == 0 ? gSize - 1 : idx - 1;
            const float v = g[idx];
            if (v > ramp) {
                g[idx] = ramp;
                ramp += step;
            } else {
                step = -v / length;
                ramp = v - v / length;
            }
        }
        // Carries the ramp into the L older gains that have not been output yet. They already hold
        // ramps of their own, so the walk ends at the first value not above this one.
        for (int32_t k = 0; k < L; ++k) {
            idx = idx == 0 ? gSize - 1 : idx - 1;
            if (!(g[idx] > ramp))
                break;
            g[idx] = ramp;
            ramp += step;
        }

        // Read the block delayed by L.
        int32_t q = oldWrite - L;
        if (q < 0)
            q += gSize;
        for (size_t i = 0; i < n; ++i) {
            gains[i] = zeroIfNan(dbToGain(g[q] + makeup));
            if (++q == gSize)
                q = 0;
        }
    }

    // With look-ahead on, input holds the delayed audio by now. An infinite sample times a gain of
    // 0 is NaN and comes out as 0.
    for (size_t i = 0; i < n; ++i) {
        const float gi = gains[i];
        for (size_t c = 0; c < C; ++c)
            output[i * C + c] = zeroIfNan(input[i * C + c] * gi);
    }
}

} // namespace velotone
