/*
 * Tests a streaming resampler against a kernel computed independently here, and against what its
 * output must do: delay, block lengths, indifference to how the input is split, interpolation of a
 * sine, pitch, and refusal of steps that are not positive. A step counts 1/500ths of an input
 * sample, so 500 keeps the length and 1000 halves it. History and phase carry over between calls
 * on one object, so a test that needs a clean start builds a new resampler. resampleAll joins the
 * output of successive blocks for the tests that run over long signals.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "stretch/tension/output_resampler.h"
#include "support/signals.h"

using velotone::OutputResampler;

namespace {

// Independent reference: I0 as its power series in long double, and the kernel formula.
long double referenceI0(long double x) {
    long double term = 1.0L, sum = 1.0L;
    // Each term comes from the one before by the factor (x^2 / 4) / k^2, so no factorial is
    // formed. For x = 7.19606 that factor is below 1 from k = 4 on (12.95 / 16), and 200 terms are
    // far more than long double can resolve.
    for (int k = 1; k < 200; ++k) {
        term *= (x * x / 4.0L) / (static_cast<long double>(k) * k);
        sum += term;
    }
    return sum;
}

// d is the distance from the kernel's centre in 1/500 sample; the formula would divide zero by
// zero at d = 0.
double referenceKernel(int32_t d) {
    if (d == 0)
        return 1.0;
    // At this edge the window's root is of 1 - 4000000 * 2.5e-7 = 0, and rounding could push it
    // below zero; the sine is zero there too, so the exact value is given.
    if (d == -2000)
        return 0.0;
    const long double pi = 3.14159265358979323846L;
    const long double x = d;
    const long double beta = 7.19606L;
    const long double w = referenceI0(beta * std::sqrt(1.0L - x * x * 2.5e-7L)) / referenceI0(beta);
    return static_cast<double>(w * std::sin(2.0L * pi * x / 1000.0L) / (pi * x) * 500.0L);
}

std::vector<float> resampleAll(OutputResampler& r, const std::vector<float>& in, double step,
                               int32_t block) {
    // A block yields at most one sample more than its exact share: 683 samples at step 1000 make
    // 341.5, which gives room for 343, and 342 can come out.
    std::vector<float> out, buf(static_cast<size_t>(block * 500.0 / step) + 2);
    for (size_t at = 0; at < in.size(); at += static_cast<size_t>(block)) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(block, in.size() - at));
        const int32_t got = r.resample(in.data() + at, n, buf.data(), step);
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
}

TEST(TensionOutputResampler, KernelIsTheKaiserWindowedSinc) {
    OutputResampler r;
    for (int32_t p = 0; p < OutputResampler::kPhases; ++p) {
        double sum = 0.0;
        for (int32_t t = 0; t < OutputResampler::kTaps; ++t) {
            const float k = r.kernel(p)[t];
            // Tap 4 of phase 0 is the centre: 500 * 4 + 0 - 2000 = 0. Tap 0 of phase 0 is the edge
            // at -2000.
            ASSERT_NEAR(k, referenceKernel(500 * t + p - 2000), 1e-7) << p << " " << t;
            sum += static_cast<double>(k);
            // Symmetric: h(-d) = h(d), with rows p and 500 - p mirrored.
            if (p > 0) {
                // Row 0 is left out because its mirror would be row 500, one past the last. For p
                // = 100, t = 2 the distance is -900, and row 400, tap 5 gives +900.
                ASSERT_EQ(k, r.kernel(OutputResampler::kPhases - p)[7 - t]) << p << " " << t;
            }
        }
        EXPECT_NEAR(sum, 1.0, 2e-3) << p; // unit gain at DC in every phase
    }
    EXPECT_EQ(r.kernel(0)[4], 1.0f);
    EXPECT_EQ(r.kernel(0)[0], 0.0f);
    for (int32_t t = 0; t < 7; ++t)
        EXPECT_EQ(r.history()[t], 0.0f);
}

TEST(TensionOutputResampler, UnitPitchDelaysByFourSamples) {
    OutputResampler r;
    const std::vector<float> x = testsupport::noise(1000, 0.5, 11);
    std::vector<float> y(1001, -1.0f);
    ASSERT_EQ(r.resample(x.data(), 1000, y.data(), 500.0), 1000);
    // The other taps of phase 0 are zeros of the sinc, a few 1e-17 in float.
    for (int32_t i = 0; i < 1000; ++i)
        ASSERT_NEAR(y[i], i < 4 ? 0.0f : x[i - 4], 1e-6f) << i;
    // A step of 500 is one whole input sample, so no fraction remains after the block.
    EXPECT_EQ(r.phase(), 0.0);
}

TEST(TensionOutputResampler, BlockLengthsFollowThePitchAndCarryThePhase) {
    struct Case {
        const char* name;
        double step;
        int32_t block;
        int32_t first, second, third;
    };
    // In the odd block the outputs sit at 0, 1000, ..., 341000 of 341500, which is 342 of them,
    // and the next falls 500 into the following block. That block then holds only 341 and ends
    // with phase 0 again.
    const Case cases[] = {
        {"pitch 2, stretched block 684", 1000.0, 684, 342, 342, 342},
        {"pitch 0.5", 250.0, 684, 1368, 1368, 1368},
        {"pitch 2, odd block", 1000.0, 683, 342, 341, 342},
        {"pitch 1.5", 750.0, 684, 456, 456, 456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputResampler r;
        std::vector<float> in(c.block, 0.25f), out(4 * c.block);
        EXPECT_EQ(r.resample(in.data(), c.block, out.data(), c.step), c.first);
        EXPECT_EQ(r.resample(in.data(), c.block, out.data(), c.step), c.second);
        EXPECT_EQ(r.resample(in.data(), c.block, out.data(), c.step), c.third);
    }
    // An irrational ratio: over many blocks the count stays within one of n * 500 / step.
    OutputResampler r;
    const double step = 500.0 * std::pow(2.0, 3.0 / 12.0);
    // Each block gives about 684 / 1.189 = 575 samples, so 700 is room enough.
    std::vector<float> in(684, 0.0f), out(700);
    int64_t total = 0;
    for (int b = 1; b <= 200; ++b) {
        total += r.resample(in.data(), 684, out.data(), step);
        ASSERT_NEAR(static_cast<double>(total), b * 684 * 500.0 / step, 1.0) << b;
    }
}

TEST(TensionOutputResampler, SplittingTheInputChangesNothing) {
    const std::vector<float> x = testsupport::musicLike(44100.0, 6000, 1);
    for (double step : {500.0, 1000.0, 297.3, 594.6, 5000.0, 50.0}) {
        SCOPED_TRACE(step);
        OutputResampler whole, pieces, odd;
        const std::vector<float> a = resampleAll(whole, x, step, 6000);
        EXPECT_TRUE(testsupport::bitEqual(a, resampleAll(pieces, x, step, 684)));
        // Single-sample blocks are the hardest split: at step 5000 nine calls in ten return
        // nothing, and at step 50 each call returns ten samples.
        EXPECT_TRUE(testsupport::bitEqual(a, resampleAll(odd, x, step, 1)));
    }
}

TEST(TensionOutputResampler, InterpolatesASineAtThePhasePositions) {
    // Output k stands for input time k * step / 500, read 4 samples back and quantised to the
    // 1/500 grid of the phases; a 1 kHz tone must come out at those positions.
    const double rate = 44100.0, hz = 1000.0;
    const std::vector<float> x = testsupport::sine(hz, rate, 4000, 0.5);
    for (double step : {750.0, 350.0, 594.6}) {
        SCOPED_TRACE(step);
        OutputResampler r;
        const std::vector<float> y = resampleAll(r, x, step, 684);
        // By k = 16 even step 350 has reached input sample 11, so the zeros of the initial history
        // no longer take part.
        for (size_t k = 16; k < y.size(); ++k) {
            const double u = static_cast<double>(k) * step;
            const double j = std::floor(u / 500.0);
            // For step 750 and k = 17, u = 12750, j = 25 and the phase is 250, so pos = 25.5 - 4 =
            // 21.5.
            const double pos = j + std::floor(u - 500.0 * j) / 500.0 - 4.0;
            const double want = 0.5 * std::sin(2.0 * M_PI * hz * pos / rate);
            ASSERT_NEAR(static_cast<double>(y[k]), want, 1e-3) << k;
        }
    }
}

TEST(TensionOutputResampler, PitchFactorScalesTheFrequency) {
    // 1 kHz resampled with pitch 2^(3/12) comes out at 1189 Hz (same sample rate).
    const double rate = 44100.0, pitch = std::pow(2.0, 3.0 / 12.0);
    const std::vector<float> x = testsupport::sine(1000.0, rate, 20000, 0.5);
    OutputResampler r;
    const std::vector<float> y = resampleAll(r, x, 500.0 * pitch, 684);
    // Frequency from the count of rising zero crossings over whole periods.
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = 100; i < y.size(); ++i) {
        if (y[i - 1] < 0.0f && y[i] >= 0.0f) {
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    ASSERT_GT(crossings, 100u);
    // n crossings enclose n - 1 periods. Each end is known to within one sample of some 16700, so
    // the error stays well inside 0.5 Hz.
    const double hz = static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
    EXPECT_NEAR(hz, 1000.0 * pitch, 0.5);
}

TEST(TensionOutputResampler, AStepThatIsNotPositiveWritesNothing) {
    OutputResampler r;
    const float in[4] = {1, 2, 3, 4};
    float out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(r.resample(in, 4, out, 0.0), 0);
    EXPECT_EQ(r.resample(in, 4, out, -500.0), 0);
    // NaN compares false with everything, so a guard written as step <= 0 would let it through.
    EXPECT_EQ(r.resample(in, 4, out, double(NAN)), 0);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(r.phase(), 0.0);
    // A refused call must not take its input into the history either.
    EXPECT_EQ(r.history()[6], 0.0f);
}

} // namespace
