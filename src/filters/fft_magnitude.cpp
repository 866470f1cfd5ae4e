/*
 * Turns interleaved re/im pairs into magnitudes, once plainly and once four bins at a time with
 * SSE2. Both square in single precision, so a part near 1e20 already overflows to infinity.
 */
#include "filters/fft_magnitude.h"

#include <cmath>

#include <emmintrin.h>

namespace velotone {

namespace {

inline float magnitudeOne(float re, float im) {
    return std::sqrt(re * re + im * im);
}

} // namespace

void fftMagnitudeScalar(const float* spectrum, float* magnitudes, int32_t n) noexcept {
    const int32_t h = n / 2;
    for (int32_t k = 0; k < h; ++k)
        magnitudes[k] = magnitudeOne(spectrum[2 * k], spectrum[2 * k + 1]);
}

void fftMagnitudeSse2(const float* spectrum, float* magnitudes, int32_t n) noexcept {
    const int32_t h = n / 2;
    int32_t k = 0;
    // For n = 14, h is 7: one packed pass covers k = 0..3 and the plain tail k = 4..6.
    for (; k + 4 <= h; k += 4) {
        const __m128 a = _mm_loadu_ps(spectrum + 2 * k);
        const __m128 b = _mm_loadu_ps(spectrum + 2 * k + 4);
        // a holds re0 im0 re1 im1 and b holds re2 im2 re3 im3; the even lanes give re0..re3, the
        // odd ones im0..im3.
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        // sqrtps rounds like sqrtf, so the lanes equal the scalar results.
        _mm_storeu_ps(magnitudes + k,
                      _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
    }
    for (; k < h; ++k)
        magnitudes[k] = magnitudeOne(spectrum[2 * k], spectrum[2 * k + 1]);
}

} // namespace velotone
