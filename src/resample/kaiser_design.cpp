#include "resample/kaiser_design.h"

#include <cmath>
#include <numbers>

namespace velotone {

double besselI0(double x) noexcept {
    // Power series sum ((x/2)^k / k!)^2. Every term is positive, so nothing cancels; summed in
    // extended precision, the rounding of the ~60 terms stays below one ulp of the double result.
    const long double q = 0.25L * (long double)x * (long double)x;
    long double term = 1.0L, sum = 1.0L;
    for (int k = 1; k < 1000; ++k) {
        term *= q / ((long double)k * (long double)k);
        const long double next = sum + term;
        if (next == sum)
            break;
        sum = next;
    }
    return double(sum);
}

double kaiserWindow(int N, int n, double beta, double i0Beta) noexcept {
    const double span = double(N - 1);
    double r = 1.0 - 4.0 * double(n) * double(n) / (span * span);
    if (r < 0.0)
        r = 0.0; // outside the window (never reached by the designs)
    return besselI0(beta * std::sqrt(r)) / i0Beta;
}

double sincLowpass(int n, double fc, double fs) noexcept {
    const double x = 2.0 * std::numbers::pi * fc * double(n) / fs;
    if (x == 0.0)
        return 2.0 * fc / fs;
    return (2.0 * fc / fs) * std::sin(x) / x;
}

double kaiserBeta(double attenuationDb) noexcept {
    const double a = attenuationDb;
    if (a <= 21.0)
        return 0.0;
    if (a <= 50.0)
        return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
    return 0.1102 * (a - 8.7);
}

double kaiserWidthFactor(double attenuationDb) noexcept {
    if (attenuationDb > 21.0)
        return (attenuationDb - 7.95) * 0.06963788300835655;
    return 0.9222;
}

} // namespace velotone
