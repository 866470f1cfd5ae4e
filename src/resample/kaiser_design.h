// Kaiser-windowed-sinc design helpers, shared by the rational resampler and the TensionDSP
// output resampler.
#pragma once

namespace velotone {

// Modified Bessel function of the first kind, order zero, to double precision.
double besselI0(double x) noexcept;

} // namespace velotone
