/*
 * Approximates log2 straight from the bits of a float, picks powers of two with it, and designs
 * low-pass biquads.
 */
#include "stretch/tension/tension_math.h"

#include <bit>
#include <cmath>

namespace velotone {

float fastLog2(float x, Log2Mode mode) noexcept {
    const uint32_t b = std::bit_cast<uint32_t>(x);
    const float m = std::bit_cast<float>((b & 0x807FFFFFu) + 0x3F800000u); // mantissa in [1, 2)
    // Subtracting 128, not the bias 127, makes up for the polynomial being about 1.66 at m = 1: in
    // Truncate mode x = 1 gives 1.664 - 1 - 0.659, close to 0.
    const int32_t e = static_cast<int32_t>((b >> 23) & 255u) - 128;
    const float c = mode == Log2Mode::Round ? -0.158717573f : -0.658717573f;
    return (2.0f - 0.335828781f * m) * m + static_cast<float>(e) + c;
}

int32_t nearestPowerOfTwo(float x) noexcept {
    // x = 3 has m = 1.5 and l near 2.09, so k = 2 and the result is 4; x = 2.8 gives l near 1.98
    // and the result 2.
    const float l = fastLog2(x, Log2Mode::Round);
    // Zero, denormals, infinities and NaN would give shifts an int32 cannot hold.
    int32_t k = 0;
    if (l >= 30.0f) {
        k = 30;
    } else if (l > 0.0f) {
        k = static_cast<int32_t>(l);
    }
    return int32_t{1} << k;
}

LowpassCoefficients LowpassCoefficients::design(double cutoffHz, double q,
                                                double sampleRate) noexcept {
    const double w0 = 2.0 * M_PI * cutoffHz / sampleRate;
    const double cosW0 = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    LowpassCoefficients c;
    // Before rounding to float, b0 + b1 + b2 equals 1 + a1 + a2, so a constant input passes with
    // gain 1.
    c.b0 = static_cast<float>((1.0 - cosW0) / 2.0 / a0);
    c.b1 = static_cast<float>((1.0 - cosW0) / a0);
    c.b2 = c.b0;
    c.a1 = static_cast<float>(-2.0 * cosW0 / a0);
    c.a2 = static_cast<float>((1.0 - alpha) / a0);
    return c;
}

} // namespace velotone
