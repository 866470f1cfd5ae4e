// The band layout: what mode, quality and rate fix at creation, as a plain function of the three.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "stretch/tension/band_layout.h"
#include "velotone/velotone.h"

namespace velotone {
namespace {

// Sizes follow 4096, 2048, 1024 and 512 at 44.1 kHz, scaled by rate / 44100 and rounded to a power
// of two. At 96 kHz, 4096 x 2.177 is about 8917 and becomes 8192; at 22.05 kHz each size halves.
// An unknown mode such as 999 gets the four-band layout.
TEST(TensionBandLayout, ModeAndRateGiveTheBandsAndTheirSizes) {
    struct Case {
        float rate;
        int32_t mode, quality;
        std::vector<int32_t> sizes;
        float outputScale;
        bool timeDomain;
    };
    const Case cases[] = {
        {44100,
         VT_TENSION_MODE_FOUR_BANDS,
         VT_TENSION_QUALITY_NORMAL,
         {4096, 4096, 2048, 1024},
         0.6f,
         true},
        // 4096 x 1.088 rounds to 4096.
        {48000,
         VT_TENSION_MODE_FOUR_BANDS,
         VT_TENSION_QUALITY_NORMAL,
         {4096, 4096, 2048, 1024},
         0.6f,
         true},
        {96000,
         VT_TENSION_MODE_FOUR_BANDS,
         VT_TENSION_QUALITY_NORMAL,
         {8192, 8192, 4096, 2048},
         0.6f,
         true},
        {22050,
         VT_TENSION_MODE_FOUR_BANDS,
         VT_TENSION_QUALITY_NORMAL,
         {2048, 2048, 1024, 512},
         0.6f,
         true},
        {44100, 999, VT_TENSION_QUALITY_NORMAL, {4096, 4096, 2048, 1024}, 0.6f, true}, // unknown
        {44100, VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_NORMAL, {4096}, 0.2175f, false},
        {44100, VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_HIGH, {4096}, 0.29f, false},
        {44100, VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_BEST, {4096}, 0.29f, false},
        {44100, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, {2048}, 0.58f, true},
        {44100,
         VT_TENSION_MODE_THREE_BANDS,
         VT_TENSION_QUALITY_NORMAL,
         {4096, 2048, 1024},
         0.6f,
         true},
        {44100,
         VT_TENSION_MODE_SIX_BANDS,
         VT_TENSION_QUALITY_NORMAL,
         {4096, 4096, 2048, 2048, 1024, 512},
         0.6f,
         true},
        {44100,
         VT_TENSION_MODE_ELEVEN_BANDS,
         VT_TENSION_QUALITY_FAST,
         {4096, 4096, 4096, 2048, 2048, 2048, 2048, 1024, 1024, 512, 512},
         0.6f,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, mode " << c.mode);
        const BandLayout l = bandLayout(c.mode, c.quality, c.rate);
        // A failed ASSERT leaves the whole test, so the later cases are skipped as well.
        ASSERT_TRUE(l.usable());
        // This must hold before the loop below, which uses the layout's band count to index the
        // expected sizes.
        ASSERT_EQ(l.bandCount, int32_t(c.sizes.size()));
        for (int32_t b = 0; b < l.bandCount; ++b)
            EXPECT_EQ(l.fftSize[size_t(b)], c.sizes[size_t(b)]) << b;
        // The sizes never grow from one band to the next, so the first is the largest and the last
        // the smallest.
        EXPECT_EQ(l.size0, c.sizes.front());
        EXPECT_EQ(l.sizeMin, c.sizes.back());
        EXPECT_EQ(l.outputScale, c.outputScale);
        EXPECT_EQ(l.timeDomain, c.timeDomain);
        EXPECT_EQ(l.vocoder, c.mode == VT_TENSION_MODE_VOCODER);
        // The history is sized from the largest band: 10 * 4096 + 128 = 41088 samples for a first
        // band of 4096.
        EXPECT_EQ(l.historyLength, 10 * c.sizes[0] + 128);
        // The edges number one more than the bands, running from 0 Hz to half the sample rate;
        // band b lies between edges b and b + 1.
        EXPECT_EQ(l.edgeHz[0], 0.0f);
        EXPECT_FLOAT_EQ(l.edgeHz[size_t(l.bandCount)], c.rate / 2);
    }
    // The inner edges scale with the rate too.
    const BandLayout three =
        bandLayout(VT_TENSION_MODE_THREE_BANDS, VT_TENSION_QUALITY_NORMAL, 88200);
    // 88200 Hz is twice 44100 Hz, so these edges correspond to 700 Hz and 2500 Hz at the lower
    // rate.
    EXPECT_FLOAT_EQ(three.edgeHz[1], 1400.0f);
    EXPECT_FLOAT_EQ(three.edgeHz[2], 5000.0f);
}

// The four qualities combine two search switches: the hint is on for fast and high, decimation for
// fast and normal. Uniform hops go with the undecimated searches, and only fast lowers the overlap
// from 6 to 4. An unknown quality behaves as normal.
TEST(TensionBandLayout, QualitySetsTheSearchSwitchesAndTheOverlap) {
    struct Case {
        int32_t quality;
        bool hint, decimate, uniform;
        float overlap;
    };
    const Case cases[] = {{VT_TENSION_QUALITY_FAST, true, true, false, 4},
                          {VT_TENSION_QUALITY_NORMAL, false, true, false, 6},
                          {VT_TENSION_QUALITY_HIGH, true, false, true, 6},
                          {VT_TENSION_QUALITY_BEST, false, false, true, 6},
                          {0, false, true, false, 6}}; // unknown: normal
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        const BandLayout l = bandLayout(VT_TENSION_MODE_FOUR_BANDS, c.quality, 44100);
        EXPECT_EQ(l.useHint, c.hint);
        EXPECT_EQ(l.decimateSearch, c.decimate);
        EXPECT_EQ(l.uniformHop, c.uniform);
        EXPECT_EQ(l.overlap, c.overlap);
    }
}

// The smallest band sets the shortest hop, size / overlap rounded to the nearest integer. Without
// uniform hops, a band's hop grows with its size, so the largest band moves once per block and
// smaller ones repeat. In every case here hop times repeats equals the block length: 684 x 1, 342
// x 2 and 171 x 4.
TEST(TensionBandLayout, BlockShapeFollowsTheSmallestBand) {
    struct Case {
        const char* name;
        int32_t mode, quality;
        int32_t hopMin, blockLength;
        std::vector<int32_t> hops, repeats;
        // The time-domain modes use the reciprocal of the overlap, 1 / 6 or 1 / 4, whereas the
        // vocoder multiplies it by 0.25, giving 6 x 0.25 = 1.5. With uniform hops the overlap
        // becomes the integer quotient size / hop: 4096 / 171 = 23, 2048 / 171 = 11 and 1024 / 171
        // = 5.
        std::vector<float> olaFactors;
    };
    const Case cases[] = {
        // hopMin = floor(1024 / 6 + 0.5) = 171; each band covers one block of 4 x 171.
        {"four bands",
         VT_TENSION_MODE_FOUR_BANDS,
         VT_TENSION_QUALITY_NORMAL,
         171,
         684,
         {684, 684, 342, 171},
         {1, 1, 2, 4},
         {1 / 6.0f, 1 / 6.0f, 1 / 6.0f, 1 / 6.0f}},
        // Uniform hops: every band moves by 171, weighted by 1 / (size / 171) in integers.
        {"four bands, uniform hops",
         VT_TENSION_MODE_FOUR_BANDS,
         VT_TENSION_QUALITY_HIGH,
         171,
         684,
         {171, 171, 171, 171},
         {4, 4, 4, 4},
         {1 / 23.0f, 1 / 23.0f, 1 / 11.0f, 1 / 5.0f}},
        {"fast quality",
         VT_TENSION_MODE_ONE_BAND,
         VT_TENSION_QUALITY_FAST,
         512,
         512,
         {512},
         {1},
         {0.25f}},
        {"vocoder",
         VT_TENSION_MODE_VOCODER,
         VT_TENSION_QUALITY_NORMAL,
         683,
         683,
         {683},
         {1},
         {1.5f}},
        // 4096 / 683 = 5 in integers, times 0.25.
        {"vocoder, uniform hops",
         VT_TENSION_MODE_VOCODER,
         VT_TENSION_QUALITY_BEST,
         683,
         683,
         {683},
         {1},
         {1.25f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BandLayout l = bandLayout(c.mode, c.quality, 44100);
        EXPECT_EQ(l.hopMin, c.hopMin);
        EXPECT_EQ(l.blockLength, c.blockLength);
        for (int32_t b = 0; b < l.bandCount; ++b) {
            EXPECT_EQ(l.hop[size_t(b)], c.hops[size_t(b)]) << b;
            EXPECT_EQ(l.repeats[size_t(b)], c.repeats[size_t(b)]) << b;
            // The comparison is exact, so the layout has to arrive at the same single-precision
            // value as the divisions in the table.
            EXPECT_EQ(l.olaFactor[size_t(b)], c.olaFactors[size_t(b)]) << b;
        }
    }
}

// A layout is usable only if every band size, after scaling with the rate, lies within 256 to 8192
// points, and the rate is positive and finite. One band out of range is enough to reject it: at 12
// kHz the six-band mode's 4096 becomes a valid 1024, but its 512 scales to about 139 and rounds to
// 128.
TEST(TensionBandLayout, SizesOutsideTheWindowTablesAndBadRatesAreUnusable) {
    struct Case {
        const char* name;
        int32_t mode;
        float rate;
        bool usable;
    };
    // The two usable six-band cases sit exactly on the limits: 96 kHz brings the largest band to
    // 8192 and 22.05 kHz the smallest to 256.
    const Case cases[] = {
        {"4096 points become 16384 at 176.4 kHz", VT_TENSION_MODE_FOUR_BANDS, 176400, false},
        {"512 points become 128 at 12 kHz", VT_TENSION_MODE_SIX_BANDS, 12000, false},
        {"8192 points at 96 kHz", VT_TENSION_MODE_SIX_BANDS, 96000, true},
        {"256 points at 22.05 kHz", VT_TENSION_MODE_SIX_BANDS, 22050, true},
        {"rate 0", VT_TENSION_MODE_ONE_BAND, 0, false},
        {"negative rate", VT_TENSION_MODE_ONE_BAND, -44100, false},
        {"NaN rate", VT_TENSION_MODE_ONE_BAND, std::numeric_limits<float>::quiet_NaN(), false},
        {"infinite rate", VT_TENSION_MODE_ONE_BAND, std::numeric_limits<float>::infinity(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BandLayout l = bandLayout(c.mode, VT_TENSION_QUALITY_NORMAL, c.rate);
        EXPECT_EQ(l.usable(), c.usable);
        // An unusable layout has no block shape, so nothing can divide by its hops.
        EXPECT_EQ(l.blockLength > 0, c.usable);
    }
}

} // namespace
} // namespace velotone
