/*
 * Turns a block of samples into one number that grows with the change in its spectrum since the
 * previous block. OnsetFunction windows the block into its own buffer, FrameSpectrum transforms
 * that buffer, and the magnitudes are compared with those kept from the last call. Blocks must
 * therefore arrive in time order, with one instance for each stream.
 */
#include "analysis/beat/onset_function.h"

#include <algorithm>
#include <cmath>
#include <emmintrin.h>
#include <utility>

namespace velotone {

// At 44100 Hz the product is about 512.001 and the hop 512; at 48000 Hz it is 557.28 and the hop
// 557.
uint32_t beatStepSize(int32_t sampleRate) noexcept {
    const float p = float(sampleRate) * 0.0116100004f;
    const double q = double(p) + 0.0001;
    // Below 1 (and for rates outside the contract) the hop is 1; never convert a negative.
    if (!(q >= 1.0))
        return 1;
    if (q >= 2147483647.0)
        return 2147483647u;
    return uint32_t(q);
}

AnalysisWindow::AnalysisWindow(uint32_t length) : table_(length) {
    const float step = 1.0f / float(length);
    for (uint32_t i = 0; i < length; ++i)
        table_[i] = 0.5f - 0.5f * std::cos(float(i) * step * 6.2831855f);
}

namespace {

// Comparing with n / 2 keeps p from overflowing for large n. A block of 1114 gives 1024.
uint32_t largestPowerOfTwoNotAbove(uint32_t n) {
    uint32_t p = 1;
    while (p <= n / 2)
        p *= 2;
    return p;
}

} // namespace

// n_ is declared first because the buffer sizes use it; the transform writes bins 0 to n/2, hence
// the extra element.
FrameSpectrum::FrameSpectrum(uint32_t frameLength, const CpuFeatures& cpu)
    : n_(std::max<uint32_t>(2, largestPowerOfTwoNotAbove(frameLength))), fft_(createRealFft(cpu)),
      real_(n_ / 2 + 1), imag_(n_ / 2 + 1) {
    fft_->prepare(n_);
}

void FrameSpectrum::magnitudes(float* frame, float* mag) noexcept {
    const uint32_t half = n_ / 2;
    // A shift by half the length only multiplies bin k by (-1)^k, so magnitudes change by rounding
    // at most.
    for (uint32_t k = 0; k < half; ++k)
        std::swap(frame[k], frame[k + half]);
    fft_->forwardFloat(frame, real_.data(), imag_.data());
    // Bin n/2 is computed but left out of the magnitudes.
    magnitudeSse2(real_.data(), imag_.data(), mag, half);
}

static inline float magnitudeOne(float re, float im) {
    return std::sqrt(re * re + im * im);
}

void magnitudeScalar(const float* re, const float* im, float* mag, uint32_t count) noexcept {
    for (uint32_t k = 0; k < count; ++k)
        mag[k] = magnitudeOne(re[k], im[k]);
}

void magnitudeSse2(const float* re, const float* im, float* mag, uint32_t count) noexcept {
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m128 r = _mm_loadu_ps(re + k), i = _mm_loadu_ps(im + k);
        _mm_storeu_ps(mag + k, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i))));
    }
    for (; k < count; ++k)
        mag[k] = magnitudeOne(re[k], im[k]);
}

OnsetFunction::OnsetFunction(uint32_t frameLength, const CpuFeatures& cpu)
    : frameLength_(frameLength), halfLength_(frameLength / 2), window_(frameLength),
      windowed_(frameLength), magnitude_(std::max<uint32_t>(1, frameLength / 2)),
      previousMagnitude_(std::max<uint32_t>(1, frameLength / 2)), spectrum_(frameLength, cpu) {}

double OnsetFunction::processFrame(const float* frame) noexcept {
    const uint32_t N = frameLength_;
    const float* w = window_.data();
    float* x = windowed_.data();
    for (uint32_t i = 0; i < N; ++i)
        x[i] = w[i] * frame[i];
    const uint32_t n = spectrum_.size();
    float* m = magnitude_.data();
    // Bins above the transform's half size stay empty for non-power-of-two blocks.
    for (uint32_t k = n / 2; k < halfLength_; ++k)
        m[k] = 0.0f;
    spectrum_.magnitudes(x, m);
    float* prev = previousMagnitude_.data();
    double value = 0.0;
    for (uint32_t k = 0; k < halfLength_; ++k) {
        // Falls count like rises: a bin going from 3 to 5, or from 5 to 3, adds sqrt(25 - 9) = 4.
        const float diff = std::fabs(m[k] * m[k] - prev[k] * prev[k]);
        value += std::sqrt(double(diff));
        prev[k] = m[k];
    }
    return value;
}

} // namespace velotone
