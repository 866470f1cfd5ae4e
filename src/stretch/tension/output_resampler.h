// Per-channel polyphase resampler (500 phases, 8 taps, Kaiser-windowed sinc) that turns the
// stretched block into the pitch-shifted output. Phase and history carry across calls.
#pragma once

#include <cstdint>

#include "frame/aligned_buffer.h"

namespace velotone {

class OutputResampler {
  public:
    static constexpr int32_t kPhases = 500;
    static constexpr int32_t kStride = 8;
    static constexpr int32_t kTaps = 8;

    // Builds the kernel table; throws std::bad_alloc when memory runs out.
    OutputResampler();
    OutputResampler(const OutputResampler&) = delete;
    OutputResampler& operator=(const OutputResampler&) = delete;

    // Reads n input samples and writes about n * 500 / step outputs (pitch = step / 500); out
    // must hold trunc(n * 500 / step) + 1 values. Returns the number written; a step that is not
    // positive writes nothing. Delays by 4 input samples.
    int32_t resample(const float* in, int32_t n, float* out, double step) noexcept;

    double phase() const noexcept { return phase_; }
    // Row p (0 ... 499) of the kernel: tap t weighs the input t places before the newest.
    const float* kernel(int32_t p) const noexcept { return table_.data() + (p + 1) * kStride; }
    // The last 7 inputs, oldest first.
    const float* history() const noexcept { return table_.data(); }

  private:
    AlignedBuffer<float, 32> table_; // row 0: history; rows 1 ... 500: kernels
    double phase_ = 0.0;
};

} // namespace velotone
