// The two RealFft engines. Both run the same plan; RealFftSse3 lives in a file built with -msse3
// and is only created after the processor reported SSE3.
#pragma once

#include <vector>

#include "analysis/fft/real_fft.h"
#include "analysis/fft/real_fft_plan.h"
#include "frame/aligned_buffer.h"

namespace velotone {

class RealFftPlain final : public RealFft {
  public:
    void prepare(uint32_t n) override;
    void forwardFloat(const float* in, float* re, float* im) override;
    void forwardDouble(const double* in, double* re, double* im) override;
    void inverse(double* out, const double* re, const double* im) override;

  private:
    RealFftPlan plan_;
    std::vector<double> work_; // two halves of n doubles: data and ping-pong
};

// The scalar transform on a one-lane plan; work holds 2n doubles, the input in its first n.
void plainForward(const RealFftPlan& plan, double* work, double* re, double* im);
void plainForward(const RealFftPlan& plan, double* work, float* re, float* im);
void plainInverse(const RealFftPlan& plan, double* work, double* out, const double* re,
                  const double* im);

// The SSE3 engine's passes for one encoding.
struct RealFftKernels {
    void (*forwardDouble)(const RealFftPlan&, const double* in, double* work, double* re,
                          double* im);
    void (*forwardFloat)(const RealFftPlan&, const float* in, double* work, float* re, float* im);
    void (*inverse)(const RealFftPlan&, double* work, double* out, const double* re,
                    const double* im);
};
const RealFftKernels& realFftKernelsSse3() noexcept;
const RealFftKernels& realFftKernelsAvx() noexcept; // only where CpuFeatures::avx

class RealFftSse3 final : public RealFft {
  public:
    // kernels: the SSE3 passes or their VEX encoding; both give the same results.
    explicit RealFftSse3(const RealFftKernels& kernels) : kernels_(&kernels) {}
    // Defined in real_fft.cpp, so the class's vtable and inline members are not built with -msse3.
    ~RealFftSse3() override;
    void prepare(uint32_t n) override;
    void forwardFloat(const float* in, float* re, float* im) override;
    void forwardDouble(const double* in, double* re, double* im) override;
    void inverse(double* out, const double* re, const double* im) override;

  private:
    const RealFftKernels* kernels_;
    RealFftPlan plan_; // two lanes; one lane (scalar passes) below 16 points
    AlignedBuffer<double, 64> work_;
};

} // namespace velotone
