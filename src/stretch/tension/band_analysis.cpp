/*
 * Limits an audio frame to a frequency band through a windowed spectrum, with an optional shift of
 * the spectral envelope, and estimates a frame's pitch period by autocorrelation or by difference
 * sums. The free functions do the resampling, smoothing and lag sums that the member functions
 * build on. The constructor sizes the work buffers from the largest FFT size and picks the
 * difference-sum routine once. The band filter and both estimators share spectrumWork_, so each
 * call overwrites what the one before left there, and one object must not serve two calls at once.
 */
#include "stretch/tension/band_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <stdexcept>

namespace velotone {

namespace {

// dst value of linearResample at position x.
inline float lerpAt(const float* src, int32_t n, float x) noexcept {
    // With n = 4 and m = 8 the last position is 3.5: k is 3 and both reads below land on src[3],
    // so nothing past the end is touched.
    const int32_t k = std::min(static_cast<int32_t>(x), n - 1);
    const float f = x - static_cast<float>(k);
    return (1.0f - f) * src[k] + f * src[std::min(k + 1, n - 1)];
}

// SSE2 has no minimum for signed 32-bit lanes, so a comparison mask picks b where a is greater and
// a elsewhere.
inline __m128i minEpi32(__m128i a, __m128i b) noexcept {
    const __m128i greater = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(greater, b), _mm_andnot_si128(greater, a));
}

} // namespace

void linearResampleScalar(const float* src, int32_t n, float* dst, int32_t m) noexcept {
    if (n <= 0 || m <= 0)
        return;
    // Each position is i * step, not a running sum, so rounding errors do not pile up and the SSE2
    // form can compute any four positions independently. src and dst must not overlap: stretching
    // in place would overwrite values still to be read.
    const float step = static_cast<float>(n) / static_cast<float>(m);
    for (int32_t i = 0; i < m; ++i)
        dst[i] = lerpAt(src, n, static_cast<float>(i) * step);
}

void linearResampleSse2(const float* src, int32_t n, float* dst, int32_t m) noexcept {
    if (n <= 0 || m <= 0)
        return;
    const float step = static_cast<float>(n) / static_cast<float>(m);
    // Four positions at once; the two source values of each are loaded one by one.
    const __m128 vstep = _mm_set1_ps(step);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128i last = _mm_set1_epi32(n - 1);
    const __m128i oneI = _mm_set1_epi32(1);
    __m128i vi = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i four = _mm_set1_epi32(4);
    alignas(16) int32_t k0[4], k1[4];
    int32_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const __m128 x = _mm_mul_ps(_mm_cvtepi32_ps(vi), vstep);
        // Truncates towards zero like the cast in lerpAt; rounding to nearest would pick other
        // source values.
        const __m128i k = minEpi32(_mm_cvttps_epi32(x), last);
        const __m128 f = _mm_sub_ps(x, _mm_cvtepi32_ps(k));
        _mm_store_si128(reinterpret_cast<__m128i*>(k0), k);
        _mm_store_si128(reinterpret_cast<__m128i*>(k1), minEpi32(_mm_add_epi32(k, oneI), last));
        const __m128 a = _mm_setr_ps(src[k0[0]], src[k0[1]], src[k0[2]], src[k0[3]]);
        const __m128 b = _mm_setr_ps(src[k1[0]], src[k1[1]], src[k1[2]], src[k1[3]]);
        // Keeps lerpAt's order of operations. The shorter a + f * (b - a) would round differently
        // and break the match with the scalar form.
        _mm_storeu_ps(dst + i, _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, f), a), _mm_mul_ps(f, b)));
        vi = _mm_add_epi32(vi, four);
    }
    for (; i < m; ++i)
        dst[i] = lerpAt(src, n, static_cast<float>(i) * step);
}

void linearResample(const float* src, int32_t n, float* dst, int32_t m) noexcept {
    linearResampleSse2(src, n, dst, m);
}

// The backward pass cancels the phase shift of the forward one, so peaks stay where they were,
// while the attenuation of the biquad is applied twice. The input is saved before x[k] is
// overwritten because the next two steps need it.
void zeroPhaseLowpass(const LowpassCoefficients& c, float* x, int32_t n) noexcept {
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
        const float in = x[k];
        const float y = c.b0 * in + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        x[k] = y;
    }
    x1 = x2 = y1 = y2 = 0.0f;
    for (int32_t k = n - 1; k >= 0; --k) {
        const float in = x[k];
        const float y = c.b0 * in + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        x[k] = y;
    }
}

namespace {

// One term of a lag's difference sum.
inline float lagTerm(float a, float b) noexcept {
    return std::fabs(a - b);
}

} // namespace

// start is both the position of the reference segment and the smallest lag, hence the offset 2 *
// start. W is inclusive: W = 384 adds 49 terms per lag.
void differenceSumsScalar(const float* x, int32_t start, int32_t W, int32_t lags,
                          float* sums) noexcept {
    const float* b = x + 2 * start;
    for (int32_t l = 0; l < lags; ++l) {
        float sum = 0.0f;
        for (int32_t j = 0; j <= W; j += 8)
            sum += lagTerm(x[start + j], b[l + j]);
        sums[l] = sum;
    }
}

void differenceSumsSse2(const float* x, int32_t start, int32_t W, int32_t lags,
                        float* sums) noexcept {
    // Lane t of accumulator k holds lag l + 4k + t; every lag still adds its terms in the
    // order j = 0, 8, 16, ... (fabs clears the sign bit, as the mask does).
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const float* b = x + 2 * start;
    int32_t l = 0;
    // One broadcast reference value serves 32 lags. Since l + 32 <= lags, a block reads nothing
    // that the scalar form would not read too.
    for (; l + 32 <= lags; l += 32) {
        __m128 acc[8];
        for (auto& v : acc)
            v = _mm_setzero_ps();
        for (int32_t j = 0; j <= W; j += 8) {
            const __m128 a = _mm_set1_ps(x[start + j]);
            const float* bj = b + l + j;
            for (int32_t k = 0; k < 8; ++k)
                acc[k] = _mm_add_ps(acc[k],
                                    _mm_and_ps(_mm_sub_ps(a, _mm_loadu_ps(bj + 4 * k)), absMask));
        }
        for (int32_t k = 0; k < 8; ++k)
            _mm_storeu_ps(sums + l + 4 * k, acc[k]);
    }
    for (; l + 4 <= lags; l += 4) {
        __m128 acc = _mm_setzero_ps();
        for (int32_t j = 0; j <= W; j += 8)
            acc = _mm_add_ps(
                acc, _mm_and_ps(_mm_sub_ps(_mm_set1_ps(x[start + j]), _mm_loadu_ps(b + l + j)),
                                absMask));
        _mm_storeu_ps(sums + l, acc);
    }
    for (; l < lags; ++l) {
        float sum = 0.0f;
        for (int32_t j = 0; j <= W; j += 8)
            sum += lagTerm(x[start + j], b[l + j]);
        sums[l] = sum;
    }
}

namespace {

// A power of two shares no bit with its predecessor, whereas 768 & 767 leaves 512 and is refused.
// Zero would pass the bit test, so lo must be at least 1.
bool isPowerOfTwoIn(int32_t n, int32_t lo, int32_t hi) {
    return n >= lo && n <= hi && (n & (n - 1)) == 0;
}

} // namespace

BandAnalysis::BandAnalysis(float sampleRate, int32_t size0) : size0_(size0) {
    // The negated comparison also refuses a NaN rate. Both checks come before the first
    // allocation.
    if (!isPowerOfTwoIn(size0, kMinFftSize, kMaxFftSize) || !(sampleRate > 0.0f))
        throw std::invalid_argument("band analysis: unusable size or rate");
    const float rateScale = sampleRate * (1.0f / 44100.0f);
    spectrumWork_ = AlignedBuffer<float, 32>(static_cast<size_t>(2 * size0 + 2));
    // The autocorrelation form reads n/2 values of which only n/4 are ever written; at low rates
    // trunc(2 * rateScale * size0) would be shorter than that, so hold at least size0/2 + 1.
    const auto decimated = static_cast<int32_t>(2.0f * rateScale * static_cast<float>(size0));
    decimatedFrame_ =
        AlignedBuffer<float, 32>(static_cast<size_t>(std::max(decimated, size0 / 2 + 1)));
    warpedEnvelope_ = AlignedBuffer<float, 32>(static_cast<size_t>(size0));
    envelope_ = AlignedBuffer<float, 32>(static_cast<size_t>(size0));
    phases_ = AlignedBuffer<float, 32>(static_cast<size_t>(size0));
    magnitudes_ = AlignedBuffer<float, 32>(static_cast<size_t>(size0));
    // A search covers at most the lags from an eighth to half of the frame, so size0 / 2 sums are
    // enough.
    lagSums_ = AlignedBuffer<float, 32>(static_cast<size_t>(size0 / 2));
    windowTables_ = AlignedBuffer<float, 32>(static_cast<size_t>(kWindowTables) * kMaxFftSize);
    for (int32_t k = 0; k < kWindowTables; ++k) {
        const int32_t n = kMinFftSize << k;
        float* w = windowTables_.data() + k * kMaxFftSize;
        for (int32_t i = 0; i < n; ++i) {
            // Dividing by n + 1 keeps t inside -1 ... 1, so the end points do not vanish: for n =
            // 256 the first t is -255/257 and the weight about 0.0155.
            const double t = (i - (n - 1) / 2.0) * 2.0 / (n + 1);
            w[i] = static_cast<float>(1.0 - t * t);
        }
    }
    const float binRate = static_cast<float>(size0) / rateScale * 10.7666016f;
    // The coefficients are designed in double from the float rates.
    lowpass_[0] = LowpassCoefficients::design(800.0, 0.5, static_cast<double>(sampleRate));
    // This filter and the next run along spectrum bins in correctFormants, not along time, so
    // binRate takes the place of the sample rate.
    lowpass_[1] = LowpassCoefficients::design(1000.0, 1.0, static_cast<double>(binRate));
    lowpass_[2] = LowpassCoefficients::design(2000.0, 0.25, static_cast<double>(binRate));
    fft_ = FftEngine::create(size0, FftKind::Real);
    if (!fft_)
        throw std::invalid_argument("band analysis: no FFT engine for this size");
    // Chosen by a run-time check because AVX instructions fault on processors without them.
    differenceSums_ = queryCpuFeatures().avx ? differenceSumsAvx : differenceSumsSse2;
    fftSize_ = size0;
}

// Windows the frame, transforms it, shapes the spectrum and transforms back. The window is not
// undone, so the frame returns still tapered.
void BandAnalysis::bandLimit(float* frame, int32_t n, int32_t N, float fHi, float fLo,
                             float sampleRate, bool fadingIn, bool formantActive,
                             float formant) noexcept {
    float* x = spectrumWork_.data();
    // The transform reads x[0 ... N-1]: the frame fills [0, n), only the padding needs zeros.
    if (N > n)
        std::memset(x + n, 0, sizeof(float) * static_cast<size_t>(N - n));
    // For n = 1024 the logarithm of 1024.5 truncates to 10, and 10 - 8 selects table 2 with its
    // 1024 points. The added half keeps a power of two off the border between two integers.
    const int32_t k =
        static_cast<int32_t>(fastLog2(static_cast<float>(n) + 0.5f, Log2Mode::Truncate)) - 8;
    const float* w = windowTable(k);
    // The window is almost 1 at n / 2, so the untouched half joins the tapered one without a step.
    const int32_t flat = fadingIn ? n / 2 : 0;
    for (int32_t i = 0; i < flat; ++i)
        x[i] = frame[i];
    for (int32_t i = flat; i < n; ++i)
        x[i] = frame[i] * w[i];

    if (fftSize_ != N) {
        // Never taken by the engine (N is always size0); kept so a caller cannot run a
        // mismatched engine.
        fft_.reset();
        // Cleared first, so that after a failed creation the next call tries again instead of
        // using a null engine. The frame is left unchanged in that case.
        fftSize_ = 0;
        fft_ = FftEngine::create(N, FftKind::Real);
        if (!fft_)
            return;
        fftSize_ = N;
    }
    const double binsPerHz = 1.0 / (static_cast<double>(sampleRate) / N);
    const int32_t half = N / 2;
    // Band edges become pair indices by truncation: 1000 Hz at 48000 Hz and N = 1024 gives 21.33,
    // so pair 21.
    const auto hi = static_cast<int32_t>(static_cast<double>(fHi) * binsPerHz);
    const auto lo = static_cast<int32_t>(static_cast<double>(fLo) * binsPerHz);
    // Pairs from zeroFrom up and below zeroTo end as +0, so without formant correction (which
    // reads the whole spectrum) the transform computes only the pairs in between.
    const int32_t zeroFrom = std::max(std::min(hi, half), 0);
    const int32_t zeroTo = std::max(
        std::min(lo - static_cast<int32_t>(static_cast<float>(lo) / kEdgeDivisor), half), 0);
    if (formantActive) {
        fft_->transform(x, x, FftDirection::Forward);
        // Runs before the edge ramps because the envelope has to be measured on the full spectrum.
        correctFormants(x, N, formant);
    } else {
        fft_->transformPairs(x, x, zeroTo, zeroFrom);
    }

    // The bounds check matters when an edge lies above half the sample rate: ramp pairs from N / 2
    // up are skipped.
    const auto scalePair = [x, half](int32_t pair, float g) {
        if (pair >= 0 && pair < half) {
            x[2 * pair] *= g;
            x[2 * pair + 1] *= g;
        }
    };
    // Upper edge: a ramp of hi/16 pairs just below hi, nothing from hi up.
    int32_t width = static_cast<int32_t>(static_cast<float>(hi) / kEdgeDivisor);
    // With hi = 160 the width is 10 and pairs 150 ... 159 get 1.0, 0.9 ... 0.1. Below hi = 16 the
    // width is 0, the loop does not run and nothing divides by it.
    int32_t s = std::max(hi - width, 0);
    for (int32_t i = 0; i < width; ++i)
        scalePair(s + i, 1.0f - static_cast<float>(i) / static_cast<float>(width));
    // The cleared pairs stay +0 through the scaling by 1/N, so they are left out of it.
    std::fill(x + 2 * zeroFrom, x + N, 0.0f);
    // Lower edge: a ramp of lo/16 pairs just below lo, nothing under it.
    width = static_cast<int32_t>(static_cast<float>(lo) / kEdgeDivisor);
    // With lo = 160, pairs 150 ... 159 get 0, 0.1 ... 0.9 and pair 160 keeps its full value.
    s = lo - width;
    for (int32_t i = 0; i < width; ++i)
        scalePair(std::max(s, 0) + i, static_cast<float>(i) / static_cast<float>(width));
    std::fill(x, x + 2 * zeroTo, 0.0f);

    x[0] *= 0.5f;
    x[1] = 0.0f;
    const float scale = 1.0f / static_cast<float>(N);
    for (int32_t i = 2 * zeroTo; i < 2 * zeroFrom; ++i)
        x[i] *= scale;
    fft_->transform(x, x, FftDirection::Backward);
    std::memcpy(frame, x, sizeof(float) * static_cast<size_t>(n));
}

// Smooths the magnitudes into an envelope, stretches a copy by F and multiplies each magnitude by
// the ratio of the two. Phases are kept, so the harmonics stay at their frequencies while the
// envelope over them moves. F must be positive.
void BandAnalysis::correctFormants(float* X, int32_t N, float F) noexcept {
    float* envelope = envelope_.data();
    float* warped = warpedEnvelope_.data();
    float* phases = phases_.data();
    float* magnitudes = magnitudes_.data();
    std::memset(envelope, 0, sizeof(float) * static_cast<size_t>(N));
    std::memset(warped, 0, sizeof(float) * static_cast<size_t>(N));
    const int32_t h = N / 2;
    for (int32_t k = 0; k < h; ++k) {
        const float re = X[2 * k], im = X[2 * k + 1];
        phases[k] = std::atan2(im, re);
        magnitudes[k] = std::sqrt(re * re + im * im);
    }
    std::memcpy(envelope, magnitudes, sizeof(float) * static_cast<size_t>(h));
    zeroPhaseLowpass(lowpass_[2], envelope, h);

    const float invF = 1.0f / F;
    if (F >= 1.0f) {
        // F = 2 with h = 512 spreads the lower 256 envelope values over all 512 bins.
        const auto from = static_cast<int32_t>(static_cast<float>(h) * invF + 0.5f);
        linearResample(envelope, from, warped, h);
    } else {
        // F = 0.5 with h = 512 squeezes the envelope into 256 bins; the bins above keep the zeros
        // set at the start.
        const auto to = static_cast<int32_t>(static_cast<float>(h) / invF + 0.5f);
        linearResample(envelope, h, warped, std::min(to, h));
    }
    // A zero envelope would divide by zero, so such a bin gets the neutral ratio 1.
    for (int32_t k = 0; k < h; ++k)
        envelope[k] = std::fabs(envelope[k]) > 0.0f ? warped[k] / envelope[k] : 1.0f;
    // Smoothing the ratio as well keeps the gain from jumping between neighbouring bins.
    zeroPhaseLowpass(lowpass_[1], envelope, h);

    const float g = std::sqrt(invF);
    for (int32_t k = 0; k < h; ++k) {
        const float m = envelope[k] * magnitudes[k] * g;
        X[2 * k] = m * std::cos(phases[k]);
        X[2 * k + 1] = m * std::sin(phases[k]);
    }
}

float BandAnalysis::estimatePeriod(int32_t n, float* frame, float hint,
                                   const PeriodSearch& search) noexcept {
    // Longer frames would overrun the buffers sized from size0; they get the smallest period, 1,
    // as an answer.
    if (n <= 0 || n > size0_)
        return 1.0f;
    return search.autocorrelation ? autocorrelationPeriod(n, frame)
                                  : differencePeriod(n, frame, hint, search);
}

float BandAnalysis::autocorrelationPeriod(int32_t n, float* frame) noexcept {
    // Low-passing before keeping one value in four reduces aliasing.
    zeroPhaseLowpass(lowpass_[0], frame, n);
    const float* x = decimatedFrame_.data();
    linearResample(frame, n, decimatedFrame_.data(), n / 4);
    const int32_t m = n / 2;
    const int32_t M = m / 8;
    float* R = spectrumWork_.data();
    for (int32_t tau = 0; tau < M; ++tau) {
        double sum = 0.0;
        for (int32_t i = 0; i <= m - 2 - tau; ++i)
            sum += static_cast<double>(x[i]) * static_cast<double>(x[i + tau]);
        R[tau] = static_cast<float>(sum);
    }
    R[M] = 0.0f; // the walk and the refinement may look one lag past the last

    // Autocorrelation peaks at lag 0. The walk goes downhill until the values rise again, so that
    // the slope of that peak is not taken for a period. If they never rise, tau ends at M, where R
    // is 0, and the result is 1.
    auto tau = static_cast<int32_t>(m * 0.02);
    if (R[0] > R[tau]) {
        while (tau < M) {
            const bool rising = R[tau + 1] >= R[tau];
            ++tau;
            if (rising)
                break;
        }
    }
    int32_t k = tau;
    float best = 0.0f;
    for (int32_t t = tau; t < M; ++t) {
        // The strict comparison keeps the shortest of equally high lags.
        if (R[t] > 0.0f && R[t] > best) {
            best = R[t];
            k = t;
        }
    }
    double q = 0.0;
    if (R[k] != 0.0f) {
        q = k;
        if (k > 0) {
            const float a = R[k] - R[k - 1];
            const float b = R[k] - R[k + 1];
            // Vertex of the parabola through the peak and its neighbours: values 6, 10, 8 give a =
            // 4, b = 2 and a shift of 2/12 towards the higher side. The tiny constant keeps a flat
            // top from dividing by zero.
            q = k + static_cast<double>(a - b) / (2.0 * static_cast<double>(a + b) + 2e-30);
        }
    }
    // Lags count decimated values, four samples apart.
    const double P = 4.0 * q;
    return P == 0.0 ? 1.0f : static_cast<float>(P);
}

float BandAnalysis::differencePeriod(int32_t n, const float* frame, float hint,
                                     const PeriodSearch& search) noexcept {
    int32_t d = 1;
    if (search.decimateSearch && search.sizeMin > 0)
        d = std::max((n / search.sizeMin) * 2 - 1, 1);
    const int32_t nd = n / d;
    float* x = spectrumWork_.data();
    if (d > 1)
        linearResample(frame, n, x, nd);
    else
        std::memcpy(x, frame, sizeof(float) * static_cast<size_t>(nd));

    const int32_t lo = nd / 8, hi = nd / 2, W = hi - lo;
    int32_t start = lo, end = hi;
    if (hint > 0.0f) {
        // The hint is in full-rate samples. With nd = 1024 and d = 1, a hint of 300 searches lags
        // 268 ... 331.
        const auto c = static_cast<int32_t>(hint / static_cast<float>(d));
        start = std::max(c - nd / 32, lo);
        end = std::min(c + nd / 32, hi);
    }
    float best = 999999.0f;
    int32_t bestLag = 0;
    const int32_t lags = end - start;
    if (lags > 0) {
        // The sums read x up to 2 * start + (W rounded down to a multiple of 8) + lags - 1; with
        // a hint that passes the frame (about 1.375 * nd), and the values beyond it read zeros.
        const int32_t reach = 2 * start + W / 8 * 8 + lags;
        // The work area may still hold an earlier spectrum here, which would enter the sums.
        if (reach > nd)
            std::memset(x + nd, 0, sizeof(float) * static_cast<size_t>(reach - nd));
        float* sums = lagSums_.data();
        differenceSums_(x, start, W, lags, sums);
        for (int32_t l = 0; l < lags; ++l) {
            // Ties keep the shortest lag, so a silent frame yields start.
            if (sums[l] < best) {
                best = sums[l];
                bestLag = start + l;
            }
        }
    }
    // The result is a multiple of d: lag 40 at d = 7 means 280 samples. An empty range leaves
    // bestLag at 0, which becomes 1.
    return std::max(static_cast<float>(bestLag * d), 1.0f);
}

} // namespace velotone
