// Band filter, formant correction, period estimators and linear resampling of the TensionDSP
// engine, through BandAnalysis and the free functions.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "filters/fft_engine.h"
#include "stretch/tension/band_analysis.h"
#include "support/signals.h"
#include "tension_test_support.h"

namespace velotone {
namespace {

TEST(TensionLinearResample, InterpolatesAndHoldsTheLastValue) {
    const float src[4] = {0, 1, 2, 3};
    float two[2], eight[8];
    linearResample(src, 4, two, 2);
    EXPECT_EQ(two[0], 0.0f);
    EXPECT_EQ(two[1], 2.0f);
    linearResample(src, 4, eight, 8);
    const float want[8] = {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(eight[i], want[i]) << i;
}

TEST(TensionZeroPhaseLowpass, HasASymmetricResponseAndUnitDcGain) {
    const LowpassCoefficients c = LowpassCoefficients::design(1000.0, 0.7, 44100.0);
    std::vector<float> x(801, 0.0f);
    x[400] = 1.0f;
    zeroPhaseLowpass(c, x.data(), int32_t(x.size()));
    // Forwards then backwards: the impulse response is its own mirror image around the impulse.
    for (int d = 1; d < 200; ++d)
        EXPECT_NEAR(x[400 - d], x[400 + d], 1e-6f) << d;
    std::vector<float> ones(2000, 1.0f);
    zeroPhaseLowpass(c, ones.data(), int32_t(ones.size()));
    EXPECT_NEAR(ones[1000], 1.0f, 1e-5f);
}

// Ordered spectrum of x (N points) through the shared engine.
std::vector<float> spectrum(std::vector<float> x) {
    auto fft = FftEngine::create(int32_t(x.size()), FftKind::Real);
    fft->transform(x.data(), x.data(), FftDirection::Forward);
    return x;
}

// Checks that bandLimit multiplied the Welch-windowed spectrum of the frame by `gain(pair)`.
void expectMask(BandAnalysis& a, int32_t N, float fHi, float fLo, bool fadingIn,
                float (*gain)(int32_t pair)) {
    std::vector<float> frame = testsupport::noise(size_t(N), 0.5, 7);
    std::vector<float> windowed(frame);
    const float* w = a.windowTable(__builtin_ctz(uint32_t(N)) - 8);
    for (int32_t i = fadingIn ? N / 2 : 0; i < N; ++i)
        windowed[size_t(i)] *= w[i];
    const std::vector<float> X = spectrum(windowed);
    a.bandLimit(frame.data(), N, N, fHi, fLo, 44100.0f, fadingIn, false, 1.0f);
    const std::vector<float> Y = spectrum(frame);
    for (int32_t p = 0; p < N / 2; ++p) {
        const float g = gain(p);
        for (int k = 0; k < 2; ++k) {
            const size_t i = size_t(2 * p + k);
            if (p == 0 && k == 1)
                continue; // Nyquist: checked by the caller's gain of pair 0
            ASSERT_NEAR(Y[i], g * X[i], 2e-3f + 1e-4f * std::fabs(X[i]))
                << "pair " << p << " part " << k;
        }
    }
    EXPECT_NEAR(Y[1], 0.0f, 1e-3f) << "Nyquist is always removed";
}

TEST(TensionBandLimit, FullBandRampsOnlyTheTopSixteenthAndHalvesDc) {
    BandAnalysis a(44100.0f, 4096);
    // hi = 2048 pairs, ramp of 128 pairs from 1920 down to 1/128.
    expectMask(a, 4096, 22050.0f, 0.0f, false, [](int32_t p) {
        if (p == 0)
            return 0.5f;
        if (p >= 1920)
            return 1.0f - float(p - 1920) / 128.0f;
        return 1.0f;
    });
}

TEST(TensionBandLimit, LowerEdgeClearsBelowAndRampsJustInside) {
    BandAnalysis a(44100.0f, 4096);
    // 300 Hz: lo = 27, width 1, s = 26: pairs 0 ... 25 cleared, pair 26 times 0.
    // 2700 Hz: hi = 250, width 15: pairs 235 ... 249 ramp down, 250 up cleared.
    expectMask(a, 4096, 2700.0f, 300.0f, false, [](int32_t p) {
        if (p <= 26)
            return 0.0f;
        if (p >= 250)
            return 0.0f;
        if (p >= 235)
            return 1.0f - float(p - 235) / 15.0f;
        return 1.0f;
    });
}

TEST(TensionBandLimit, FadingInLeavesTheFirstHalfUnwindowed) {
    BandAnalysis a(44100.0f, 4096);
    expectMask(a, 4096, 5500.0f, 1300.0f, true, [](int32_t p) {
        // 1300 Hz: lo = 120, width 7, s = 113; 5500 Hz: hi = 510, width 31.
        if (p < 113 || p >= 510)
            return 0.0f;
        if (p < 120)
            return float(p - 113) / 7.0f;
        if (p >= 479)
            return 1.0f - float(p - 479) / 31.0f;
        return 1.0f;
    });
}

TEST(TensionBandLimit, SmallerBandsUseTheirOwnWindowAndTheLargeTransform) {
    // n = 1024 inside N = 4096: the result is the band-limited, zero-padded frame, cut to n.
    BandAnalysis a(44100.0f, 4096);
    std::vector<float> frame = testsupport::sine(5000, 44100, 1024, 0.5);
    std::vector<float> far = testsupport::sine(200, 44100, 1024, 0.5);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] += far[i];
    a.bandLimit(frame.data(), 1024, 4096, 22050.0f, 2700.0f, 44100.0f, false, false, 1.0f);
    // What remains is the 5 kHz tone under the 1024-point Welch window.
    const float* w = a.windowTable(2);
    const std::vector<float> tone = testsupport::sine(5000, 44100, 1024, 0.5);
    for (size_t i = 100; i < 924; ++i)
        EXPECT_NEAR(frame[i], tone[i] * w[i], 0.03f) << i;
}

TEST(TensionWindowTables, HoldWelchWindowsOf256To8192Points) {
    BandAnalysis a(44100.0f, 4096);
    for (int k = 0; k < 6; ++k) {
        const int n = 256 << k;
        const float* w = a.windowTable(k);
        const double edge = 1.0 - std::pow((0 - (n - 1) / 2.0) * 2.0 / (n + 1), 2.0);
        EXPECT_EQ(w[0], float(edge)) << n;
        EXPECT_EQ(w[n - 1], float(edge)) << n;
        EXPECT_NEAR(w[n / 2], 1.0f, 1e-4f) << n;
    }
}

TEST(TensionCorrectFormants, MovesTheEnvelopeAndKeepsThePhases) {
    const int32_t N = 4096, h = N / 2;
    BandAnalysis a(44100.0f, N);
    // A smooth envelope with one formant at pair 200 and random phases.
    std::mt19937 gen(3);
    std::vector<float> X(size_t(N), 0.0f);
    std::vector<float> phase(static_cast<size_t>(h));
    for (int32_t k = 0; k < h; ++k) {
        const float m = 0.05f + std::exp(-0.5f * std::pow((float(k) - 200.0f) / 40.0f, 2.0f));
        phase[size_t(k)] = float(double(gen()) / 4294967296.0 * 6.0 - 3.0);
        X[size_t(2 * k)] = m * std::cos(phase[size_t(k)]);
        X[size_t(2 * k + 1)] = m * std::sin(phase[size_t(k)]);
    }
    for (float F : {2.0f, 0.5f}) {
        SCOPED_TRACE(F);
        std::vector<float> Y(X);
        a.correctFormants(Y.data(), N, F);
        int32_t peak = 0;
        float best = 0;
        for (int32_t k = 20; k < h - 20; ++k) {
            const float m = std::hypot(Y[size_t(2 * k)], Y[size_t(2 * k + 1)]);
            if (m > best)
                best = m, peak = k;
            const float p = std::atan2(Y[size_t(2 * k + 1)], Y[size_t(2 * k)]);
            // Phases are kept; the smoothed gain may ring below 0 where the envelope falls
            // steeply, which turns the value over.
            ASSERT_NEAR(std::remainder(p - phase[size_t(k)], float(M_PI)), 0.0f, 1e-3f) << k;
        }
        EXPECT_NEAR(float(peak), 200.0f * F, 10.0f * F);
        // The peak keeps about its height times sqrt(1/F); the smoothing of the gains flattens
        // the narrower formant of F = 0.5.
        EXPECT_LE(best, 1.05f * std::sqrt(1.0f / F) * 1.1f);
        EXPECT_GE(best, 1.05f * std::sqrt(1.0f / F) * (F > 1 ? 0.9f : 0.75f));
    }
}

TEST(TensionCorrectFormants, FactorOneLeavesTheMiddleOfTheSpectrumAlone) {
    const int32_t N = 2048, h = N / 2;
    BandAnalysis a(44100.0f, N);
    std::vector<float> X = testsupport::noise(size_t(N), 1.0, 11);
    std::vector<float> Y(X);
    a.correctFormants(Y.data(), N, 1.0f);
    for (int32_t k = h / 4; k < 3 * h / 4; ++k)
        ASSERT_NEAR(Y[size_t(2 * k)], X[size_t(2 * k)], 1e-3f + 1e-3f * std::fabs(X[size_t(2 * k)]))
            << k;
    // The zero-state passes pull the gains at both ends towards 0.
    EXPECT_LT(std::hypot(Y[2], Y[3]), 0.8f * std::hypot(X[2], X[3]));
    EXPECT_LT(std::hypot(Y[N - 2], Y[N - 1]), 0.8f * std::hypot(X[N - 2], X[N - 1]));
}

TEST(TensionEstimatePeriod, DifferenceFormFindsAMultipleOfThePeriod) {
    BandAnalysis a(44100.0f, 4096);
    // 441 Hz at 44.1 kHz: exactly 100 samples per period. The frame is exactly n long, so the
    // sanitizer would see any read past it.
    const std::vector<float> sine = testsupport::sine(441, 44100, 4096);
    std::vector<float> frame(sine);
    const float p = a.estimatePeriod(4096, frame.data(), -1.0f, difference(false, 1024));
    EXPECT_GE(p, 600.0f);
    EXPECT_LE(p, 2000.0f);
    EXPECT_EQ(std::fmod(p, 100.0f), 0.0f) << p;
    // Decimated by 7 (4096 against a smallest size of 1024): within one decimation step.
    const float pd = a.estimatePeriod(4096, frame.data(), -1.0f, difference(true, 1024));
    EXPECT_LE(std::fabs(std::remainder(pd, 100.0f)), 7.0f) << pd;
    EXPECT_GE(pd, 512.0f);
    // A hint narrows the search to +-n/32 around it, even where the sums reach past the frame.
    for (float hint : {1000.0f, 1900.0f, 2040.0f}) {
        const float ph = a.estimatePeriod(4096, frame.data(), hint, difference(false, 1024));
        EXPECT_LE(std::fabs(ph - hint), 128.0f) << hint;
        EXPECT_EQ(std::fmod(ph, 100.0f), 0.0f) << hint;
    }
}

TEST(TensionEstimatePeriod, DifferenceFormMatchesTheLagByLagSumsExactly) {
    BandAnalysis a(44100.0f, 4096);
    const std::vector<float> noise = testsupport::noise(4096, 0.3, 5);
    const std::vector<float> tone = testsupport::sine(187.3, 44100, 4096);
    for (int32_t n : {4096, 2048, 1024}) {
        for (bool decimate : {false, true}) {
            for (float hint : {-1.0f, 300.0f, 900.0f, 2000.0f}) {
                SCOPED_TRACE(testing::Message()
                             << "n " << n << " decimate " << decimate << " hint " << hint);
                std::vector<float> frame(static_cast<size_t>(n));
                for (size_t i = 0; i < frame.size(); ++i)
                    frame[i] = tone[i] + noise[i];
                const float want = referenceDifferencePeriod(n, frame.data(), hint, decimate, 1024);
                EXPECT_EQ(a.estimatePeriod(n, frame.data(), hint, difference(decimate, 1024)),
                          want);
            }
        }
    }
}

TEST(TensionEstimatePeriod, AutocorrelationFormFindsThePeriod) {
    BandAnalysis a(44100.0f, 2048);
    PeriodSearch s;
    s.autocorrelation = true;
    for (double hz : {441.0, 220.5, 150.0}) {
        std::vector<float> frame = testsupport::sine(hz, 44100, 2048);
        EXPECT_NEAR(a.estimatePeriod(2048, frame.data(), -1.0f, s), 44100.0 / hz, 1.5) << hz;
    }
}

TEST(TensionEstimatePeriod, SilenceGivesTheFallbackPeriods) {
    BandAnalysis a(44100.0f, 4096);
    std::vector<float> silent(4096, 0.0f);
    PeriodSearch ac;
    ac.autocorrelation = true;
    EXPECT_EQ(a.estimatePeriod(4096, silent.data(), -1.0f, ac), 1.0f);
    // Every sum is 0: the first lag, n/8, wins.
    EXPECT_EQ(a.estimatePeriod(4096, silent.data(), -1.0f, difference(false, 1024)), 512.0f);
}

TEST(TensionEstimatePeriod, AutocorrelationStaysInsideItsBuffersAtLowRates) {
    // 8 kHz, one band of 512 points: trunc(2 * rateScale * 512) = 185 values would not hold the
    // n/2 = 256 the estimator reads.
    BandAnalysis a(8000.0f, 512);
    PeriodSearch s;
    s.autocorrelation = true;
    std::vector<float> frame = testsupport::sine(100, 8000, 512);
    EXPECT_NEAR(a.estimatePeriod(512, frame.data(), -1.0f, s), 80.0f, 2.0f);
}

TEST(TensionBandAnalysis, RejectsSizesOutsideTheWindowTables) {
    for (int32_t size : {128, 16384, 3000})
        EXPECT_THROW(BandAnalysis(44100.0f, size), std::invalid_argument) << size;
}

} // namespace
} // namespace velotone
