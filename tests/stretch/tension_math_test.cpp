/*
 * Checks the stretch engine's scalar and four-lane maths against hand-worked values, textbook
 * formulas and the standard library. The logarithm, power-of-two and low-pass tests stand alone.
 * The phase tests work in two steps: the scalar functions are first held to error bounds or exact
 * library results, then the four-lane functions are required to give the same bits as the scalar
 * ones, so the scalar accuracy carries over to the lanes. Three of the phase tests draw on one
 * shared input sweep, and no state passes between tests, so they can run in any order.
 */
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "stretch/tension/tension_math.h"
#include "support/signals.h"

using velotone::fastLog2;
using velotone::Log2Mode;
using velotone::LowpassCoefficients;
using velotone::nearestPowerOfTwo;
namespace pm = velotone::phasemath;

namespace {

struct PowerCase {
    const char* name;
    float x;
    int32_t expected;
};

// Hand-checked values, including the switch points that sit a little above the geometric mean
// because the logarithm is approximate.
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

// The 5794 row pins the approximation itself: the geometric mean of 4096 and 8192 is about 5792.6,
// so an exact logarithm would round 5794 up to 8192, while the expected answer is 4096. Swapping
// in a more accurate logarithm would therefore fail here.
TEST(TensionMath, NearestPowerOfTwoRoundsInTheLogDomain) {
    for (const PowerCase& c : kPowerCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nearestPowerOfTwo(c.x), c.expected);
    }
}

// Zero and negative input must give 1, the smallest result, while infinity and NaN must give 2^30,
// the largest power of two an int32_t can hold.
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
        // The added 0.5 puts the argument just above the power, since truncation at exactly 2^k
        // could drop to k - 1 on a tiny negative error.
        const float n = static_cast<float>(int32_t{1} << k) + 0.5f;
        EXPECT_EQ(static_cast<int32_t>(fastLog2(n, Log2Mode::Truncate)), k) << n;
    }
}

// The Round form carries the extra 0.5 so that a plain cast to integer rounds to nearest: for 743
// the logarithm is about 9.54, which truncates to 9, but with the 0.5 it is 10.04 and gives 10.
// The 1.37 step is a little under half an octave, so the samples land at varying places within the
// octaves.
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
        // The denominator is a small difference of large terms, which magnifies float rounding. At
        // 800 Hz and Q 0.5 it is about 0.0117, while a1 is close to -2, hence a tolerance far
        // wider than one float step.
        EXPECT_NEAR(dc, 1.0, 1e-4);
    }
}

TEST(TensionMath, LowpassResponseIsDownThreeDbAtCutoffForButterworthQ) {
    // Q = 1/sqrt(2): |H| at the cut-off is 1/sqrt(2).
    const double fs = 44100.0, f = 1000.0;
    const LowpassCoefficients lp = LowpassCoefficients::design(f, 1.0 / std::sqrt(2.0), fs);
    const double w = 2.0 * M_PI * f / fs;
    // z1 and z2 are the one- and two-sample delays on the unit circle at the cut-off, so h is the
    // filter's complex gain there.
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    const std::complex<double> h = (double(lp.b0) + double(lp.b1) * z1 + double(lp.b2) * z2) /
                                   (1.0 + double(lp.a1) * z1 + double(lp.a2) * z2);
    EXPECT_NEAR(std::abs(h), 1.0 / std::sqrt(2.0), 1e-5);
}

// Inputs for the phase functions: a dense sweep of the phase range plus edge values.
std::vector<float> phaseInputs() {
    std::vector<float> x;
    for (int i = -40000; i <= 40000; ++i)
        x.push_back(static_cast<float>(i) * 1.0e-4f); // -4 ... 4 rad
    // These add signed zeros, denormals, the quadrant boundaries and angles many turns out, which
    // the even sweep does not reach.
    const float edges[] = {0.0f,       -0.0f,      1.0e-40f,    -1.0e-40f,    1.0e-30f,
                           pm::kPi,    -pm::kPi,   pm::kHalfPi, -pm::kHalfPi, pm::kQuarterPi,
                           0.7853982f, 2.3561945f, -2.3561945f, 100.0f,       -1000.5f};
    x.insert(x.end(), std::begin(edges), std::end(edges));
    return x;
}

TEST(TensionPhaseMath, SineAndCosineStayWithinAFewUlp) {
    double worst = 0.0;
    for (float x : phaseInputs()) {
        float s, c;
        pm::sinCosOne(x, s, c);
        const double xd = static_cast<double>(x);
        // The bound is on absolute error, so results near zero may be off by more of their own
        // ulps.
        worst = std::max({worst, std::fabs(static_cast<double>(s) - std::sin(xd)),
                          std::fabs(static_cast<double>(c) - std::cos(xd))});
    }
    EXPECT_LT(worst, 2.5e-7); // about 2 ulp of 1
    float s, c;
    pm::sinCosOne(0.0f, s, c);
    EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(c, 1.0f);
}

TEST(TensionPhaseMath, Atan2StaysWithinAFewUlpAndKeepsTheSignedZeroCases) {
    double worst = 0.0;
    const std::vector<float> v = testsupport::noise(20000, 2.0, 5);
    for (size_t i = 0; i + 1 < v.size(); i += 2) {
        // Scaling both arguments leaves the angle alone but stresses the range: 3e20 squared is
        // 9e40, past the float maximum of about 3.4e38, so a method that squares its arguments
        // would fail.
        for (float scale : {1.0f, 1.0e-20f, 3.0e20f}) {
            const float y = v[i] * scale, x = v[i + 1] * scale;
            const double want = std::atan2(static_cast<double>(y), static_cast<double>(x));
            worst = std::max(worst, std::fabs(static_cast<double>(pm::atan2One(y, x)) - want));
        }
    }
    EXPECT_LT(worst, 4.0e-7);
    struct Case {
        float y, x;
    };
    const Case cases[] = {{0.0f, 0.0f},    {-0.0f, 0.0f},  {0.0f, -0.0f}, {-0.0f, -0.0f},
                          {1.0f, 0.0f},    {-1.0f, 0.0f},  {0.0f, -1.0f}, {-0.0f, -1.0f},
                          {1.0f, 1.0f},    {-1.0f, -1.0f}, {3.0f, -3.0f}, {1.0e-40f, 1.0f},
                          {1.0f, 1.0e-40f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << ", " << c.x);
        const float got = pm::atan2One(c.y, c.x);
        const float want = std::atan2(c.y, c.x);
        EXPECT_NEAR(got, want, 3.0e-7f);
        // The sign needs its own check because 0.0 and -0.0 compare as equal above.
        EXPECT_EQ(std::signbit(got), std::signbit(want));
    }
}

TEST(TensionPhaseMath, WrapAndFloorMatchTheLibrary) {
    for (float x : phaseInputs()) {
        ASSERT_EQ(pm::floorOne(x), std::floor(x)) << x;
        // Tripling widens the sweep to about two turns each way. For x = 4, 12 / 2pi + 0.5 is
        // 2.41, the floor is 2, and 12 - 4pi leaves -0.57. Equality is exact, so wrapOne must
        // round just as this expression does.
        const float w = pm::wrapOne(x * 3.0f);
        ASSERT_EQ(w, x * 3.0f - pm::kTwoPi * std::floor(x * 3.0f / pm::kTwoPi + 0.5f)) << x;
    }
}

// Same bits from the four-lane functions as from the scalar ones, lane by lane.
TEST(TensionPhaseMath, VectorLanesEqualTheScalarFunctions) {
    std::vector<float> x = phaseInputs();
    // 3e9 lies beyond the int32_t range and 8e6 just below 2^23, where floats stop having
    // fractions; both are hard cases for a floor that goes through integers.
    const std::vector<float> extra = {INFINITY, -INFINITY, 3.0e9f, -3.0e9f, 1.0e-45f, 8.0e6f};
    x.insert(x.end(), extra.begin(), extra.end());
    // Whole groups of four keep the loads below inside the array.
    while (x.size() % 4 != 0)
        x.push_back(0.25f);
    // Comparing bits tells 0.0 from -0.0, which == would not; two NaNs match whatever their
    // payloads.
    const auto same = [](float a, float b) {
        uint32_t ua, ub;
        std::memcpy(&ua, &a, 4);
        std::memcpy(&ub, &b, 4);
        return ua == ub || (std::isnan(a) && std::isnan(b));
    };
    for (size_t i = 0; i < x.size(); i += 4) {
        const __m128 v = _mm_loadu_ps(&x[i]);
        // The second atan2 argument is the next group of four, and the last group wraps round to
        // the first.
        const __m128 v2 = _mm_loadu_ps(&x[(i + 4) % x.size()]);
        float s4[4], c4[4], w4[4], f4[4], a4[4];
        __m128 s, c;
        pm::sinCos4(v, s, c);
        _mm_storeu_ps(s4, s);
        _mm_storeu_ps(c4, c);
        _mm_storeu_ps(w4, pm::wrap4(v));
        _mm_storeu_ps(f4, pm::floor4(v));
        _mm_storeu_ps(a4, pm::atan24(v, v2));
        for (int l = 0; l < 4; ++l) {
            const float xi = x[i + l], yi = x[(i + 4) % x.size() + l];
            float s1, c1;
            pm::sinCosOne(xi, s1, c1);
            ASSERT_TRUE(same(s4[l], s1)) << xi;
            ASSERT_TRUE(same(c4[l], c1)) << xi;
            ASSERT_TRUE(same(w4[l], pm::wrapOne(xi))) << xi;
            ASSERT_TRUE(same(f4[l], pm::floorOne(xi))) << xi;
            ASSERT_TRUE(same(a4[l], pm::atan2One(xi, yi))) << xi << " " << yi;
        }
    }
}

} // namespace
