// The difference sums of the period search eight lags per register (built with -mavx, run only
// when CpuFeatures reports AVX). Every lane adds its terms in the order j = 0, 8, 16, ... as the
// scalar twin does, with the same subtraction and absolute value, so the sums are the same bits.
#include <immintrin.h>

#include "stretch/tension/band_analysis.h"

namespace velotone {

void differenceSumsAvx(const float* x, int32_t start, int32_t W, int32_t lags,
                       float* sums) noexcept {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const float* b = x + 2 * start;
    int32_t l = 0;
    for (; l + 64 <= lags; l += 64) {
        __m256 acc[8];
        for (auto& v : acc)
            v = _mm256_setzero_ps();
        for (int32_t j = 0; j <= W; j += 8) {
            const __m256 a = _mm256_set1_ps(x[start + j]);
            const float* bj = b + l + j;
            for (int32_t k = 0; k < 8; ++k)
                acc[k] = _mm256_add_ps(
                    acc[k], _mm256_and_ps(_mm256_sub_ps(a, _mm256_loadu_ps(bj + 8 * k)), absMask));
        }
        for (int32_t k = 0; k < 8; ++k)
            _mm256_storeu_ps(sums + l + 8 * k, acc[k]);
    }
    for (; l + 8 <= lags; l += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int32_t j = 0; j <= W; j += 8)
            acc = _mm256_add_ps(acc, _mm256_and_ps(_mm256_sub_ps(_mm256_set1_ps(x[start + j]),
                                                                 _mm256_loadu_ps(b + l + j)),
                                                   absMask));
        _mm256_storeu_ps(sums + l, acc);
    }
    const __m128 absMask1 = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    for (; l < lags; ++l) {
        __m128 sum = _mm_setzero_ps();
        for (int32_t j = 0; j <= W; j += 8)
            sum = _mm_add_ss(
                sum,
                _mm_and_ps(_mm_sub_ss(_mm_set_ss(x[start + j]), _mm_set_ss(b[l + j])), absMask1));
        sums[l] = _mm_cvtss_f32(sum);
    }
    _mm256_zeroupper();
}

} // namespace velotone
