#include "dynamics/limiter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <emmintrin.h>

#include "frame/db.h"

namespace velotone {

namespace {

constexpr double kAttackRate = 52724.940170093578;
// (1/120) * sum of c^(481 - i) for i = 0..119, c = 1 - 1000/kAttackRate.
constexpr double kW = 0.00038585067089485131;

inline double clean(double v) {
    return std::isfinite(v) ? v : 0.0;
}

// Largest of one block of held requirements. They are finite and non-negative (+0 at least),
// so any order of comparison gives the same maximum as a scan of the whole ring.
double blockMax(const double* v) {
    static_assert(Limiter::kHoldBlock % 8 == 0 && Limiter::kDelay % Limiter::kHoldBlock == 0);
    __m128d m0 = _mm_setzero_pd(), m1 = m0, m2 = m0, m3 = m0;
    for (int i = 0; i < Limiter::kHoldBlock; i += 8) {
        m0 = _mm_max_pd(m0, _mm_load_pd(v + i));
        m1 = _mm_max_pd(m1, _mm_load_pd(v + i + 2));
        m2 = _mm_max_pd(m2, _mm_load_pd(v + i + 4));
        m3 = _mm_max_pd(m3, _mm_load_pd(v + i + 6));
    }
    m0 = _mm_max_pd(_mm_max_pd(m0, m1), _mm_max_pd(m2, m3));
    return _mm_cvtsd_f64(_mm_max_sd(m0, _mm_unpackhi_pd(m0, m0)));
}

} // namespace

Limiter::Limiter(uint32_t sampleRate, int32_t channels)
    : sampleRate_(static_cast<float>(sampleRate)), channels_(channels),
      attackCoef_(kAttackRate / static_cast<double>(static_cast<float>(sampleRate))) {
    if (channels < 1 || channels > kMaxChannels)
        throw std::invalid_argument("channels");
    if (sampleRate == 0)
        throw std::invalid_argument("sample rate");
}

template <class Self> auto Limiter::slotOf(Self& self, int32_t index) {
    switch (index) {
    case VT_LIMITER_RELEASE_MS:
        return &self.releaseMs_;
    case VT_LIMITER_CEILING_DB:
        return &self.ceilingDb_;
    case VT_LIMITER_THRESHOLD_DB:
        return &self.thresholdDb_;
    case VT_LIMITER_GAIN_REDUCTION_DB:
        return &self.gainReductionDb_;
    case VT_LIMITER_OUTPUT_PEAK_DB:
        return &self.outputPeakDb_;
    default: // negative and past-the-end indexes
        return decltype(&self.releaseMs_){nullptr};
    }
}

void Limiter::setParam(int32_t index, float value) {
    if (float* slot = slotOf(*this, index))
        *slot = value;
}

float Limiter::param(int32_t index) const {
    const float* slot = slotOf(*this, index);
    return slot != nullptr ? *slot : 0.0f;
}

void Limiter::reset() {
    envIndex_ = 0;
    holdIndex_ = 0;
    for (int c = 0; c < kMaxChannels; ++c) {
        delayPos_[c] = 0;
        for (int i = 0; i < kDelay; ++i)
            delay_[c][i] = 0.0;
    }
    for (double& v : holdRing_)
        v = 0.0;
    for (double& v : envRing_)
        v = 0.0;
    for (double& v : holdBlockMax_)
        v = 0.0;
    envDirty_ = 0;
    envelope_ = 0.0;
    smoothed_ = 0.0;
    gainReductionDb_ = 0.0f;
    outputPeakDb_ = -45.0f;
}

bool Limiter::stateIsFinite() const {
    auto finite = [](const double* v, int n) {
        for (int i = 0; i < n; ++i)
            if (!std::isfinite(v[i]))
                return false;
        return true;
    };
    bool ok = finite(holdRing_, kDelay) && finite(envRing_, kEnvLength) &&
              std::isfinite(envelope_) && std::isfinite(smoothed_);
    for (int c = 0; c < kMaxChannels; ++c)
        ok = ok && finite(delay_[c], kDelay);
    return ok;
}

namespace {

// g from the smoothed envelope: 1 while it is 0, else min(T / S', 1) in single precision.
inline float gainFor(double smooth, float threshold) {
    if (smooth == 0.0)
        return 1.0f;
    const float g = static_cast<float>(std::min(static_cast<double>(threshold) / smooth, 1.0));
    return std::isfinite(g) ? g : 0.0f;
}

} // namespace

// The frame's samples in double; the peak is NaN when channel 0 is NaN, and a NaN in a later
// channel is passed over.
double Limiter::readFrame(const float* x, double* xs) const {
    for (int c = 0; c < channels_; ++c)
        xs[c] = static_cast<double>(x[c]);
    double peak = std::fabs(xs[0]);
    for (int c = 1; c < channels_; ++c) {
        const double a = std::fabs(xs[c]);
        if (a > peak)
            peak = a;
    }
    return peak;
}

double Limiter::holdMax() const {
    double hold = 0.0;
    for (double m : holdBlockMax_)
        hold = m > hold ? m : hold;
    return hold;
}

void Limiter::pushHold(double req) {
    holdIndex_ = (holdIndex_ + 1) % kDelay;
    holdRing_[holdIndex_] = clean(req);
    const int block = holdIndex_ / kHoldBlock;
    holdBlockMax_[block] = blockMax(holdRing_ + block * kHoldBlock);
}

// Writes the delayed frame times the gain and stores the new frame in its place.
float Limiter::writeFrame(const double* xs, float g, float outGain, float* y) {
    float peak = 0.0f;
    for (int c = 0; c < channels_; ++c) {
        const int pos = (delayPos_[c] + 1) % kDelay;
        const float out = static_cast<float>(static_cast<double>(outGain) *
                                             (static_cast<double>(g) * delay_[c][pos]));
        y[c] = out;
        peak = std::max(peak, std::fabs(out));
        delayPos_[c] = pos;
        delay_[c][pos] = clean(xs[c]);
    }
    return peak;
}

void Limiter::process(const float* input, float* output, uint32_t frames) {
    const size_t C = static_cast<size_t>(channels_);
    // Parameters cannot change during a call, so the per-frame values are computed once.
    const double releaseCoef = static_cast<double>(1000.0f / (sampleRate_ * releaseMs_)); // aR
    const float threshold = dbToGain(thresholdDb_);                                       // T
    const float outGain = dbToGain(ceilingDb_ - thresholdDb_);                            // G
    auto envStep = [&](double hold, double env) {
        const double a = hold > env ? attackCoef_ : releaseCoef;
        return (1.0 - a) * env + a * hold;
    };
    auto requirement = [](double peak, double smooth) {
        return std::max((peak - kW * smooth) / (1.0 - kW), peak);
    };
    float blockPeak = 0.0f;
    float lastGain = 1.0f;
    double xs[kMaxChannels] = {};

    uint32_t t = 0;
    // Two frames at a time: the envelope of the first frame does not depend on its smoothed
    // value, so the running sums of both frames can be formed side by side. Every value is
    // computed exactly as in the one-frame step below.
    for (; t + 2 <= frames; t += 2) {
        const float* x0 = input + t * C;
        float* y0 = output + t * C;
        const double req0 = requirement(readFrame(x0, xs), smoothed_);
        const double env0 = envStep(holdMax(), envelope_);
        pushHold(req0);
        const double env1 = envStep(holdMax(), clean(env0));

        // Sums over the ring in index order: a over the ring as it stands (frame t), b with
        // the new envelope in slot p0 (frame t + 1). Both continue the running sums below
        // min(envDirty_, p0), which the two rings share.
        const int p0 = (envIndex_ + 1) % kEnvLength;
        const int p1 = (p0 + 1) % kEnvLength;
        const double oldest0 = envRing_[p0], oldest1 = envRing_[p1];
        const double stored0 = clean(env0);
        const int start = std::min(envDirty_, p0);
        double a = start == 0 ? 0.0 : envPrefix_[start - 1];
        for (int i = start; i < p0; ++i) {
            a += envRing_[i];
            envPrefix_[i] = a;
        }
        double b = a + stored0;
        a += oldest0;
        envPrefix_[p0] = b;
        for (int i = p0 + 1; i < kEnvLength; ++i) {
            a += envRing_[i];
            b += envRing_[i];
            envPrefix_[i] = b;
        }
        envRing_[p0] = stored0;
        const double smooth0 = a / 120.0 + oldest0 / 121.0;
        const double smooth1 = b / 120.0 + oldest1 / 121.0;

        const float g0 = gainFor(smooth0, threshold);
        blockPeak = std::max(blockPeak, writeFrame(xs, g0, outGain, y0));
        envIndex_ = p0;
        envelope_ = stored0;
        smoothed_ = clean(smooth0);

        const double req1 = requirement(readFrame(x0 + C, xs), smoothed_);
        const float g1 = gainFor(smooth1, threshold);
        lastGain = g1;
        blockPeak = std::max(blockPeak, writeFrame(xs, g1, outGain, y0 + C));
        envIndex_ = p1;
        envRing_[p1] = clean(env1);
        envDirty_ = p1;
        pushHold(req1);
        envelope_ = clean(env1);
        smoothed_ = clean(smooth1);
    }

    for (; t < frames; ++t) {
        const float* x = input + t * C;
        float* y = output + t * C;
        const double req = requirement(readFrame(x, xs), smoothed_);
        const double env = envStep(holdMax(), envelope_);

        // The sum runs over the ring in index order; only entries from envDirty_ on changed
        // since the running sums were formed.
        double sum = envDirty_ == 0 ? 0.0 : envPrefix_[envDirty_ - 1];
        for (int i = envDirty_; i < kEnvLength; ++i) {
            sum += envRing_[i];
            envPrefix_[i] = sum;
        }
        const double smooth = sum / 120.0 + envRing_[(envIndex_ + 1) % kEnvLength] / 121.0;

        const float g = gainFor(smooth, threshold);
        lastGain = g;
        blockPeak = std::max(blockPeak, writeFrame(xs, g, outGain, y));

        envIndex_ = (envIndex_ + 1) % kEnvLength;
        envRing_[envIndex_] = clean(env);
        envDirty_ = envIndex_;
        pushHold(req);
        envelope_ = clean(env);
        smoothed_ = clean(smooth);
    }

    if (frames > 0)
        gainReductionDb_ = -20.0f * std::log10(lastGain);
    outputPeakDb_ = blockPeak > 0.0f ? gainToDb(blockPeak) : -160.0f;
}

} // namespace velotone
