#include "dynamics/limiter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <emmintrin.h>

namespace velotone {

namespace {

constexpr double kAttackRate = 52724.940170093578;
// (1/120) * sum of c^(481 - i) for i = 0..119, c = 1 - 1000/kAttackRate.
constexpr double kW = 0.00038585067089485131;

inline double clean(double v) {
    return std::isfinite(v) ? v : 0.0;
}
inline float dbToGain(float db) {
    return std::exp(db * 0.115129255f);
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

void Limiter::setParam(int32_t index, float value) {
    float* slots[kParams] = {&releaseMs_, &ceilingDb_, &thresholdDb_, &gainReductionDb_,
                             &outputPeakDb_};
    if (static_cast<uint32_t>(index) < kParams)
        *slots[index] = value;
}

float Limiter::param(int32_t index) const {
    const float slots[kParams] = {releaseMs_, ceilingDb_, thresholdDb_, gainReductionDb_,
                                  outputPeakDb_};
    return static_cast<uint32_t>(index) < kParams ? slots[index] : 0.0f;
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

void Limiter::process(const float* input, float* output, uint32_t frames) {
    const int C = channels_;
    // Parameters cannot change during a call, so the per-frame values are computed once.
    const float releaseCoef = 1000.0f / (sampleRate_ * releaseMs_); // aR, single precision
    const float threshold = dbToGain(thresholdDb_);                 // T
    const float outGain = dbToGain(ceilingDb_ - thresholdDb_);      // G
    float blockPeak = 0.0f;
    float lastGain = 1.0f;
    bool anyFrame = false;

    for (uint32_t t = 0; t < frames; ++t) {
        const float* x = input + static_cast<size_t>(t) * static_cast<size_t>(C);
        float* y = output + static_cast<size_t>(t) * static_cast<size_t>(C);

        // A NaN in channel 0 makes the peak NaN; a NaN in a later channel is passed over.
        // The frame is read once, before its output is written, so output may be input.
        double xs[kMaxChannels] = {};
        for (int c = 0; c < C; ++c)
            xs[c] = static_cast<double>(x[c]);
        double peak = std::fabs(xs[0]);
        for (int c = 1; c < C; ++c) {
            const double a = std::fabs(xs[c]);
            if (a > peak)
                peak = a;
        }
        const double lifted = (peak - kW * smoothed_) / (1.0 - kW);
        const double req = std::max(lifted, peak);

        double hold = 0.0;
        for (double m : holdBlockMax_)
            hold = m > hold ? m : hold;
        const double a = hold > envelope_ ? attackCoef_ : static_cast<double>(releaseCoef);
        const double env = (1.0 - a) * envelope_ + a * hold;

        double sum = 0.0;
        for (int i = 0; i < kEnvLength; ++i)
            sum += envRing_[i];
        const double smooth = sum / 120.0 + envRing_[(envIndex_ + 1) % kEnvLength] / 121.0;

        float g = 1.0f;
        if (smooth != 0.0) {
            g = static_cast<float>(std::min(static_cast<double>(threshold) / smooth, 1.0));
            if (!std::isfinite(g))
                g = 0.0f;
        }
        lastGain = g;
        anyFrame = true;

        for (int c = 0; c < C; ++c) {
            const double oldest = delay_[c][(delayPos_[c] + 1) % kDelay];
            const float out = static_cast<float>(static_cast<double>(outGain) *
                                                 (static_cast<double>(g) * oldest));
            y[c] = out;
            const float m = std::fabs(out);
            if (m > blockPeak)
                blockPeak = m;
        }

        envIndex_ = (envIndex_ + 1) % kEnvLength;
        envRing_[envIndex_] = clean(env);
        envDirty_ = envIndex_;
        holdIndex_ = (holdIndex_ + 1) % kDelay;
        holdRing_[holdIndex_] = clean(req);
        const int block = holdIndex_ / kHoldBlock;
        holdBlockMax_[block] = blockMax(holdRing_ + block * kHoldBlock);
        for (int c = 0; c < C; ++c) {
            delayPos_[c] = (delayPos_[c] + 1) % kDelay;
            delay_[c][delayPos_[c]] = clean(xs[c]);
        }
        envelope_ = clean(env);
        smoothed_ = clean(smooth);
    }

    if (anyFrame)
        gainReductionDb_ = -20.0f * std::log10(lastGain);
    outputPeakDb_ = blockPeak > 0.0f ? 20.0f * std::log10(blockPeak) : -160.0f;
}

} // namespace velotone
