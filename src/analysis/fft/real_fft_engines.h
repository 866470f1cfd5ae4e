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

class RealFftSse3 final : public RealFft {
  public:
    void prepare(uint32_t n) override;
    void forwardFloat(const float* in, float* re, float* im) override;
    void forwardDouble(const double* in, double* re, double* im) override;
    void inverse(double* out, const double* re, const double* im) override;

  private:
    RealFftPlan plan_; // two lanes; one lane (scalar passes) below 16 points
    AlignedBuffer<double, 64> work_;
};

} // namespace velotone
