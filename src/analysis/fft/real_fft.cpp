/*
 * Runs a prepared FFT plan with the vector passes when it has two lanes and with the scalar ones
 * when it has one, and chooses the engine for the processor. Until prepare has succeeded n_ is 0
 * and the transforms return without touching their outputs. They all write to work_, so one
 * instance cannot run two transforms at once.
 */
#include "analysis/fft/real_fft.h"

#include <cstring>

#include "analysis/fft/real_fft_engines.h"

namespace velotone {

RealFftSse3::~RealFftSse3() = default;

void RealFftSse3::prepare(uint32_t n) {
    if (n == n_)
        return;
    // An invalid n asks for one lane and is rejected by build. The members change only after that,
    // so a throw keeps the previous size usable.
    RealFftPlan plan = RealFftPlan::build(n, isRealFftSize(n) && n >= 16 ? 2 : 1);
    if (work_.size() < 2 * std::size_t(n))
        work_ = AlignedBuffer<double, 64>(2 * std::size_t(n));
    plan_ = std::move(plan);
    // The view points into plan_'s own storage and must be refilled whenever plan_ is replaced.
    view_ = {.n = plan_.n,
             .half = plan_.half,
             .stages = plan_.stages.data(),
             .stageCount = plan_.stages.size(),
             .tables = plan_.tables.data(),
             .splitTw = plan_.splitTw,
             .joinRe = plan_.joinRe,
             .joinIm = plan_.joinIm};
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
    kernels_->forwardDouble(view_, in, work_.data(), re, im);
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
    kernels_->forwardFloat(view_, in, work_.data(), re, im);
}

void RealFftSse3::inverse(double* out, const double* re, const double* im) {
    if (n_ == 0)
        return;
    if (plan_.lanes == 1) {
        plainInverse(plan_, work_.data(), out, re, im);
        return;
    }
    kernels_->inverse(view_, work_.data(), out, re, im);
}

std::unique_ptr<RealFft> createRealFft(const CpuFeatures& cpu) {
    if (cpu.sse3)
        return std::make_unique<RealFftSse3>(cpu.avx ? realFftKernelsAvx() : realFftKernelsSse3());
    return std::make_unique<RealFftPlain>();
}

} // namespace velotone
