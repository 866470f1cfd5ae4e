// Design helpers against independent formulas and tabulated values.
#include <cmath>

#include <gtest/gtest.h>

#include "resample/kaiser_design.h"

using namespace velotone;

namespace {

// I0 by its power series in long double: the reference for the double routine.
long double besselI0Reference(long double x) {
    // Term k is (x*x/4)^k / (k!)^2, obtained from the one before by multiplying by q / k^2.
    const long double q = x * x / 4;
    long double term = 1, sum = 1;
    for (int k = 1; k < 2000; ++k) {
        term *= q / ((long double)k * k);
        sum += term;
        // Terms grow while k*k is below q, up to k = 20 for x = 40, so this cannot stop the sum
        // before its peak. For x = 0 the first term is 0 and the result is 1.
        if (term < sum * 1e-30L)
            break;
    }
    return sum;
}

} // namespace

TEST(KaiserDesign, BesselI0IsAccurateToDoublePrecisionOverTheDesignRange) {
    // Tabulated values (Abramowitz and Stegun, table 9.8) and the long-double series.
    EXPECT_EQ(besselI0(0.0), 1.0);
    // The tolerances are absolute. Here about 2.5e-16 allows one step between neighbouring
    // doubles; at 2815.7 about 1.1e-12 allows two.
    EXPECT_NEAR(besselI0(1.0), 1.2660658777520082, 2e-16 * 1.27);
    EXPECT_NEAR(besselI0(10.0), 2815.716628466254, 2815.7 * 4e-16);
    double worst = 0.0;
    // The step is a power of two, so each x is exact and the loop really reaches 40.
    for (double x = 0.0; x <= 40.0; x += 0.0625) {
        const long double ref = besselI0Reference(static_cast<long double>(x));
        worst =
            std::max(worst, double(std::fabs((static_cast<long double>(besselI0(x)) - ref) / ref)));
        EXPECT_EQ(besselI0(-x), besselI0(x));
    }
    EXPECT_LT(worst, 0x1p-52) << "relative error in ulps: " << worst / 0x1p-52;
}

TEST(KaiserDesign, WindowIsOneAtTheCentreAndOneOverI0AtTheEdges) {
    // This beta is 0.1102 * (140 - 8.7), the value kaiserBeta gives for an attenuation of 140. At
    // n = 50 of 101 the root is sqrt(1 - 10000 / 10000) = 0, hence 1 / i0.
    const double beta = 14.46926, i0 = besselI0(beta);
    EXPECT_DOUBLE_EQ(kaiserWindow(101, 0, beta, i0), 1.0);
    EXPECT_DOUBLE_EQ(kaiserWindow(101, 50, beta, i0), 1.0 / i0);
    EXPECT_DOUBLE_EQ(kaiserWindow(101, -50, beta, i0), 1.0 / i0);
    // n = 25 of 101: I0(beta * sqrt(1 - 4 * 625 / 10000)) / I0(beta).
    EXPECT_DOUBLE_EQ(kaiserWindow(101, 25, beta, i0), besselI0(beta * std::sqrt(0.75)) / i0);
    // beta 0 is the rectangular window.
    EXPECT_DOUBLE_EQ(kaiserWindow(31, 7, 0.0, 1.0), 1.0);
}

TEST(KaiserDesign, SincLowpassFollowsTheIdealImpulseResponse) {
    // At n = 0 the formula would divide zero by zero; its limit is 2 fc / fs, here 0.30625.
    EXPECT_DOUBLE_EQ(sincLowpass(0, 22050.0, 144000.0), 2.0 * 22050.0 / 144000.0);
    for (int n : {1, 2, 17, 500}) {
        SCOPED_TRACE(n);
        const double x = 2.0 * M_PI * 22050.0 * n / 144000.0;
        EXPECT_NEAR(sincLowpass(n, 22050.0, 144000.0), std::sin(x) / (M_PI * n), 1e-16);
        EXPECT_DOUBLE_EQ(sincLowpass(-n, 22050.0, 144000.0), sincLowpass(n, 22050.0, 144000.0));
    }
    // Half-band: every second tap is zero.
    EXPECT_NEAR(sincLowpass(2, 1.0, 4.0), 0.0, 1e-16);
}

TEST(KaiserDesign, BetaAndWidthFactorFollowKaisersFormulas) {
    struct Case {
        double a, beta, width;
    };
    // The rows at 21 and 50 pin the branch limits: 21 still gives beta 0, and 50 still uses the
    // power formula. Above 50 beta is linear, so 60 gives 0.1102 * (60 - 8.7).
    const Case cases[] = {
        {10.0, 0.0, 0.9222},
        {21.0, 0.0, 0.9222},
        {30.0, 0.5842 * std::pow(9.0, 0.4) + 0.07886 * 9.0, 22.05 / 14.36},
        {50.0, 0.5842 * std::pow(29.0, 0.4) + 0.07886 * 29.0, 42.05 / 14.36},
        {60.0, 0.1102 * 51.3, 52.05 / 14.36},
        {140.0, 0.1102 * 131.3, 132.05 / 14.36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        EXPECT_NEAR(kaiserBeta(c.a), c.beta, 1e-12);
        EXPECT_NEAR(kaiserWidthFactor(c.a), c.width, 1e-12);
    }
}

// Hosts compare filters bit for bit: each tap is the factor (2 fc / fs) times sin(x), then
// divided by x, in that order.
TEST(KaiserDesign, TapsKeepTheirOrderOfOperationsExactly) {
    struct Case {
        double fc, fs;
        int N;
    };
    // Mismatches are counted so that a changed rounding gives one number per function instead of
    // thousands of failures.
    int sincMismatches = 0, windowMismatches = 0;
    const double beta = kaiserBeta(140.0), i0 = besselI0(beta);
    for (const Case& c : {Case{22050.0, 144000.0, 1023}, Case{22050.0, 7056000.0, 1299},
                          Case{35000.0, 7056000.0, 1353}, Case{11025.0, 44100.0, 255}}) {
        // N is odd in these cases, so the range holds exactly N taps: 1023 runs from -511 to 511.
        for (int n = -(c.N / 2); n <= c.N / 2; ++n) {
            const double x = 2.0 * M_PI * c.fc * double(n) / c.fs;
            const double sinc = n == 0 ? 2.0 * c.fc / c.fs : (2.0 * c.fc / c.fs) * std::sin(x) / x;
            sincMismatches += sincLowpass(n, c.fc, c.fs) != sinc;
            // At the ends 4 n * n equals span * span exactly, as 4 * 511 * 511 = 1022 * 1022, so
            // the root's argument reaches 0 and not a negative rounding error.
            const double span = double(c.N - 1);
            const double w =
                besselI0(beta * std::sqrt(1.0 - 4.0 * double(n) * double(n) / (span * span))) / i0;
            windowMismatches += kaiserWindow(c.N, n, beta, i0) != w;
        }
    }
    EXPECT_EQ(sincMismatches, 0);
    EXPECT_EQ(windowMismatches, 0);
}
