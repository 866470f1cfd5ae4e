/*
 * Turns one ordered real spectrum into its denoised version, in place. Each frame is reduced to
 * bin powers, which either feed the noise profile, the frame then passing unchanged, or are
 * compared with that profile to give a gain per bin. In adaptive mode the tracker rewrites the
 * same profile before the gains are computed; otherwise the masking model can scale it bin by bin.
 * The constructor builds the rate-dependent tables, while profile, smoothed powers, envelope and
 * counters persist between frames, so a channel's frames must arrive in order.
 */
#include "restore/denoise_analysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velotone {

namespace {
constexpr int N = DenoiseAnalysis::kFrameSize;
constexpr int B = DenoiseAnalysis::kLastBin;

// Bin k of the ordered real spectrum: DC at 0, Nyquist at 1, frequency k at 2k, 2k + 1.
inline float binPower(const float* s, int k) {
    if (k == 0)
        return s[0] * s[0];
    if (k == B)
        return s[1] * s[1];
    return s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
}
} // namespace

DenoiseAnalysis::DenoiseAnalysis(int32_t sampleRate, int32_t hop, const FftEngine& fft) {
    const double rate = sampleRate;
    for (int k = 0; k <= B; ++k) {
        const double f = k * rate / (2.0 * B);
        const double bark =
            13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0)) + 1.0;
        barkOfBin_[k] = static_cast<float>(bark);
        const double khz = f / 1000.0;
        // Threshold in quiet in dB, about 3.4 at 1 kHz. Bin 0 is set apart because pow(0, -0.8) is
        // infinite.
        hearingThreshold_[k] =
            k == 0 ? 0.0f
                   : static_cast<float>(3.64 * std::pow(khz, -0.8) -
                                        6.5 * std::exp(-0.6 * (khz - 3.3) * (khz - 3.3)) +
                                        0.001 * std::pow(khz, 4.0));
    }
    // Bark is non-decreasing in frequency, so its floor walks the bands upwards; bin 0 always
    // counts in band 0.
    for (int k = 0; k <= B; ++k) {
        // The Bark formula starts at 1, hence the minus 1: 1 kHz gives about 9.51, floor 9, band
        // 8.
        const double band = std::floor(static_cast<double>(barkOfBin_[k])) - 1.0;
        bandOfBin_[k] = static_cast<int16_t>(k == 0 ? 0 : std::clamp(band, 0.0, double(kBands)));
    }
    for (int i = 0; i < kBands; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < kBands; ++j) {
            // Row i is the masked band, column j the source. The level is about 0 dB at i == j,
            // -4.3 dB one band above the source and -7.9 dB one band below, so masking reaches
            // further upwards.
            const double d = i - j + 0.474;
            const double x = 15.81 + 7.5 * d - 17.5 * std::sqrt(1.0 + d * d);
            spreading_[i][j] = static_cast<float>(std::pow(10.0, x / 10.0));
            sum += spreading_[i][j];
        }
        spreadingSum_[i] = sum;
    }
    // A full-scale 1 kHz sine through a Hann window, transformed like a frame: float samples
    // times a single-precision window.
    alignas(64) float cal[N];
    const float pi = std::numbers::pi_v<float>;
    for (int n = 0; n < N; ++n) {
        const float x = static_cast<float>(std::sin(n * 6283.1853071795858 / rate));
        const float w = 0.5f - 0.5f * std::cos(2.0f * pi * static_cast<float>(n) / float(N));
        cal[n] = x * w;
    }
    fft.transform(cal, cal, FftDirection::Forward);
    for (int k = 0; k <= B; ++k) {
        // A bin the sine leaves exactly empty would give an infinite offset.
        const float q = std::max(binPower(cal, k), kTiny);
        calibration_[k] = 90.0f - 10.0f * std::log10(q);
    }
    // Number of bins below 6 kHz: at 48000 Hz, 6000 * 2048 / 48000 = 256. Those bins count as
    // signal at a lower ratio to their minimum than the higher ones.
    const int64_t presenceBins = int64_t{2} * 3000 * N / sampleRate;
    for (int k = 0; k <= B; ++k)
        presenceThreshold_[k] = k < presenceBins ? 2.0f : 7.0f;
    // Reduces to exp(-hop / sampleRate), so the envelope falls to 1/e in one second; a hop of 512
    // at 48000 Hz gives about 0.989 per frame.
    residualDecay_ =
        std::exp(-1000.0f / (static_cast<float>(sampleRate) * 1000.0f / static_cast<float>(hop)));
    std::fill(std::begin(slotGain_), std::end(slotGain_), 1.0f);
    std::fill(std::begin(oversubtraction_), std::end(oversubtraction_), 1.0f);
}

// Zeroing the counters matters as much as zeroing the arrays: at count 1 the profile, the flux
// mean and the residual envelope each restart from the current frame. With profileValid_ false,
// frames pass unchanged until a profile is learned, tracked or loaded.
void DenoiseAnalysis::resetAnalysis() {
    std::fill(std::begin(noiseProfile_), std::end(noiseProfile_), 0.0f);
    std::fill(std::begin(noiseEstimate_), std::end(noiseEstimate_), 0.0f);
    for (float* a :
         {trackNoise_, trackS_, trackSPrev_, trackSMin_, trackSMinPrev_, trackP_, trackPPrev_})
        std::fill(a, a + kBins, 0.0f);
    std::fill(std::begin(residualEnvelope_), std::end(residualEnvelope_), 0.0f);
    fluxMean_ = 0.0f;
    framesAveraged_ = 0.0f;
    residualCount_ = 0.0f;
    fluxCount_ = 0.0f;
    profileValid_ = false;
    transient_ = false;
    std::fill(std::begin(slotGain_), std::end(slotGain_), 1.0f);
    std::fill(std::begin(oversubtraction_), std::end(oversubtraction_), 1.0f);
}

// framesAveraged weighs the loaded mean in later learning: after a count of 9, the next learned
// frame moves the profile by a tenth of the difference.
void DenoiseAnalysis::loadProfile(const float* powers, float framesAveraged) {
    std::copy(powers, powers + kBins, noiseProfile_);
    framesAveraged_ = framesAveraged;
    profileValid_ = true;
}

void DenoiseAnalysis::computePower(const float* spectrum) {
    for (int k = 0; k <= B; ++k)
        power_[k] = binPower(spectrum, k);
}

void DenoiseAnalysis::processSpectrum(float* spectrum, const DenoiseFrameParams& p) {
    computePower(spectrum);
    bool audible = false;
    for (int k = 0; k <= B; ++k)
        audible = audible || power_[k] > kTiny;
    // A silent frame leaves before tracking and learning, so gaps in the input do not pull the
    // profile towards zero.
    if (!audible)
        return;
    if (p.adaptive == 1.0f) {
        track();
        profileValid_ = true;
    }
    if (p.learnProfile == 1.0f) {
        framesAveraged_ += 1.0f;
        // Running mean without a stored sum: with a mean of 2 over three frames, a power of 6
        // gives 2 + (6 - 2) / 4 = 3. The first frame is copied, which discards whatever the
        // profile held.
        if (framesAveraged_ > 1.0f) {
            for (int k = 0; k <= B; ++k)
                noiseProfile_[k] += (power_[k] - noiseProfile_[k]) / framesAveraged_;
        } else {
            std::copy(power_, power_ + kBins, noiseProfile_);
        }
        profileValid_ = true;
        return;
    }
    if (profileValid_)
        reduce(spectrum, p);
}

// Follows the noise while signal comes and goes. Power is smoothed into s, whose minimum drops at
// once with s but climbs slowly, by about 0.2% of the gap per frame under a steady level. The
// result overwrites noiseProfile_, so a profile learned earlier is lost once adaptive mode runs.
void DenoiseAnalysis::track() {
    for (int k = 0; k <= B; ++k) {
        const float P = power_[k];
        const float s = 0.7f * trackSPrev_[k] + 0.3f * P;
        const float smin = trackSMinPrev_[k] < s ? 0.998f * trackSMinPrev_[k] +
                                                       0.009999872f * (s - 0.8f * trackSPrev_[k])
                                                 : s;
        // A level well above its minimum counts as signal. As prob nears 1, ad nears 1 and the
        // noise estimate freezes; at prob 0 it takes 5% of the new power. From a zero state with P
        // = 1: s = 0.3, smin = 0.003, prob = 0.8, ad = 0.99, noise = 0.01.
        const float presence = s / smin > presenceThreshold_[k] ? 1.0f : 0.0f;
        const float prob = 0.2f * trackPPrev_[k] + 0.8f * presence;
        const float ad = 0.95f + 0.05f * prob;
        const float noise = ad * trackNoise_[k] + (1.0f - ad) * P;
        trackS_[k] = s;
        trackSMin_[k] = smin;
        trackP_[k] = prob;
        trackNoise_[k] = noise;
        trackSPrev_[k] = s;
        trackSMinPrev_[k] = smin;
        trackPPrev_[k] = prob;
        noiseProfile_[k] = noise;
    }
}

void DenoiseAnalysis::maskingModel(float maxOversubtraction) {
    // Estimated signal power left after subtracting the noise; the floor keeps the logarithms
    // below finite.
    for (int k = 0; k <= B; ++k)
        maskX_[k] = std::max(power_[k] - noiseProfile_[k], kTiny);
    float energy[kBands] = {};
    float sumX[kBands] = {};
    float sumLog[kBands] = {};
    int count[kBands] = {};
    for (int k = 0; k <= B; ++k) {
        const int b = bandOfBin_[k];
        if (b >= kBands)
            continue;
        if (k != 0)
            energy[b] += maskX_[k];
        sumX[b] += maskX_[k];
        sumLog[b] += std::log10(maskX_[k]);
        count[b] += 1;
    }
    float tb[kBands + 1] = {};
    float lastTb = 0.0f;
    bool haveTb = false;
    for (int b = 0; b < kBands; ++b) {
        if (count[b] == 0)
            continue;
        float spread = 0.0f;
        for (int j = 0; j < kBands; ++j)
            spread += spreading_[b][j] * energy[j];
        const float cnt = static_cast<float>(count[b]);
        const float a = sumX[b] / cnt;
        const float g = sumLog[b] / cnt;
        // Tonality from spectral flatness: g is the log of the geometric mean, a the arithmetic
        // mean. Equal means give 0 (noise-like), a gap of six decades or more gives 1 (tonal). In
        // band 8 a gap of three decades gives t = 0.5 and an offset of 0.5 * 23.5 + 0.5 * 5.5 =
        // 14.5 dB.
        const float t = std::min((g - std::log10(a)) * -0.16666667f, 1.0f);
        const float offset = t * (14.5f + static_cast<float>(b) + 1.0f) + (1.0f - t) * 5.5f;
        tb[b] = 10.0f * std::log10(spread) - offset - 10.0f * std::log10(spreadingSum_[b]);
        lastTb = tb[b];
        haveTb = true;
    }
    // Bins beyond band 24 take its threshold (the highest band that has bins).
    tb[kBands] = haveTb ? lastTb : 0.0f;
    float tmax = -INFINITY, tmin = INFINITY;
    for (int k = 0; k <= B; ++k) {
        const float t = std::max(tb[bandOfBin_[k]] + calibration_[k], hearingThreshold_[k]);
        maskT_[k] = t;
        tmax = std::max(tmax, t);
        tmin = std::min(tmin, t);
    }
    // Equal thresholds would make range zero and the division below meaningless, so no bin is
    // favoured.
    if (!(tmax > tmin)) {
        std::fill(std::begin(oversubtraction_), std::end(oversubtraction_), 1.0f);
        return;
    }
    const float range = tmax - tmin;
    for (int k = 0; k <= B; ++k) {
        // Bins with the lowest threshold, where leftover noise is least masked, get the full
        // factor, those with the highest get 1. With a maximum of 5, r = 0.25 gives 4.
        const float r = (maskT_[k] - tmin) / range;
        oversubtraction_[k] = (1.0f - r) * maxOversubtraction + r;
    }
}

void DenoiseAnalysis::reduce(float* spectrum, const DenoiseFrameParams& p) {
    if (p.transientSensitivity > 1.0f) {
        // Flux sums only the rises in magnitude, so decays do not register. The mean already
        // includes this frame; a sensitivity of 3 flags a frame whose flux exceeds twice the mean.
        float flux = 0.0f;
        for (int k = 0; k <= B; ++k)
            flux += std::max(0.0f, std::sqrt(power_[k]) - std::sqrt(previousPower_[k]));
        fluxCount_ += 1.0f;
        fluxMean_ = fluxCount_ <= 1.0f ? flux : fluxMean_ + (flux - fluxMean_) / fluxCount_;
        std::copy(power_, power_ + kBins, previousPower_);
        transient_ = flux > (5.0f - p.transientSensitivity) * fluxMean_;
    }
    if (p.maxOversubtraction > 1.0f && p.adaptive == 0.0f) {
        maskingModel(p.maxOversubtraction);
    } else {
        std::fill(std::begin(oversubtraction_), std::end(oversubtraction_), 1.0f);
    }
    for (int k = 0; k <= B; ++k)
        noiseEstimate_[k] = p.adaptive == 0.0f
                                ? noiseProfile_[k] * p.thresholdGain * oversubtraction_[k]
                                : noiseProfile_[k] * p.thresholdGain;
    if (p.adaptive == 0.0f) {
        for (int k = 0; k <= B; ++k) {
            const float P = power_[k];
            // Rises are smoothed but falls are taken at once: from 0, a power of 1 with
            // coefficient 0.9 gives 0.1. The gate below thus opens late on short peaks and closes
            // without delay.
            smoothedPower_[k] =
                previousSmoothed_[k] < P
                    ? (1.0f - p.smoothingCoef) * P + p.smoothingCoef * previousSmoothed_[k]
                    : P;
            previousSmoothed_[k] = smoothedPower_[k];
        }
    }
    const bool sqrtRule = p.adaptive == 1.0f;
    // The sensitivity is tested again because transient_ keeps its last value while detection is
    // off.
    const bool transientRule = !sqrtRule && transient_ && p.transientSensitivity > 1.0f;
    // For P = 4 and n = 3 the adaptive rule gives 0.5 and the transient rule 0.25, while the gate
    // passes the bin whole if its smoothed power reaches 3. A bin without noise keeps gain 1, and
    // P > n ensures a nonzero divisor.
    for (int k = 0; k <= B; ++k) {
        const float n = noiseEstimate_[k];
        const float P = power_[k];
        float g;
        if (sqrtRule) {
            g = n <= kTiny ? 1.0f : (P > n ? std::sqrt((P - n) / P) : 0.0f);
        } else if (transientRule) {
            g = n <= kTiny ? 1.0f : (P > n ? (P - n) / P : 0.0f);
        } else {
            g = n > kTiny && smoothedPower_[k] < n ? 0.0f : 1.0f;
        }
        if (k == 0) {
            slotGain_[0] = g;
        } else if (k == B) {
            slotGain_[1] = g;
        } else {
            slotGain_[2 * k] = g;
            slotGain_[2 * k + 1] = g;
        }
    }
    for (int i = 0; i < N; ++i) {
        cleanSpectrum_[i] = spectrum[i] * slotGain_[i];
        removedSpectrum_[i] = spectrum[i] - cleanSpectrum_[i];
    }
    if (p.residualAmount > 0.0f) {
        residualCount_ += 1.0f;
        for (int i = 0; i < N; ++i) {
            // The floor of 0.02 bounds the division below, and as the envelope is never under the
            // current value, a positive slot divided by it is at most 1.
            const float a = std::max(removedSpectrum_[i], 0.02f);
            residualEnvelope_[i] =
                residualCount_ <= 1.0f ? a : std::max(residualEnvelope_[i] * residualDecay_, a);
        }
        for (int i = 0; i < N; ++i) {
            if (removedSpectrum_[i] > kTiny)
                removedSpectrum_[i] = (1.0f - p.residualAmount) * removedSpectrum_[i] +
                                      p.residualAmount * removedSpectrum_[i] / residualEnvelope_[i];
        }
    }
    for (int i = 0; i < N; ++i)
        outSpectrum_[i] = p.noiseOnly != 0.0f
                              ? removedSpectrum_[i]
                              : cleanSpectrum_[i] + p.floorGain * removedSpectrum_[i];
    // Crossfade with the untouched input, which spectrum still holds up to this point.
    for (int i = 0; i < N; ++i)
        spectrum[i] = p.mix * outSpectrum_[i] + (1.0f - p.mix) * spectrum[i];
}

} // namespace velotone
