// The two RealFft engines. Both run the same plan; RealFftSse3's passes live in files built with
// -msse3 (real_fft_sse3.cpp) and -mavx (real_fft_avx.cpp), used only after the processor reported
// the set.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What the vector passes read of a two-lane plan, as plain pointers: the files built for one
// instruction set then call no inline function (vector, AlignedBuffer) that other files build too.
struct RealFftPlanView {
    uint32_t n = 0, half = 0;
    const RealFftPlan::Stage* stages = nullptr;
    std::size_t stageCount = 0;
    const double* tables = nullptr;
    std::size_t splitTw = 0, joinRe = 0, joinIm = 0;
};

// The SSE3 engine's passes for one encoding.
struct RealFftKernels {
    void (*forwardDouble)(const RealFftPlanView&, const double* in, double* work, double* re,
                          double* im);
    void (*forwardFloat)(const RealFftPlanView&, const float* in, double* work, float* re,
                         float* im);
    void (*inverse)(const RealFftPlanView&, double* work, double* out, const double* re,
                    const double* im);
};
const RealFftKernels& realFftKernelsSse3() noexcept;
const RealFftKernels& realFftKernelsAvx() noexcept; // only where CpuFeatures::avx

class RealFftSse3 final : public RealFft {
  public:
    // kernels: the SSE3 passes or their VEX encoding; both give the same results.
    explicit RealFftSse3(const RealFftKernels& kernels) : kernels_(&kernels) {}
    ~RealFftSse3() override;
    void prepare(uint32_t n) override;
    void forwardFloat(const float* in, float* re, float* im) override;
    void forwardDouble(const double* in, double* re, double* im) override;
    void inverse(double* out, const double* re, const double* im) override;

  private:
    const RealFftKernels* kernels_;
    RealFftPlan plan_; // two lanes; one lane (scalar passes) below 16 points
    RealFftPlanView view_;
    AlignedBuffer<double, 64> work_;
};

} // namespace velotone
