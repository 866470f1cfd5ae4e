#include <cmath>
#include <complex>
#include <cstdint>

#include <gtest/gtest.h>

#include "stretch/tension/tension_math.h"

using velotone::fastLog2;
using velotone::Log2Mode;
using velotone::LowpassCoefficients;
using velotone::nearestPowerOfTwo;

namespace {

struct PowerCase {
    const char* name;
    float x;
    int32_t expected;
};

// Values the engine's design states, including the switch points that sit a little above the
// geometric mean because the logarithm is approximate.
const PowerCase kPowerCases[] = {
    {"743 rounds up", 743.0f, 1024},
    {"4096 x 1.088 stays", 4096.0f * 1.088f, 4096},
    {"6000 rounds up", 6000.0f, 8192},
    {"5794 rounds down", 5794.0f, 4096},
    {"exact power", 2048.0f, 2048},
    {"4096 x 2.1769 (96 kHz)", 4096.0f * (96000.0f / 44100.0f), 8192},
    {"512 x 0.3628 (16 kHz)", 512.0f * (16000.0f / 44100.0f), 256},
    {"one", 1.0f, 1},
};

TEST(TensionMath, NearestPowerOfTwoRoundsInTheLogDomain) {
    for (const PowerCase& c : kPowerCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nearestPowerOfTwo(c.x), c.expected);
    }
}

TEST(TensionMath, NearestPowerOfTwoStaysInsideInt32ForUnusableInput) {
    EXPECT_EQ(nearestPowerOfTwo(0.0f), 1);
    EXPECT_EQ(nearestPowerOfTwo(-5.0f), 1);
    EXPECT_EQ(nearestPowerOfTwo(INFINITY), int32_t{1} << 30);
    EXPECT_EQ(nearestPowerOfTwo(NAN), int32_t{1} << 30);
}

TEST(TensionMath, FastLog2TruncatingFormGivesTheIntegerPart) {
    EXPECT_EQ(static_cast<int32_t>(fastLog2(1024.5f, Log2Mode::Truncate)), 10);
    EXPECT_EQ(static_cast<int32_t>(fastLog2(743.0f, Log2Mode::Truncate)), 9);
    // The table index of the band filter: log2(n) - 8 for n = 256 ... 8192.
    for (int32_t k = 8; k <= 13; ++k) {
        const float n = static_cast<float>(int32_t{1} << k) + 0.5f;
        EXPECT_EQ(static_cast<int32_t>(fastLog2(n, Log2Mode::Truncate)), k) << n;
    }
}

TEST(TensionMath, FastLog2StaysCloseToTheTrueLogarithm) {
    // The polynomial's error is below 0.01 over each octave; the two forms differ by 0.5.
    for (float x = 0.01f; x < 1.0e6f; x *= 1.37f) {
        const double exact = std::log2(static_cast<double>(x));
        EXPECT_NEAR(fastLog2(x, Log2Mode::Round), exact + 0.5, 0.01) << x;
        EXPECT_NEAR(fastLog2(x, Log2Mode::Round) - fastLog2(x, Log2Mode::Truncate), 0.5f, 1e-5f)
            << x;
    }
}

TEST(TensionMath, LowpassHasUnitDcGainAndCookbookCoefficients) {
    struct Case {
        double f, q, fs;
    };
    const Case cases[] = {
        {800.0, 0.5, 44100.0}, {1000.0, 1.0, 4096.0 * 10.7666016}, {2000.0, 0.25, 48000.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        const LowpassCoefficients lp = LowpassCoefficients::design(c.f, c.q, c.fs);
        // Independent reference: the cookbook's formulas, written out in double here.
        const double w0 = 2.0 * M_PI * c.f / c.fs;
        const double alpha = std::sin(w0) / (2.0 * c.q);
        const double a0 = 1.0 + alpha;
        EXPECT_FLOAT_EQ(lp.b0, static_cast<float>((1.0 - std::cos(w0)) / 2.0 / a0));
        EXPECT_EQ(lp.b2, lp.b0);
        EXPECT_FLOAT_EQ(lp.b1, static_cast<float>((1.0 - std::cos(w0)) / a0));
        EXPECT_FLOAT_EQ(lp.a1, static_cast<float>(-2.0 * std::cos(w0) / a0));
        EXPECT_FLOAT_EQ(lp.a2, static_cast<float>((1.0 - alpha) / a0));
        // H(1) = (b0 + b1 + b2) / (1 + a1 + a2) = 1 for a low-pass.
        const double dc =
            (double(lp.b0) + double(lp.b1) + double(lp.b2)) / (1.0 + double(lp.a1) + double(lp.a2));
        EXPECT_NEAR(dc, 1.0, 1e-4);
    }
}

TEST(TensionMath, LowpassResponseIsDownThreeDbAtCutoffForButterworthQ) {
    // Q = 1/sqrt(2): |H| at the cut-off is 1/sqrt(2).
    const double fs = 44100.0, f = 1000.0;
    const LowpassCoefficients lp = LowpassCoefficients::design(f, 1.0 / std::sqrt(2.0), fs);
    const double w = 2.0 * M_PI * f / fs;
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    const std::complex<double> h = (double(lp.b0) + double(lp.b1) * z1 + double(lp.b2) * z2) /
                                   (1.0 + double(lp.a1) * z1 + double(lp.a2) * z2);
    EXPECT_NEAR(std::abs(h), 1.0 / std::sqrt(2.0), 1e-5);
}

} // namespace
