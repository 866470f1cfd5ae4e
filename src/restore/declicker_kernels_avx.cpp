// The declicker's two long sums with 256-bit registers: four sums per register instead of two,
// each still starting at 0.0 and adding its terms in the same order (no fused multiply-add), so
// the results are those of the plain loops. Runs only after the processor and the operating
// system reported AVX; built with -mavx, so it uses nothing inline from outside this file.
#include <immintrin.h>

#include "restore/declicker_kernels.h"

namespace velotone::declick {

namespace {

inline void opaque(const double*& p) noexcept {
    __asm__("" : "+r"(p));
}

// Lags k0 .. k0 + 4B - 1 (k0 + 4B - 1 < N), as lagBlock of the SSE2 file.
template <int B> void lagBlockAvx(const double* x, int32_t N, int32_t k0, double* R) noexcept {
    const int32_t full = N - (k0 + 4 * B - 1);
    __m256d acc[B];
    for (int b = 0; b < B; ++b)
        acc[b] = _mm256_setzero_pd();
    for (int32_t n = 0; n < full; ++n) {
        const __m256d xn = _mm256_broadcast_sd(x + n);
        const double* p = x + n + k0;
        opaque(p);
        for (int b = 0; b < B; ++b)
            acc[b] = _mm256_add_pd(acc[b], _mm256_mul_pd(xn, _mm256_loadu_pd(p + 4 * b)));
    }
    for (int b = 0; b < B; ++b)
        _mm256_storeu_pd(R + k0 + 4 * b, acc[b]);
    for (int32_t k = k0; k < k0 + 4 * B; ++k) {
        double s = R[k];
        for (int32_t n = full; n < N - k; ++n)
            s += x[n] * x[n + k];
        R[k] = s;
    }
}

// Outputs n0 .. n0 + 4B - 1 over all P + 1 taps.
template <int B>
void errorBlockAvx(const double* a, const double* x, int32_t P, int32_t n0, double* e) noexcept {
    __m256d acc[B];
    for (int b = 0; b < B; ++b)
        acc[b] = _mm256_setzero_pd();
    for (int32_t j = 0; j <= P; ++j) {
        const __m256d aj = _mm256_broadcast_sd(a + j);
        const double* p = x + n0 - j;
        opaque(p);
        for (int b = 0; b < B; ++b)
            acc[b] = _mm256_add_pd(acc[b], _mm256_mul_pd(aj, _mm256_loadu_pd(p + 4 * b)));
    }
    for (int b = 0; b < B; ++b)
        _mm256_storeu_pd(e + n0 + 4 * b, acc[b]);
}

// Runs block(start) over [first, last) in blocks of `width`; a last partial block is moved back
// to end at `last`, recomputing a few sums of the block before it (same order, same values).
// Returns false, doing nothing, when the range is shorter than one block.
template <class Block>
bool coverRange(int32_t first, int32_t last, int32_t width, Block&& block) noexcept {
    if (last - first < width)
        return false;
    int32_t k = first;
    for (; k + width <= last; k += width)
        block(k);
    if (k < last)
        block(last - width);
    return true;
}

} // namespace

void autocorrelationAvx(const double* x, int32_t N, int32_t P, double* R) noexcept {
    const int32_t lags = P + 1;
    if (coverRange(0, lags, 32, [&](int32_t k) { lagBlockAvx<8>(x, N, k, R); }) ||
        coverRange(0, lags, 16, [&](int32_t k) { lagBlockAvx<4>(x, N, k, R); }) ||
        coverRange(0, lags, 8, [&](int32_t k) { lagBlockAvx<2>(x, N, k, R); }) ||
        coverRange(0, lags, 4, [&](int32_t k) { lagBlockAvx<1>(x, N, k, R); }))
        return;
    for (int32_t k = 0; k < lags; ++k) {
        double s = 0.0;
        for (int32_t n = 0; n < N - k; ++n)
            s += x[n] * x[n + k];
        R[k] = s;
    }
}

void predictionErrorAvx(const double* a, const double* x, int32_t N, int32_t P,
                        double* e) noexcept {
    if (coverRange(P, N, 32, [&](int32_t n) { errorBlockAvx<8>(a, x, P, n, e); }) ||
        coverRange(P, N, 16, [&](int32_t n) { errorBlockAvx<4>(a, x, P, n, e); }) ||
        coverRange(P, N, 8, [&](int32_t n) { errorBlockAvx<2>(a, x, P, n, e); }) ||
        coverRange(P, N, 4, [&](int32_t n) { errorBlockAvx<1>(a, x, P, n, e); }))
        return;
    for (int32_t n = P; n < N; ++n) {
        double s = 0.0;
        for (int32_t j = 0; j <= P; ++j)
            s += a[j] * x[n - j];
        e[n] = s;
    }
}

void envelopeSums8Avx(const double* const rows[8], const double* li, const double* d, int32_t k0,
                      int32_t k1, double acc[8]) noexcept {
    // Four k at a time: the products of four rows come out row by row and are transposed, so
    // that each register then holds one k for four rows and is added in k order.
    __m256d sum[2] = {_mm256_loadu_pd(acc), _mm256_loadu_pd(acc + 4)};
    int32_t k = k0;
    for (; k + 4 <= k1; k += 4) {
        const __m256d l = _mm256_loadu_pd(li + k), dk = _mm256_loadu_pd(d + k);
        for (int h = 0; h < 2; ++h) {
            __m256d p[4];
            for (int r = 0; r < 4; ++r)
                p[r] = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(rows[4 * h + r] + k), l), dk);
            const __m256d t0 = _mm256_unpacklo_pd(p[0], p[1]), t1 = _mm256_unpackhi_pd(p[0], p[1]);
            const __m256d t2 = _mm256_unpacklo_pd(p[2], p[3]), t3 = _mm256_unpackhi_pd(p[2], p[3]);
            __m256d s4 = sum[h];
            s4 = _mm256_add_pd(s4, _mm256_permute2f128_pd(t0, t2, 0x20)); // k
            s4 = _mm256_add_pd(s4, _mm256_permute2f128_pd(t1, t3, 0x20)); // k + 1
            s4 = _mm256_add_pd(s4, _mm256_permute2f128_pd(t0, t2, 0x31)); // k + 2
            s4 = _mm256_add_pd(s4, _mm256_permute2f128_pd(t1, t3, 0x31)); // k + 3
            sum[h] = s4;
        }
    }
    _mm256_storeu_pd(acc, sum[0]);
    _mm256_storeu_pd(acc + 4, sum[1]);
    for (int r = 0; r < 8; ++r) {
        double a = acc[r];
        for (int32_t t = k; t < k1; ++t)
            a += rows[r][t] * li[t] * d[t];
        acc[r] = a;
    }
}

} // namespace velotone::declick
