// Double-precision references for the FFT tests: a direct DFT, and a recursive mixed-radix FFT
// for sizes where the direct sum is too slow (checked against the direct sum in the tests).
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace fftref {

using cd = std::complex<double>;

// e^(sign 2 pi i k / n) with the argument reduced exactly.
inline cd root(long long k, long long n, int sign) {
    k %= n;
    const double a = 2.0 * M_PI * double(k) / double(n);
    return {std::cos(a), sign * std::sin(a)};
}

// X[k] = sum x[j] e^(sign 2 pi i jk / n)
inline std::vector<cd> directDft(const std::vector<cd>& x, int sign) {
    const size_t n = x.size();
    std::vector<cd> out(n);
    for (size_t k = 0; k < n; ++k) {
        cd acc = 0;
        for (size_t j = 0; j < n; ++j)
            acc += x[j] * root((long long)(j * k % n), (long long)n, sign);
        out[k] = acc;
    }
    return out;
}

inline void fftRec(const cd* x, size_t stride, cd* out, size_t n, int sign) {
    if (n == 1) {
        out[0] = x[0];
        return;
    }
    size_t p = 2;
    while (n % p != 0)
        ++p;
    const size_t m = n / p;
    std::vector<cd> sub(n);
    for (size_t r = 0; r < p; ++r)
        fftRec(x + r * stride, stride * p, sub.data() + r * m, m, sign);
    for (size_t k = 0; k < n; ++k) {
        cd acc = 0;
        for (size_t r = 0; r < p; ++r)
            acc += sub[r * m + k % m] * root((long long)(r * k % n), (long long)n, sign);
        out[k] = acc;
    }
}

inline std::vector<cd> fft(const std::vector<cd>& x, int sign) {
    std::vector<cd> out(x.size());
    fftRec(x.data(), 1, out.data(), x.size(), sign);
    return out;
}

// Direct sum up to 1024 points, the recursive FFT beyond.
inline std::vector<cd> dft(const std::vector<cd>& x, int sign) {
    return x.size() <= 1024 ? directDft(x, sign) : fft(x, sign);
}

// sqrt(sum |a - b|^2 / sum |b|^2)
template <class A, class B> double relRms(const A& a, const B& b, size_t n) {
    double num = 0, den = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        num += d * d;
        den += double(b[i]) * double(b[i]);
    }
    return den > 0 ? std::sqrt(num / den) : std::sqrt(num);
}

} // namespace fftref
