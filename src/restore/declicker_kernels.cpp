#include "restore/declicker_kernels.h"

#include <algorithm>
#include <emmintrin.h>

namespace velotone::declick {

void autocorrelationPlain(const double* x, int32_t N, int32_t P, double* R) noexcept {
    // Lags in the inner loop: each sum still runs over n in ascending order.
    std::fill(R, R + P + 1, 0.0);
    for (int32_t n = 0; n < N; ++n) {
        const int32_t lags = std::min(P, N - 1 - n);
        const double xn = x[n];
        for (int32_t k = 0; k <= lags; ++k)
            R[k] += xn * x[n + k];
    }
}

void predictionErrorPlain(const double* a, const double* x, int32_t N, int32_t P,
                          double* e) noexcept {
    for (int32_t n = P; n < N; ++n)
        e[n] = 0.0;
    // Taps in the outer loop keep each sum in tap order.
    for (int32_t j = 0; j <= P; ++j) {
        const double aj = a[j];
        for (int32_t n = P; n < N; ++n)
            e[n] += aj * x[n - j];
    }
}

namespace {

// Hides where p points from the optimiser: reusing loads from one pass in the next (shifted by
// one element) would hold them in registers and spill the accumulators.
inline void opaque(const double*& p) noexcept {
    __asm__("" : "+r"(p));
}

// Lags k0 .. k0 + 2B - 1 in B registers, held there over the n that all of them reach; each
// lag then finishes its own last few n. Requires k0 + 2B - 1 < N.
template <int B> void lagBlock(const double* x, int32_t N, int32_t k0, double* R) noexcept {
    const int32_t full = N - (k0 + 2 * B - 1);
    __m128d acc[B];
    for (int b = 0; b < B; ++b)
        acc[b] = _mm_setzero_pd();
    for (int32_t n = 0; n < full; ++n) {
        const __m128d xn = _mm_set1_pd(x[n]);
        const double* p = x + n + k0;
        opaque(p);
        for (int b = 0; b < B; ++b)
            acc[b] = _mm_add_pd(acc[b], _mm_mul_pd(xn, _mm_loadu_pd(p + 2 * b)));
    }
    for (int b = 0; b < B; ++b)
        _mm_storeu_pd(R + k0 + 2 * b, acc[b]);
    for (int32_t k = k0; k < k0 + 2 * B; ++k) {
        double s = R[k];
        for (int32_t n = full; n < N - k; ++n)
            s += x[n] * x[n + k];
        R[k] = s;
    }
}

// Outputs n0 .. n0 + 2B - 1 in B registers over all P + 1 taps.
template <int B>
void errorBlock(const double* a, const double* x, int32_t P, int32_t n0, double* e) noexcept {
    __m128d acc[B];
    for (int b = 0; b < B; ++b)
        acc[b] = _mm_setzero_pd();
    for (int32_t j = 0; j <= P; ++j) {
        const __m128d aj = _mm_set1_pd(a[j]);
        const double* p = x + n0 - j;
        opaque(p);
        for (int b = 0; b < B; ++b)
            acc[b] = _mm_add_pd(acc[b], _mm_mul_pd(aj, _mm_loadu_pd(p + 2 * b)));
    }
    for (int b = 0; b < B; ++b)
        _mm_storeu_pd(e + n0 + 2 * b, acc[b]);
}

} // namespace

void autocorrelationSse2(const double* x, int32_t N, int32_t P, double* R) noexcept {
    // Eight registers (16 lags) keep both adders busy; the last few lags take smaller blocks.
    int32_t k = 0;
    for (; P + 1 - k >= 16; k += 16)
        lagBlock<8>(x, N, k, R);
    if (P + 1 - k >= 8) {
        lagBlock<4>(x, N, k, R);
        k += 8;
    }
    if (P + 1 - k >= 4) {
        lagBlock<2>(x, N, k, R);
        k += 4;
    }
    if (P + 1 - k >= 2) {
        lagBlock<1>(x, N, k, R);
        k += 2;
    }
    if (k == P) {
        double s = 0.0;
        for (int32_t n = 0; n < N - k; ++n)
            s += x[n] * x[n + k];
        R[k] = s;
    }
}

void predictionErrorSse2(const double* a, const double* x, int32_t N, int32_t P,
                         double* e) noexcept {
    int32_t n = P;
    for (; N - n >= 16; n += 16)
        errorBlock<8>(a, x, P, n, e);
    if (N - n >= 8) {
        errorBlock<4>(a, x, P, n, e);
        n += 8;
    }
    if (N - n >= 4) {
        errorBlock<2>(a, x, P, n, e);
        n += 4;
    }
    if (N - n >= 2) {
        errorBlock<1>(a, x, P, n, e);
        n += 2;
    }
    if (n < N) {
        double s = 0.0;
        for (int32_t j = 0; j <= P; ++j)
            s += a[j] * x[n - j];
        e[n] = s;
    }
}

} // namespace velotone::declick
