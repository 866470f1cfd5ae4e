// The fast paths of the band filter and the difference-form period search against the plain
// formulas they replace, bit for bit, with the shared work area full of stale values first (the
// fast paths clear and read only what they need).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "filters/fft_engine.h"
#include "stretch/tension/band_analysis.h"
#include "stretch/tension/band_processor.h"
#include "support/signals.h"
#include "tension_test_support.h"

namespace velotone {
namespace {

void dirtyWorkArea(BandAnalysis& a) {
    const std::vector<float> junk = testsupport::noise(size_t(2 * a.size0() + 2), 1000.0, 99);
    std::copy(junk.begin(), junk.end(), a.spectrumWork());
}

// The band filter step by step: the whole work area cleared, every pair scaled by 1/N.
std::vector<float> referenceBandLimit(BandAnalysis& tables, std::vector<float> frame, int32_t n,
                                      int32_t N, float fHi, float fLo, bool fadingIn,
                                      bool formantActive, float formant) {
    std::vector<float> x(size_t(2 * N), 0.0f);
    const float* w = tables.windowTable(__builtin_ctz(uint32_t(n)) - 8);
    for (int32_t i = 0; i < n; ++i)
        x[size_t(i)] = fadingIn && i < n / 2 ? frame[size_t(i)] : frame[size_t(i)] * w[i];
    auto fft = FftEngine::create(N, FftKind::Real);
    fft->transform(x.data(), x.data(), FftDirection::Forward);
    if (formantActive)
        tables.correctFormants(x.data(), N, formant);
    const double binsPerHz = 1.0 / (44100.0 / N);
    const int32_t half = N / 2;
    const auto scalePair = [&](int32_t p, float g) {
        if (p >= 0 && p < half)
            x[size_t(2 * p)] *= g, x[size_t(2 * p + 1)] *= g;
    };
    const auto hi = int32_t(double(fHi) * binsPerHz);
    int32_t width = int32_t(float(hi) / 16.0f);
    int32_t s = std::max(hi - width, 0);
    for (int32_t i = 0; i < width; ++i)
        scalePair(s + i, 1.0f - float(i) / float(width));
    for (int32_t p = std::max(std::min(hi, half), 0); p < half; ++p)
        x[size_t(2 * p)] = x[size_t(2 * p + 1)] = 0.0f;
    const auto lo = int32_t(double(fLo) * binsPerHz);
    width = int32_t(float(lo) / 16.0f);
    s = lo - width;
    for (int32_t i = 0; i < width; ++i)
        scalePair(std::max(s, 0) + i, float(i) / float(width));
    for (int32_t p = 0; p < std::min(s, half); ++p)
        x[size_t(2 * p)] = x[size_t(2 * p + 1)] = 0.0f;
    x[0] *= 0.5f;
    x[1] = 0.0f;
    for (int32_t i = 0; i < N; ++i)
        x[size_t(i)] *= 1.0f / float(N);
    fft->transform(x.data(), x.data(), FftDirection::Backward);
    std::copy_n(x.begin(), n, frame.begin());
    return frame;
}

TEST(TensionFastPaths, BandLimitMatchesThePlainFilterBitForBit) {
    struct Case {
        int32_t n;
        float fHi, fLo;
        bool fadingIn, formant;
    };
    // Every band edge of mode 203, a band under one bin, a band above Nyquist, an empty band
    // (hi below lo) and the formant shift, at each frame size the large transform serves.
    const Case cases[] = {
        {4096, 300, 0, false, false},      {4096, 1300, 300, true, false},
        {2048, 2700, 1300, false, false},  {1024, 22050, 2700, false, false},
        {1024, 22050, 2700, true, false},  {512, 5.0f, 0, false, false},
        {256, 30000, 15000, false, false}, {2048, 200, 900, false, false},
        {4096, 22050, 0, false, true},     {1024, 2500, 700, true, true},
    };
    BandAnalysis a(44100.0f, 4096);
    BandAnalysis tables(44100.0f, 4096);
    const std::vector<float> noise = testsupport::noise(4096, 0.4, 3);
    const std::vector<float> tone = testsupport::sine(233.1, 44100, 4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " band " << c.fLo << "-" << c.fHi
                                        << " fading " << c.fadingIn << " formant " << c.formant);
        std::vector<float> frame(size_t(c.n));
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = tone[i] + noise[i];
        const std::vector<float> want =
            referenceBandLimit(tables, frame, c.n, 4096, c.fHi, c.fLo, c.fadingIn, c.formant, 1.3f);
        dirtyWorkArea(a);
        a.bandLimit(frame.data(), c.n, 4096, c.fHi, c.fLo, 44100.0f, c.fadingIn, c.formant, 1.3f);
        EXPECT_TRUE(testsupport::bitEqual(want, frame));
    }
}

TEST(TensionFastPaths, DifferencePeriodMatchesLagByLagSumsAfterStaleWork) {
    BandAnalysis a(44100.0f, 4096);
    const std::vector<float> noise = testsupport::noise(4096, 0.2, 11);
    // A tone whose period is an exact number of samples makes many lags almost tie, so the
    // result depends on every sum's last bit.
    const std::vector<float> tone = testsupport::sine(441.0, 44100, 4096);
    for (float level : {0.0f, 1.0f}) {
        for (int32_t n : {4096, 2048, 1024, 256}) {
            for (bool decimate : {false, true}) {
                // Hints near the top of the range make the sums run far past the frame; the
                // narrow ranges give lag counts that are not a multiple of any vector width.
                for (float hint : {-1.0f, 100.0f, 333.0f, 1500.0f, 2047.0f, 4000.0f}) {
                    SCOPED_TRACE(testing::Message() << "n " << n << " decimate " << decimate
                                                    << " hint " << hint << " noise " << level);
                    std::vector<float> frame(static_cast<size_t>(n));
                    for (size_t i = 0; i < frame.size(); ++i)
                        frame[i] = tone[i] + level * noise[i];
                    const float want =
                        referenceDifferencePeriod(n, frame.data(), hint, decimate, 1024);
                    dirtyWorkArea(a);
                    EXPECT_EQ(a.estimatePeriod(n, frame.data(), hint, difference(decimate, 1024)),
                              want);
                }
            }
        }
    }
}

TEST(TensionFastPaths, DifferenceSumsAvxMatchesTheScalarTwin) {
    if (!velotone::queryCpuFeatures().avx)
        GTEST_SKIP() << "the processor or the operating system lacks AVX";
    // Lag counts around the AVX block sizes (8 and 64 lags), real frame ranges, and a frame with
    // signed zeros and a NaN so that the absolute values must match bit for bit too.
    std::vector<float> x = testsupport::noise(4096, 0.7, 23);
    x[40] = -0.0f;
    x[600] = std::nanf("");
    const int32_t cases[][3] = {{10, 30, 0},     {10, 30, 7},    {10, 30, 8},   {10, 30, 9},
                                {10, 30, 63},    {10, 30, 64},   {10, 30, 65},  {73, 219, 219},
                                {128, 384, 384}, {85, 256, 256}, {200, 7, 130}, {300, 384, 37},
                                {512, 1536, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c[0] << " W " << c[1] << " lags " << c[2]);
        std::vector<float> want(size_t(c[2]) + 1, -1.0f), got(want);
        differenceSumsScalar(x.data(), c[0], c[1], c[2], want.data());
        differenceSumsAvx(x.data(), c[0], c[1], c[2], got.data());
        EXPECT_TRUE(testsupport::bitEqual(want, got)); // the slot after the last lag untouched
    }
}

TEST(TensionFastPaths, DifferenceSumsSse2MatchesTheScalarTwin) {
    // Lag counts around the vector block sizes (4 and 32 lags), and the ranges of real frames.
    const std::vector<float> x = testsupport::noise(4096, 0.7, 21);
    struct Case {
        int32_t start, W, lags;
    };
    const Case cases[] = {{10, 30, 0},     {10, 30, 1},    {10, 30, 3},  {10, 30, 4},
                          {10, 30, 31},    {10, 30, 32},   {10, 30, 33}, {73, 219, 219},
                          {128, 384, 384}, {85, 256, 256}, {200, 7, 65}, {300, 384, 37},
                          {512, 1536, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "start " << c.start << " W " << c.W << " lags " << c.lags);
        std::vector<float> want(size_t(c.lags) + 1, -1.0f), got(want);
        differenceSumsScalar(x.data(), c.start, c.W, c.lags, want.data());
        differenceSumsSse2(x.data(), c.start, c.W, c.lags, got.data());
        EXPECT_TRUE(testsupport::bitEqual(want, got)); // the slot after the last lag untouched
        if (c.lags > 0) {
            float sum = 0.0f;
            for (int32_t j = 0; j <= c.W; j += 8)
                sum += std::fabs(x[size_t(c.start + j)] - x[size_t(2 * c.start + c.lags - 1 + j)]);
            EXPECT_EQ(want[size_t(c.lags - 1)], sum);
        }
    }
}

TEST(TensionFastPaths, LinearResampleSse2MatchesTheScalarTwin) {
    // Down (the decimated period search, the formant warp), up (mode 200 at low pitch), counts
    // below and around the vector width, and a one-sample source.
    const std::vector<float> src = testsupport::noise(8192, 0.9, 5);
    const int32_t sizes[][2] = {{4096, 585}, {2048, 682}, {4096, 1024}, {2048, 1575},
                                {683, 6830}, {683, 621},  {1, 9},       {7, 3},
                                {5, 4},      {2, 1},      {8192, 8191}};
    for (const auto& nm : sizes) {
        SCOPED_TRACE(testing::Message() << nm[0] << " -> " << nm[1]);
        std::vector<float> want(size_t(nm[1]) + 1, -2.0f), got(want);
        linearResampleScalar(src.data(), nm[0], want.data(), nm[1]);
        linearResampleSse2(src.data(), nm[0], got.data(), nm[1]);
        EXPECT_TRUE(testsupport::bitEqual(want, got)); // nothing written past m
    }
}

// The overlap-add in its plain form: a 2N accumulator shifted left by each hop, which the band
// processor avoids by sliding its start along a longer buffer.
struct ShiftingAccumulator {
    std::vector<float> acc;
    bool first = true;
    explicit ShiftingAccumulator(int32_t n) : acc(size_t(2 * n), 0.0f) {}
    void add(const BandProcessor& bp, const float* frame, int32_t hop, float* out) {
        const int32_t n = bp.size();
        for (int32_t i = 0; i < n; ++i) {
            const bool flat = first && i < n / 2;
            const float x = frame[i] * bp.analysisWindow()[flat ? n / 2 : i];
            if (bp.crossfadeMode()) {
                const float w = flat ? 1.0f : bp.crossfadeWindow()[i];
                acc[size_t(i)] = x * w + acc[size_t(i)] * (1.0f - w);
            } else {
                acc[size_t(i)] += x * bp.synthesisWindow()[flat ? n / 2 : i];
            }
        }
        std::copy_n(acc.begin(), hop, out);
        std::copy(acc.begin() + hop, acc.begin() + hop + n, acc.begin());
        std::fill(acc.begin() + n, acc.end(), 0.0f);
        first = false;
    }
};

TEST(TensionFastPaths, OverlapAddMatchesAShiftedAccumulatorForAnyHops) {
    // Hops of 0, 1, the whole frame and odd sizes, long enough for the live values to wrap back
    // to the front of the accumulator several times, and a full reset in the middle.
    const int32_t n = 512;
    const int32_t hops[] = {85, 0, 512, 1, 171, 7, 512, 300, 85, 85, 256, 511, 3, 400, 512, 64};
    const std::vector<float> x = testsupport::noise(20 * n, 0.5, 17);
    for (bool crossfade : {false, true}) {
        SCOPED_TRACE(crossfade ? "crossfade" : "overlap-add");
        BandProcessor bp(44100.0f, n, crossfade, true);
        ShiftingAccumulator model(n);
        std::vector<float> frame(static_cast<size_t>(n)), want(static_cast<size_t>(n));
        for (int32_t step = 0; step < 80; ++step) {
            SCOPED_TRACE(step);
            if (step == 50) {
                bp.reset();
                model = ShiftingAccumulator(n);
            }
            const int32_t hop = hops[step % 16];
            const auto at = std::ptrdiff_t((step * 97) % (19 * n));
            std::copy_n(x.begin() + at, n, frame.begin());
            model.add(bp, frame.data(), hop, want.data());
            bp.analyse(frame.data(), hop);
            bp.synthesise(frame.data(), hop, 1.0, 1.0);
            ASSERT_TRUE(testsupport::bitEqual(want.data(), frame.data(), size_t(hop)));
            ASSERT_TRUE(testsupport::bitEqual(model.acc.data(), bp.accumulator(), size_t(n)));
        }
    }
}

} // namespace
} // namespace velotone
