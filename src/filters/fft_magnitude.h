// Magnitudes of interleaved complex values: magnitudes[k] = |(spectrum[2k], spectrum[2k+1])|.
#pragma once

#include <cstdint>

namespace velotone {

// k = 0 .. n/2 - 1 (n/2 truncated toward zero); n <= 1 writes nothing. Single precision.
void fftMagnitudeScalar(const float* spectrum, float* magnitudes, int32_t n) noexcept;
// The same values four at a time; reads exactly 2*(n/2) floats and writes exactly n/2.
void fftMagnitudeSse2(const float* spectrum, float* magnitudes, int32_t n) noexcept;

} // namespace velotone
