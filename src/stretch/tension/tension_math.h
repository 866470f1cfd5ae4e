// Numeric tools shared by the TensionDSP engine: an approximate base-2 logarithm, power-of-two
// rounding built on it, and the low-pass biquad coefficient record.
#pragma once

#include <cstdint>

namespace velotone {

// Round: close to log2(x) + 0.5, so truncating the result rounds log2(x).
// Truncate: close to log2(x), so truncating the result gives its integer part.
enum class Log2Mode : int32_t { Round = 0, Truncate = 1 };

// Bit-level approximation of log2 for a positive float, computed in float.
float fastLog2(float x, Log2Mode mode = Log2Mode::Round) noexcept;

// 2^k with k = fastLog2(x, Round) truncated toward zero: the nearest power of two in the
// logarithmic sense. k is held to 0 ... 30, so the result always fits an int32.
int32_t nearestPowerOfTwo(float x) noexcept;

// y[k] = b0*x[k] + b1*x[k-1] + b2*x[k-2] - a1*y[k-1] - a2*y[k-2].
struct LowpassCoefficients {
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

    // Second-order low-pass of the Audio EQ Cookbook, designed in double, stored as float.
    static LowpassCoefficients design(double cutoffHz, double q, double sampleRate) noexcept;
};

} // namespace velotone
