#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "loudness/replay_gain.h"
#include "loudness/replay_gain_filters.h"
#include "support/signals.h"

using velotone::ReplayGain;

namespace {

// Writes `samples` (interleaved) in pieces of `frames` frames and returns the title gain.
float gainInPieces(int channels, int rate, const std::vector<float>& samples, size_t frames) {
    ReplayGain m(channels, rate);
    const size_t step = frames * size_t(channels);
    for (size_t pos = 0; pos < samples.size(); pos += step) {
        const size_t n = std::min(step, samples.size() - pos);
        EXPECT_TRUE(m.write(samples.data() + pos, uint32_t(n)));
    }
    return m.value();
}

} // namespace

TEST(ReplayGain, WindowIsFiftyMillisecondsRoundedUpAtEveryRate) {
    struct Case {
        int rate;
        int window;
    };
    const Case cases[] = {{48000, 2400}, {44100, 2205}, {32000, 1600}, {24000, 1200}, {22050, 1103},
                          {16000, 800},  {12000, 600},  {11025, 552},  {8000, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ReplayGain m(2, c.rate);
        EXPECT_TRUE(m.analyses());
        EXPECT_EQ(m.windowLength(), c.window);
    }
}

TEST(ReplayGain, UnsupportedConfigurationsDoNotAnalyse) {
    struct Case {
        const char* name;
        int channels, rate;
    };
    const Case cases[] = {
        {"no channels", 0, 44100}, {"three channels", 3, 44100}, {"negative channels", -1, 44100},
        {"96 kHz", 2, 96000},      {"44 kHz", 2, 44000},         {"rate 0", 1, 0}};
    const std::vector<float> x = testsupport::sine(1000, 44100, 8820, 0.5, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayGain m(c.channels, c.rate);
        EXPECT_FALSE(m.analyses());
        EXPECT_FALSE(m.write(x.data(), uint32_t(x.size())));
        EXPECT_FALSE(m.write(x.data(), 0));
        EXPECT_EQ(m.value(), ReplayGain::kNoResult);
    }
}

TEST(ReplayGain, WindowBinIsTruncatedAndClamped) {
    struct Case {
        double meanSquare;
        int bin;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {{0.0, 0},      {0.5, 0},
                          {1.0, 0},      {10.0, 1000},
                          {99.0, 1995},  {1e11, 11000},
                          {1e12, 11999}, {1e30, 11999},
                          {inf, 11999},  {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meanSquare);
        EXPECT_EQ(ReplayGain::windowBin(c.meanSquare), c.bin);
    }
}

TEST(ReplayGain, TitleGainTakesTheTopFivePercentRoundedUp) {
    // 1 - 0.95 is 0.050000000000000044 in double: 100 windows take the top 6, not 5.
    std::vector<uint32_t> h(ReplayGain::kBins, 0);
    EXPECT_EQ(ReplayGain::titleGain(h.data()), ReplayGain::kNoResult);
    h[100] = 95;
    h[5000] = 5;
    EXPECT_EQ(ReplayGain::titleGain(h.data()), 64.82f - 100.0f * 0.01f);
    h[100] = 94;
    h[5000] = 6;
    EXPECT_EQ(ReplayGain::titleGain(h.data()), 64.82f - 5000.0f * 0.01f);
    h.assign(h.size(), 0);
    h[0] = 1;
    EXPECT_EQ(ReplayGain::titleGain(h.data()), 64.82f);
    h[11999] = 1; // one of two windows: ceil(2 * 0.05) = 1 comes from the top bin
    EXPECT_EQ(ReplayGain::titleGain(h.data()), 64.82f - 11999.0f * 0.01f);
}

TEST(ReplayGain, SilenceReadsTheReferenceLevel) {
    const std::vector<float> silence(44100 * 2, 0.0f);
    EXPECT_EQ(gainInPieces(2, 44100, silence, 44100), 64.82f);
}

TEST(ReplayGain, BlockBoundariesDoNotChangeTheResult) {
    // Windows and filter histories carry across calls, so any split gives the same bits.
    for (int rate : {44100, 11025}) {
        for (int channels : {1, 2}) {
            const std::vector<float> x =
                testsupport::musicLike(rate, size_t(rate) * 2, channels, 7);
            const float whole = gainInPieces(channels, rate, x, x.size());
            EXPECT_NE(whole, ReplayGain::kNoResult);
            for (size_t piece : {size_t(1000), size_t(7), size_t(1), size_t(2205), size_t(4097)}) {
                SCOPED_TRACE(testing::Message()
                             << rate << " Hz, " << channels << " ch, pieces of " << piece);
                EXPECT_EQ(gainInPieces(channels, rate, x, piece), whole);
            }
        }
    }
}

TEST(ReplayGain, MonoCountsItsOneChannelAsBothSides) {
    const std::vector<float> mono = testsupport::musicLike(48000, 48000, 1, 3);
    std::vector<float> stereo(mono.size() * 2);
    for (size_t i = 0; i < mono.size(); ++i)
        stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    const float m = gainInPieces(1, 48000, mono, mono.size());
    EXPECT_EQ(m, gainInPieces(2, 48000, stereo, mono.size()));
    // Only one side carrying the signal halves the mean square: about 3 dB more gain.
    std::vector<float> oneSide(stereo.size(), 0.0f);
    for (size_t i = 0; i < mono.size(); ++i)
        oneSide[2 * i] = mono[i];
    EXPECT_NEAR(gainInPieces(2, 48000, oneSide, mono.size()) - m, 3.01, 0.05);
}

TEST(ReplayGain, ValueStartsANewTitle) {
    ReplayGain m(2, 44100);
    const std::vector<float> x = testsupport::musicLike(44100, 44100, 2, 5);
    ASSERT_TRUE(m.write(x.data(), uint32_t(x.size())));
    const float first = m.value();
    EXPECT_NE(first, ReplayGain::kNoResult);
    EXPECT_EQ(m.value(), ReplayGain::kNoResult);
    // Histories were cleared too: the same title measured again gives the same bits.
    ASSERT_TRUE(m.write(x.data(), uint32_t(x.size())));
    EXPECT_EQ(m.value(), first);
}

TEST(ReplayGain, LessThanOneWindowHasNoResult) {
    ReplayGain m(1, 8000);
    const std::vector<float> x = testsupport::sine(1000, 8000, 399, 0.5);
    ASSERT_TRUE(m.write(x.data(), uint32_t(x.size())));
    EXPECT_EQ(m.value(), ReplayGain::kNoResult);
    ASSERT_TRUE(m.write(x.data(), uint32_t(x.size())));
    ASSERT_TRUE(m.write(x.data(), 1)); // 400 frames in two calls complete one window
    EXPECT_NE(m.value(), ReplayGain::kNoResult);
}

TEST(ReplayGain, LouderInputNeedsLessGain) {
    // 16-bit scale: 6.02 dB per doubling of the amplitude, far from the clamped ends.
    const std::vector<float> x = testsupport::noise(44100 * 2, 0.25, 11);
    std::vector<float> louder(x);
    for (float& v : louder)
        v *= 2.0f;
    const float quiet = gainInPieces(2, 44100, x, 44100);
    EXPECT_NEAR(quiet - gainInPieces(2, 44100, louder, 44100), 6.02, 0.02);
    EXPECT_GT(quiet, -20.0f);
    EXPECT_LT(quiet, 20.0f);
}

TEST(ReplayGain, NonFiniteInputIsAnalysedWithoutFault) {
    std::vector<float> x = testsupport::noise(8820, 0.5, 2);
    x[100] = std::numeric_limits<float>::quiet_NaN();
    x[200] = std::numeric_limits<float>::infinity();
    ReplayGain m(2, 44100);
    EXPECT_TRUE(m.write(x.data(), uint32_t(x.size())));
    EXPECT_TRUE(std::isfinite(m.value()));
}

TEST(ReplayGain, NeighbouringRatesHearATonePlacedAlike) {
    // The nine filter pairs fit one equal-loudness curve, each for its own rate: the same tone
    // reads a little differently from rate to rate (the fits drift by about 1.5 dB from 48000 Hz
    // down to 8000 Hz), but a row used at the wrong rate moves it by several dB.
    for (double hz : {1000.0, 300.0}) {
        float previous = 0;
        int previousRate = 0;
        for (int rate : {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000}) {
            SCOPED_TRACE(testing::Message()
                         << hz << " Hz at " << rate << " against " << previousRate);
            const std::vector<float> x = testsupport::sine(hz, rate, size_t(rate), 0.1, 2);
            const float g = gainInPieces(2, rate, x, x.size());
            if (previousRate != 0) {
                EXPECT_NEAR(g, previous, 0.75);
            }
            previous = g;
            previousRate = rate;
        }
    }
}

TEST(ReplayGain, Sse2PairFilterGivesThePlainFiltersBits) {
    // Every rate's filters over runs that carry their history, from a non-zero start, on noise
    // at the analysis scale (16-bit full scale) with a loud burst: the stage outputs and the
    // sums of squares agree bit for bit.
    namespace rg = velotone::replaygain;
    constexpr int kOrder = ReplayGain::kOrder;
    const uint32_t runs[] = {1, 9, 480, 37};
    uint32_t total = 0;
    for (uint32_t n : runs)
        total += n;
    for (int rate = 0; rate < ReplayGain::kRateCount; ++rate) {
        SCOPED_TRACE(rate);
        const rg::FilterCoefficients k = rg::filterCoefficients(rate);
        std::vector<float> l = testsupport::noise(kOrder + total, 9000.0, uint32_t(2 * rate + 1));
        std::vector<float> r = testsupport::noise(kOrder + total, 9000.0, uint32_t(2 * rate + 2));
        for (size_t i = 200; i < 260; ++i)
            l[i] *= 3.5f; // near full scale
        std::vector<float> pairs(2 * l.size());
        for (size_t i = 0; i < l.size(); ++i) {
            pairs[2 * i] = l[i];
            pairs[2 * i + 1] = r[i];
        }
        // Stage buffers with a history that is not zero.
        std::vector<float> stepL(kOrder + total), stepR(kOrder + total), outL(kOrder + total),
            outR(kOrder + total);
        for (int i = 0; i < kOrder; ++i) {
            stepL[size_t(i)] = float(100 * i - 300);
            stepR[size_t(i)] = float(-70 * i + 20);
            outL[size_t(i)] = float(55 * i);
            outR[size_t(i)] = float(-13 * i);
        }
        std::vector<float> stepP(2 * stepL.size()), outP(2 * outL.size());
        for (size_t i = 0; i < stepL.size(); ++i) {
            stepP[2 * i] = stepL[i];
            stepP[2 * i + 1] = stepR[i];
            outP[2 * i] = outL[i];
            outP[2 * i + 1] = outR[i];
        }
        double plainL = 0.5, plainR = 0.25, fastL = 0.5, fastR = 0.25;
        size_t at = kOrder;
        for (uint32_t n : runs) {
            rg::filterPairPlain(l.data() + at, stepL.data() + at, outL.data() + at, r.data() + at,
                                stepR.data() + at, outR.data() + at, n, k, plainL, plainR);
            rg::filterPairSse2(pairs.data() + 2 * at, stepP.data() + 2 * at, outP.data() + 2 * at,
                               n, k, fastL, fastR);
            at += n;
        }
        for (size_t i = 0; i < stepL.size(); ++i) {
            ASSERT_EQ(0, std::memcmp(&stepL[i], &stepP[2 * i], sizeof(float))) << "step L " << i;
            ASSERT_EQ(0, std::memcmp(&stepR[i], &stepP[2 * i + 1], sizeof(float)))
                << "step R " << i;
            ASSERT_EQ(0, std::memcmp(&outL[i], &outP[2 * i], sizeof(float))) << "out L " << i;
            ASSERT_EQ(0, std::memcmp(&outR[i], &outP[2 * i + 1], sizeof(float))) << "out R " << i;
        }
        EXPECT_EQ(0, std::memcmp(&plainL, &fastL, sizeof(double)));
        EXPECT_EQ(0, std::memcmp(&plainR, &fastR, sizeof(double)));
    }
}
