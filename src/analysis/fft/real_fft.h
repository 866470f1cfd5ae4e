// Power-of-two real FFT in double precision with separate real and imaginary outputs, and its
// exact inverse. Two engines compute the same transform; createRealFft picks one by processor.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/cpu_features.h"

namespace velotone {

class RealFft {
  public:
    virtual ~RealFft() = default;
    // n: a power of two, 2 or more (std::invalid_argument otherwise, state unchanged). Allocates
    // only when n differs from the previous size.
    virtual void prepare(uint32_t n) = 0;
    // X[k] = sum_j in[j] e^(-2 pi i jk/n), k = 0 .. n/2: re[k], im[k]; im[0] = im[n/2] = 0.
    // Computed in double, rounded to float.
    virtual void forwardFloat(const float* in, float* re, float* im) = 0;
    virtual void forwardDouble(const double* in, double* re, double* im) = 0;
    // out[j] = (1/n) (re[0] + re[n/2] (-1)^j + 2 sum_{0<k<n/2} (re[k] cos - im[k] sin)(2 pi jk/n));
    // im[0] and im[n/2] are not read.
    virtual void inverse(double* out, const double* re, const double* im) = 0;

    uint32_t size() const noexcept { return n_; }

    RealFft() = default;
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

  protected:
    uint32_t n_ = 0;
};

// RealFftSse3 when cpu reports SSE3 (its passes VEX-encoded when it also reports AVX), else
// RealFftPlain. The default queries the processor on every call.
std::unique_ptr<RealFft> createRealFft(const CpuFeatures& cpu = queryCpuFeatures());

} // namespace velotone
