// SSE3 RealFft engine (built with -msse3, created only when the processor reports SSE3). Where
// the processor reports AVX the same passes run VEX-encoded, with the same results.
#include <cstring>

#include "analysis/fft/real_fft_engines.h"
#include "analysis/fft/real_fft_sse3_kernels.h"

namespace velotone {

const RealFftKernels& realFftKernelsSse3() noexcept {
    static const RealFftKernels table = rfft_sse3::makeKernels();
    return table;
}

void RealFftSse3::prepare(uint32_t n) {
    if (n == n_)
        return;
    RealFftPlan plan = RealFftPlan::build(n, isRealFftSize(n) && n >= 16 ? 2 : 1);
    if (work_.size() < 2 * std::size_t(n))
        work_ = AlignedBuffer<double, 64>(2 * std::size_t(n));
    plan_ = std::move(plan);
    n_ = n;
}

void RealFftSse3::forwardDouble(const double* in, double* re, double* im) {
    if (n_ == 0)
        return;
    if (plan_.lanes == 1) {
        std::memcpy(work_.data(), in, sizeof(double) * n_);
        plainForward(plan_, work_.data(), re, im);
        return;
    }
    kernels_->forwardDouble(plan_, in, work_.data(), re, im);
}

void RealFftSse3::forwardFloat(const float* in, float* re, float* im) {
    if (n_ == 0)
        return;
    if (plan_.lanes == 1) {
        for (uint32_t i = 0; i < n_; ++i)
            work_[i] = double(in[i]);
        plainForward(plan_, work_.data(), re, im);
        return;
    }
    kernels_->forwardFloat(plan_, in, work_.data(), re, im);
}

void RealFftSse3::inverse(double* out, const double* re, const double* im) {
    if (n_ == 0)
        return;
    if (plan_.lanes == 1) {
        plainInverse(plan_, work_.data(), out, re, im);
        return;
    }
    kernels_->inverse(plan_, work_.data(), out, re, im);
}

} // namespace velotone
