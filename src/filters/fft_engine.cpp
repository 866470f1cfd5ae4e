// Reference implementation: recursive mixed-radix DFT in double precision. Correct for every
// accepted size; the packed engine replaces it.
#include "filters/fft_engine.h"

#include <cmath>
#include <complex>
#include <vector>

namespace velotone {

namespace {

bool smooth235(int32_t n) {
    if (n <= 0) return false;
    for (int p : {2, 3, 5})
        while (n % p == 0) n /= p;
    return n == 1;
}

using cd = std::complex<double>;

void dft(const cd* in, int stride, cd* out, int n, int sign) {
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const int p = (n % 4 == 0) ? 4 : (n % 2 == 0) ? 2 : (n % 3 == 0) ? 3 : 5;
    const int m = n / p;
    std::vector<cd> sub(static_cast<size_t>(n));
    for (int r = 0; r < p; ++r) dft(in + r * stride, stride * p, sub.data() + r * m, m, sign);
    for (int k = 0; k < n; ++k) {
        cd acc = 0;
        for (int r = 0; r < p; ++r) {
            const double ang = sign * 2.0 * M_PI * double((r * k) % n) / double(n);
            acc += sub[static_cast<size_t>(r * m + k % m)] * cd(std::cos(ang), std::sin(ang));
        }
        out[k] = acc;
    }
}

} // namespace

struct FftEngine::Impl {
    mutable std::vector<cd> a, b;
};

FftEngine::FftEngine(int32_t size, FftKind kind) : size_(size), kind_(kind), impl_(new Impl) {
    impl_->a.resize(size);
    impl_->b.resize(size);
}

FftEngine::~FftEngine() = default;

std::unique_ptr<FftEngine> FftEngine::create(int32_t size, FftKind kind) {
    const int32_t unit = kind == FftKind::Real ? 32 : 16;
    if (size < unit || size % unit != 0 || !smooth235(size / unit)) return nullptr;
    return std::unique_ptr<FftEngine>(new FftEngine(size, kind));
}

void FftEngine::transform(const float* in, float* out, FftDirection direction) const noexcept {
    const int n = size_;
    auto& a = impl_->a;
    auto& b = impl_->b;
    const bool fwd = direction == FftDirection::Forward;
    if (kind_ == FftKind::Complex) {
        for (int i = 0; i < n; ++i) a[i] = cd(in[2 * i], in[2 * i + 1]);
        dft(a.data(), 1, b.data(), n, fwd ? -1 : 1);
        for (int i = 0; i < n; ++i) {
            out[2 * i] = float(b[i].real());
            out[2 * i + 1] = float(b[i].imag());
        }
        return;
    }
    if (fwd) {
        for (int i = 0; i < n; ++i) a[i] = cd(in[i], 0.0);
        dft(a.data(), 1, b.data(), n, -1);
        out[0] = float(b[0].real());
        out[1] = float(b[n / 2].real());
        for (int k = 1; k < n / 2; ++k) {
            out[2 * k] = float(b[k].real());
            out[2 * k + 1] = float(b[k].imag());
        }
    } else {
        a[0] = cd(in[0], 0.0);
        a[n / 2] = cd(in[1], 0.0);
        for (int k = 1; k < n / 2; ++k) {
            a[k] = cd(in[2 * k], in[2 * k + 1]);
            a[n - k] = std::conj(a[k]);
        }
        dft(a.data(), 1, b.data(), n, 1);
        for (int i = 0; i < n; ++i) out[i] = float(b[i].real());
    }
}

} // namespace velotone
