// The per-sample loops of Biquad over one pair of channels. The SSE2 loop holds the two channels
// in the two lanes of one register and gives the plain loop's bits: per lane the same products,
// sums and roundings in the same order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filters/biquad.h"

namespace velotone::biquadkernels {

// Channel c's samples are xc[i * stride]; z1[0..1], z2[0..1] hold the two states. The channels are
// stepped side by side: both samples of a frame are read before either result is written.
void pairPlain(float* x0, float* x1, int32_t frames, ptrdiff_t stride, double* z1, double* z2,
               const Biquad::Coefficients& k) noexcept;
void pairSse2(float* x0, float* x1, int32_t frames, ptrdiff_t stride, double* z1, double* z2,
              const Biquad::Coefficients& k) noexcept;

} // namespace velotone::biquadkernels
