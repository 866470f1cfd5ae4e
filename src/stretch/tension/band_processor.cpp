/*
 * Windows one band's input frames and builds its output hop by hop. analyse leaves the windowed
 * frame in work_ and, on the phase-vocoder path, also stores its polar spectrum, peaks and peak
 * frequencies. synthesise then rebuilds work_ from these through synthesisePhases, or takes it as
 * it is in the time domain, and adds or crossfades it into the accumulator. Both calls share this
 * state, so each synthesise needs the analyse of the same frame before it. firstFrame_ holds
 * through both calls and drops at the end of synthesise.
 */
#include "stretch/tension/band_processor.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "stretch/tension/tension_math.h"

namespace velotone {

namespace {

constexpr double kTwoPi = 6.283185307179586;

using phasemath::wrapOne;

// Polar form of the spectrum pairs, and the running average of the magnitudes.
inline void polarOne(const float* pair, float& phase, float& magnitude, float& smoothed) noexcept {
    const float re = pair[0];
    const float im = pair[1];
    phase = phasemath::atan2One(im, re);
    magnitude = 2.0f * std::sqrt(re * re + im * im);
    // The average already contains the new magnitude when synthesisePhases compares the two.
    smoothed = magnitude * (1.0f / 3.0f) + smoothed * (2.0f / 3.0f);
}

void toPolar(const float* pairs, float* phase, float* magnitude, float* smoothed,
             int32_t count) noexcept {
    int32_t k = 0;
    const __m128 third = _mm_set1_ps(1.0f / 3.0f), twoThirds = _mm_set1_ps(2.0f / 3.0f);
    for (; k + 4 <= count; k += 4) {
        const __m128 v0 = _mm_loadu_ps(pairs + 2 * k);
        const __m128 v1 = _mm_loadu_ps(pairs + 2 * k + 4);
        // Two registers hold four interleaved re, im pairs; the shuffles split them into four re
        // and four im.
        const __m128 re = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(phase + k, phasemath::atan24(im, re));
        const __m128 m = _mm_mul_ps(
            _mm_set1_ps(2.0f), _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
        _mm_storeu_ps(magnitude + k, m);
        const __m128 sm = _mm_loadu_ps(smoothed + k);
        _mm_storeu_ps(smoothed + k, _mm_add_ps(_mm_mul_ps(m, third), _mm_mul_ps(sm, twoThirds)));
    }
    for (; k < count; ++k)
        polarOne(pairs + 2 * k, phase[k], magnitude[k], smoothed[k]);
}

// Pairs from magnitudes (zero from bin `cutoff` up) and phases, the phases wrapped in place.
inline void rectOne(int32_t k, int32_t cutoff, const float* magnitude, float* phase,
                    float* pair) noexcept {
    const float a = k < cutoff ? magnitude[k] : 0.0f;
    // Wrapping bounds the phase that synthesisePhases keeps adding to, so it does not lose float
    // precision over a long run. Bins from the cutoff up are wrapped too, and keep their phase
    // while silent.
    phase[k] = wrapOne(phase[k]);
    float s, c;
    phasemath::sinCosOne(phase[k], s, c);
    pair[0] = a * c;
    pair[1] = a * s;
}

void toRect(const float* magnitude, float* phase, float* pairs, int32_t count,
            int32_t cutoff) noexcept {
    int32_t k = 0;
    const __m128i cut = _mm_set1_epi32(cutoff);
    for (; k + 4 <= count; k += 4) {
        const __m128i idx = _mm_add_epi32(_mm_set1_epi32(k), _mm_set_epi32(3, 2, 1, 0));
        // The comparison gives all ones below the cutoff and zeros from it on, so the AND clears
        // the magnitudes of the muted bins.
        const __m128 keep = _mm_castsi128_ps(_mm_cmplt_epi32(idx, cut));
        const __m128 a = _mm_and_ps(keep, _mm_loadu_ps(magnitude + k));
        const __m128 ph = phasemath::wrap4(_mm_loadu_ps(phase + k));
        _mm_storeu_ps(phase + k, ph);
        __m128 s, c;
        phasemath::sinCos4(ph, s, c);
        const __m128 re = _mm_mul_ps(a, c);
        const __m128 im = _mm_mul_ps(a, s);
        _mm_storeu_ps(pairs + 2 * k, _mm_unpacklo_ps(re, im));
        _mm_storeu_ps(pairs + 2 * k + 4, _mm_unpackhi_ps(re, im));
    }
    for (; k < count; ++k)
        rectOne(k, cutoff, magnitude, phase, pairs + 2 * k);
}

// sp[j] = wrap(prev[j] - anchorPrev) * s + anchor for begin <= j < end.
void lockPhases(float* sp, const float* prev, int32_t begin, int32_t end, float anchorPrev, float s,
                float anchor) noexcept {
    int32_t j = begin;
    const __m128 ap = _mm_set1_ps(anchorPrev), vs = _mm_set1_ps(s), va = _mm_set1_ps(anchor);
    for (; j + 4 <= end; j += 4) {
        const __m128 d = phasemath::wrap4(_mm_sub_ps(_mm_loadu_ps(prev + j), ap));
        _mm_storeu_ps(sp + j, _mm_add_ps(_mm_mul_ps(d, vs), va));
    }
    for (; j < end; ++j)
        sp[j] = wrapOne(prev[j] - anchorPrev) * s + anchor;
}

enum class WindowKind { Hann, BlackmanHarris };

double windowValue(WindowKind kind, int32_t i, int32_t n) {
    // Dividing by n - 1 makes the window symmetric, with its two end points at i = 0 and i = n -
    // 1.
    const double x = kTwoPi * i / (n - 1);
    if (kind == WindowKind::Hann)
        return (1.0 - std::cos(x)) / 2.0;
    const double x2 = 2.0 * kTwoPi * i / (n - 1);
    const double x3 = 3.0 * kTwoPi * i / (n - 1);
    return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(x2) - 0.01168 * std::cos(x3);
}

// Fills w[0 ... n-1], optionally scaled to a mean absolute value of 1.
void fillWindow(float* w, WindowKind kind, int32_t n, bool unitMean) {
    // The mean must be known before the first value is written, hence two passes. A Hann window
    // has a mean near 0.5, so at unit mean its peak is near 2.
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i)
        sum += std::fabs(windowValue(kind, i, n));
    const double mean = sum / n;
    for (int32_t i = 0; i < n; ++i) {
        const double v = windowValue(kind, i, n);
        w[i] = static_cast<float>(unitMean ? v / mean : v);
    }
}

// Swaps the two halves of buf[0 ... n-1].
inline void rotateHalves(float* buf, int32_t n) noexcept {
    const int32_t h = n / 2;
    for (int32_t i = 0; i < h; ++i)
        std::swap(buf[i], buf[h + i]);
}

} // namespace

BandProcessor::BandProcessor(float sampleRate, int32_t size, bool crossfadeMode, bool timeDomain)
    : sampleRate_(sampleRate), size_(size), crossfadeMode_(crossfadeMode), timeDomain_(timeDomain) {
    // A power of two shares no bit with the number below it: 64 & 63 is 0, but 48 & 47 is 32 and
    // is refused.
    if (size < 32 || (size & (size - 1)) != 0)
        throw std::invalid_argument("band processor: size must be a power of two from 32");
    const size_t n = static_cast<size_t>(size);
    const size_t wide = 2 * n + 16;
    analysisWindow_ = AlignedBuffer<float, 32>(n);
    synthesisWindow_ = AlignedBuffer<float, 32>(n);
    crossfadeWindow_ = AlignedBuffer<float, 32>(n);
    accumulator_ = AlignedBuffer<float, 32>(kAccumulatorSpan * n);
    magnitude_ = AlignedBuffer<float, 32>(wide);
    smoothedMagnitude_ = AlignedBuffer<float, 32>(wide);
    peakFrequency_ = AlignedBuffer<float, 32>(wide);
    work_ = AlignedBuffer<float, 32>(wide);
    previousPhase_ = AlignedBuffer<float, 32>(wide);
    phase_ = AlignedBuffer<float, 32>(wide);
    synthesisPhase_ = AlignedBuffer<float, 32>(wide);
    regionBounds_ = AlignedBuffer<int32_t, 32>(wide);
    peaks_ = AlignedBuffer<int32_t, 32>(wide);
    fillWindow(analysisWindow_.data(), WindowKind::Hann, size, true);
    fillWindow(synthesisWindow_.data(), WindowKind::BlackmanHarris, size, true);
    fillWindow(crossfadeWindow_.data(), WindowKind::Hann, size, false);
    // Made here rather than at the first phase-vocoder frame, so no block ever allocates.
    fft_ = FftEngine::create(size, FftKind::Real);
    if (!fft_)
        throw std::invalid_argument("band processor: no FFT of this size");
}

void BandProcessor::applyWindow(const float* w, float* buf, int32_t n, bool half) noexcept {
    int32_t i = 0;
    if (half) {
        // The flat value is taken from the middle, near the window's peak. A first frame has no
        // earlier frame overlapping its first half, so a rising window there would fade the start
        // in.
        const float flat = w[n / 2];
        for (; i < n / 2; ++i)
            buf[i] *= flat;
    }
    for (; i < n; ++i)
        buf[i] *= w[i];
}

// dst = src windowed as applyWindow would window it in place.
void BandProcessor::windowInto(const float* w, const float* src, float* dst, int32_t n,
                               bool half) noexcept {
    int32_t i = 0;
    if (half) {
        const float flat = w[n / 2];
        for (; i < n / 2; ++i)
            dst[i] = src[i] * flat;
    }
    for (; i < n; ++i)
        dst[i] = src[i] * w[i];
}

void BandProcessor::reset() noexcept {
    std::memset(accumulator_.data(), 0, accumulator_.size() * sizeof(float));
    accumulatorStart_ = 0;
    // The phases keep their old values. The flag makes the next phase-vocoder analyse copy the
    // analysed phases over the synthesis phases.
    firstFrame_ = true;
}

double BandProcessor::analyse(const float* frame, int32_t hop) noexcept {
    const int32_t n = size_;
    const int32_t h = n / 2;
    float* work = work_.data();
    // Phase advance of bin 1 over the input hop. A hop of 0 would make it 0, and the peak
    // frequencies below divide by it.
    const float omega = static_cast<float>((hop == 0 ? 1 : hop) * kTwoPi / n);
    const float binHz = sampleRate_ / static_cast<float>(n);

    // work[n ...] is never read, so only the frame itself is written.
    windowInto(analysisWindow_.data(), frame, work, n, firstFrame_);
    // work_ now holds all that synthesise needs in the time domain. The phases and the averaged
    // magnitudes are not updated on this path.
    if (timeDomain_)
        return 1.0;

    rotateHalves(work, n); // window centre at time 0
    fft_->transform(work, work, FftDirection::Forward);

    float* mag = magnitude_.data();
    float* ph = phase_.data();
    toPolar(work, ph, mag, smoothedMagnitude_.data(), h);
    float mean = 0.0f;
    const float invH = 1.0f / static_cast<float>(h);
    for (int32_t k = 0; k < h; ++k)
        mean += mag[k] * invH; // in bin order, as a running float sum
    meanMagnitude_ = mean;

    // Peaks in the lower half of the spectrum; peaks[0] is bin 0, h ends the list.
    int32_t* peaks = peaks_.data();
    int32_t count = 1;
    // Bin 0 is listed even when it is no peak, so the bins below the first real peak still have an
    // owner.
    peaks[0] = 0;
    for (int32_t k = 1; k <= n / 4; ++k) {
        // A peak must beat both neighbours by more than 0.001, so silence and flat stretches give
        // none.
        const float t = mag[k] - 0.001f;
        if (t > mag[k - 1] && t > mag[k + 1])
            peaks[count++] = k;
    }
    peaks[count] = h;
    peakCount_ = count;

    // Each peak owns the bins from the lowest magnitude between it and its lower neighbour.
    int32_t* bounds = regionBounds_.data();
    bounds[0] = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t a = peaks[i];
        const int32_t b = peaks[i + 1];
        // The midpoint stands when no bin lies below both ends; among equal minima the first one
        // wins.
        int32_t m = (a + b) / 2;
        float best = std::min(mag[a], mag[b]);
        if (a != b) {
            for (int32_t j = a; j < b; ++j) {
                if (mag[j] < best) {
                    best = mag[j];
                    m = j;
                }
            }
        }
        bounds[i + 1] = m;
    }
    // The last region runs to the end of the spectrum, whatever the search above found for it.
    bounds[count] = h;

    float* prev = previousPhase_.data();
    float* freq = peakFrequency_.data();
    int32_t kBest = 0;
    float fBest = 0.0f;
    float magBest = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t k = peaks[i];
        // What is left after removing the advance expected at the bin centre is the offset from
        // that centre. With N = 4096, hop 1024 and 44.1 kHz, omega is pi / 2; at k = 40 a rest of
        // pi / 8 is 0.25 bin, so the peak lies at 40.25 * 10.77 = 433 Hz.
        const float d = wrapOne((ph[k] - prev[k]) - static_cast<float>(k) * omega);
        freq[k] = (d / omega + static_cast<float>(k)) * binHz;
        if (mag[k] > magBest) {
            magBest = mag[k];
            kBest = k;
            fBest = freq[k];
        }
    }

    if (firstFrame_)
        std::memcpy(synthesisPhase_.data(), ph, static_cast<size_t>(h) * sizeof(float));
    // This must follow the peak loop, which needs the previous frame's phases. From here on
    // previousPhase_ holds the current frame's.
    std::memcpy(prev, ph, static_cast<size_t>(h) * sizeof(float));

    // The strongest peak gives the period: 433 Hz at 44.1 kHz is about 102 samples. A spectrum led
    // by bin 0, or a frequency below 1 Hz, counts as no period.
    if (kBest != 0 && fBest >= 1.0f)
        return static_cast<double>(sampleRate_ / fBest);
    return 1.0;
}

void BandProcessor::synthesisePhases(int32_t hop, double pitch, double duration) noexcept {
    const int32_t n = size_;
    const int32_t h = n / 2;
    const float binHz = sampleRate_ / static_cast<float>(n);
    const float omega = static_cast<float>(hop * kTwoPi / n);
    const float* mag = magnitude_.data();
    const float* smooth = smoothedMagnitude_.data();
    // analyse has already replaced these, so prev is the analysis phase of the frame being
    // synthesised.
    const float* prev = previousPhase_.data();
    const float* freq = peakFrequency_.data();
    const int32_t* peaks = peaks_.data();
    const int32_t* bounds = regionBounds_.data();
    float* sp = synthesisPhase_.data();
    const float stretch = static_cast<float>(duration * pitch);

    for (int32_t i = 0; i < peakCount_; ++i) {
        const int32_t k = peaks[i];
        const float m = mag[k];
        const float kf = static_cast<float>(k);
        // Advances the peak by its measured frequency over the output hop. A peak at 40.25 bins
        // with a hop of N / 2, where omega is pi, moves on by 40.25 * pi.
        sp[k] += (freq[k] - kf * binHz) * (omega / binHz) + kf * omega;
        if (meanMagnitude_ > m)
            sp[k] = prev[k]; // weak peaks restart from the analysis phase
        float s = stretch;
        // Since the average holds a third of m, this is true when m is more than twice the earlier
        // average. From an average of 1, m = 2.1 gives 1.5 * 1.367 = 2.05 and is an onset; m = 1.9
        // gives 1.95 and is not.
        if (m > 1.5f * smooth[k]) { // an onset keeps its analysed phase offsets
            sp[k] = prev[k];
            s = 1.0f;
        }
        const float anchor = sp[k];
        const int32_t begin = bounds[i], end = bounds[i + 1];
        if (begin <= k && k < end) {
            // Bins after the peak see its phase as rewritten at j = k (+0 * s + anchor).
            lockPhases(sp, prev, begin, k, prev[k], s, anchor);
            lockPhases(sp, prev, k, end, prev[k], s, 0.0f * s + anchor);
        } else {
            // Reached when bins 0 and 1 are both listed: no bin between them is lower, the
            // midpoint is 0, and bin 0 gets an empty region. Bin 0 is then locked to the peak at
            // bin 1.
            lockPhases(sp, prev, begin, end, prev[k], s, anchor);
        }
    }

    // Nothing above the output Nyquist frequency survives the later resampling by pitch.
    const double limit =
        (static_cast<double>(sampleRate_) * 0.5 / pitch) / static_cast<double>(binHz);
    // The limit is N / (2 * pitch) bins: at N = 4096 and pitch 2, bins from 1024 up are muted.
    // Comparing before the cast keeps huge limits out of the conversion, and a NaN limit gives 0.
    const int32_t cutoff = limit >= n ? n : limit > 0.0 ? static_cast<int32_t>(limit) : 0;
    float* work = work_.data();
    toRect(mag, sp, work, h, cutoff);
    // toPolar doubled every magnitude; bin 0 is brought back to its single value and left without
    // an imaginary part.
    work[0] *= 0.5f;
    work[1] = 0.0f;
    const float scale = 1.0f / static_cast<float>(n);
    for (int32_t i = 0; i < n; ++i)
        work[i] *= scale;
    fft_->transform(work, work, FftDirection::Backward);
    // Undoes the rotation made in analyse, so the frame lines up with the window again.
    rotateHalves(work, n);
}

void BandProcessor::synthesise(float* frame, int32_t hop, double pitch, double duration) noexcept {
    const int32_t n = size_;
    const int32_t h = n / 2;
    // The hop becomes a copy length and a shift. Above N it would run past the live values, and a
    // negative one would turn into a huge size_t.
    hop = std::clamp(hop, int32_t{0}, n);
    if (!timeDomain_)
        synthesisePhases(hop, pitch, duration);

    float* work = work_.data();
    float* acc = accumulator_.data() + accumulatorStart_;
    if (crossfadeMode_) {
        const float* w = crossfadeWindow_.data();
        for (int32_t i = 0; i < n; ++i) {
            // On the first frame there is nothing to fade from, so the first half replaces the
            // accumulator outright.
            const float wi = (firstFrame_ && i < h) ? 1.0f : w[i];
            acc[i] = work[i] * wi + acc[i] * (1.0f - wi);
        }
    } else {
        // The synthesis window and the sum in one pass; same products as windowing first.
        const float* w = synthesisWindow_.data();
        int32_t i = 0;
        // The loops here stop at i = h, and the loops after them go on from there with the
        // window's falling half.
        if (firstFrame_) {
            const float flat = w[h];
            if (timeDomain_) {
                for (; i < h; ++i)
                    acc[i] += work[i] * flat;
            } else {
                for (; i < h; ++i)
                    acc[i] += (work[i] * flat) * 0.25f;
            }
        }
        if (timeDomain_) {
            for (; i < n; ++i)
                acc[i] += work[i] * w[i];
        } else {
            for (; i < n; ++i)
                acc[i] += (work[i] * w[i]) * 0.25f;
        }
    }

    std::memcpy(frame, acc, static_cast<size_t>(hop) * sizeof(float));
    // Shifting the accumulator left by hop is moving its start right; everything past the live
    // N values is 0. The live values move back to the front only when the next shift could
    // leave the buffer, and what they leave behind is cleared.
    accumulatorStart_ += hop;
    const auto span = static_cast<int32_t>(accumulator_.size());
    // Leaves room for the next frame and a shift of up to N after it. With N = 1024, a span of
    // 4096 and hops of 684, the start goes to 684, 1368 and 2052; 2052 + 2048 exceeds 4096, so the
    // third call moves the live values back.
    if (accumulatorStart_ + 2 * n > span) {
        float* base = accumulator_.data();
        std::memmove(base, base + accumulatorStart_, static_cast<size_t>(n) * sizeof(float));
        // Clears up to the old end of the live values, so later frames add onto zeros.
        std::memset(base + n, 0, static_cast<size_t>(accumulatorStart_) * sizeof(float));
        accumulatorStart_ = 0;
    }
    firstFrame_ = false;
}

} // namespace velotone
