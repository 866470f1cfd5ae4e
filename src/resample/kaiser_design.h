// Kaiser-windowed-sinc design helpers, shared by the rational resampler and the TensionDSP
// output resampler. All in double precision.
#pragma once

namespace velotone {

// Modified Bessel function of the first kind, order zero, to double precision.
double besselI0(double x) noexcept;

// Kaiser window for the tap at offset n from the centre of an N-tap filter; i0Beta =
// besselI0(beta).
double kaiserWindow(int N, int n, double beta, double i0Beta) noexcept;

// Ideal low-pass impulse response at tap offset n: (2 fc / fs) sin(x) / x, x = 2 pi fc n / fs.
double sincLowpass(int n, double fc, double fs) noexcept;

// Kaiser's beta for a stop-band attenuation of attenuationDb.
double kaiserBeta(double attenuationDb) noexcept;

// Kaiser's width factor D: taps ~ D * rate / transition width.
double kaiserWidthFactor(double attenuationDb) noexcept;

} // namespace velotone
