// The twiddle factors of the library's FFTs (FftEngine and RealFft).
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace velotone {

// e^(-2 pi i k / n), exact at the quarter turns, otherwise computed in long double and rounded
// once to T.
template <class T> void unitRoot(uint64_t k, uint64_t n, T& re, T& im) noexcept {
    k %= n;
    if ((4 * k) % n == 0) {
        static constexpr T c[4] = {T(1), T(0), T(-1), T(0)};
        static constexpr T s[4] = {T(0), T(-1), T(0), T(1)};
        re = c[4 * k / n];
        im = s[4 * k / n];
        return;
    }
    const long double a = 2.0L * std::numbers::pi_v<long double> * (long double)k / (long double)n;
    re = static_cast<T>(cosl(a));
    im = static_cast<T>(-sinl(a));
}

} // namespace velotone
