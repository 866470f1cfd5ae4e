// The two long sums of the declicker's frame step, each with a plain loop and SSE2 and AVX twins
// that give its bits: every sum still starts at 0.0 and adds its terms in the same order, the
// vector lanes only run several sums side by side.
#pragma once

#include <cstdint>

namespace velotone::declick {

// R[k] = sum over n = 0 .. N-1-k of x[n] * x[n + k], n ascending, for k = 0 .. P (unscaled).
void autocorrelationPlain(const double* x, int32_t N, int32_t P, double* R) noexcept;
void autocorrelationSse2(const double* x, int32_t N, int32_t P, double* R) noexcept;
// Only after CpuFeatures reported AVX.
void autocorrelationAvx(const double* x, int32_t N, int32_t P, double* R) noexcept;

// e[n] = sum over j = 0 .. P of a[j] * x[n - j], j ascending, for n = P .. N-1 (e below P is
// not written).
void predictionErrorPlain(const double* a, const double* x, int32_t N, int32_t P,
                          double* e) noexcept;
void predictionErrorSse2(const double* a, const double* x, int32_t N, int32_t P,
                         double* e) noexcept;
// Only after CpuFeatures reported AVX.
void predictionErrorAvx(const double* a, const double* x, int32_t N, int32_t P, double* e) noexcept;

// acc[r] += (rows[r][k] * li[k]) * d[k] for k = k0 .. k1-1 ascending, r < 8: eight rows' sums of
// the LDL^T factorisation side by side. Only after CpuFeatures reported AVX.
void envelopeSums8Avx(const double* const rows[8], const double* li, const double* d, int32_t k0,
                      int32_t k1, double acc[8]) noexcept;

} // namespace velotone::declick
