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

} // namespace velotone::declick
