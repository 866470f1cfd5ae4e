/*
 * Checks the speaker-layout helpers and the ChannelMatrix mixer built on them. The layout tests
 * work on speaker bit masks and on the coefficient table that buildMatrix fills, one row per
 * output and one column per input. The mixer tests construct an object from channel counts plus
 * optional layouts or a caller's matrix, push float frames through it, and compare the result with
 * gains read back from the same object or with known values. Output buffers are often prefilled
 * with a nonzero value so that untouched samples show up. The tests share no state and can run in
 * any order.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/channel_layout.h"
#include "matrix/channel_matrix.h"
#include "support/signals.h"

using namespace velotone;

namespace {

constexpr double kSqrtHalf = 0.7071067811865476;

// The table starts at 99, so an entry that buildMatrix does not write stays visible instead of
// passing for a zero. The return code goes out through rc when the caller asks for it.
std::vector<double> defaultMatrix(uint64_t in, uint64_t out, int* rc = nullptr) {
    std::vector<double> m(kMatrixSize * kMatrixSize, 99.0);
    const int r = buildMatrix(in, out, kSqrtHalf, kSqrtHalf, kSqrtHalf, 1.0, 1.0, m.data());
    if (rc != nullptr)
        *rc = r;
    return m;
}

// Interleaved reference mix in double from the object's float gains.
std::vector<double> referenceMix(const ChannelMatrix& m, const std::vector<float>& in, int ic,
                                 int oc) {
    // The division assumes whole frames; samples of a trailing partial frame would be ignored.
    const size_t frames = in.size() / size_t(ic);
    std::vector<double> out(frames * size_t(oc), 0.0);
    // The gains come from the object under test, so this verifies the mixing arithmetic but says
    // nothing about whether the gains themselves are right. Callers need a separate check on
    // those.
    for (size_t n = 0; n < frames; ++n)
        for (int o = 0; o < oc; ++o)
            for (int i = 0; i < ic; ++i)
                out[n * size_t(oc) + size_t(o)] +=
                    double(m.gain(o, i)) * double(in[n * size_t(ic) + size_t(i)]);
    return out;
}

} // namespace

TEST(ChannelLayout, TableRowsAndDefaults) {
    for (const LayoutEntry& e : kLayouts) {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << e.mask);
        EXPECT_EQ(layoutChannels(e.mask), e.channels);
    }
    // A count without a default layout must yield mask 0, which covers 9 and 17 as well as zero
    // and negative counts. The other masks have as many set bits as channels: 0x63F has two, two
    // and four bits in its digits, which makes eight.
    const struct {
        int channels;
        uint64_t mask;
    } defaults[] = {{1, 0x4},  {2, 0x3},   {3, 0xB},   {4, 0x107},        {5, 0x37},
                    {6, 0x3F}, {7, 0x70F}, {8, 0x63F}, {16, 0x18003F737}, {0, 0},
                    {9, 0},    {17, 0},    {-1, 0}};
    for (const auto& d : defaults) {
        SCOPED_TRACE(d.channels);
        EXPECT_EQ(defaultLayout(d.channels), d.mask);
    }
}

TEST(ChannelLayout, NormalisationAndUsability) {
    EXPECT_EQ(normaliseLayout(0x1, 0x3), 0x4u); // any single speaker is front centre
    EXPECT_EQ(normaliseLayout(0x100, 0x3), 0x4u);
    EXPECT_EQ(normaliseLayout(0x60000000, 0x3F), 0x3u); // downmix pair as stereo
    EXPECT_EQ(normaliseLayout(0x60000000, 0x60000000), 0x60000000u);
    // One bit of the downmix pair in the second mask is enough to keep the pair, even with plain
    // stereo bits beside it.
    EXPECT_EQ(normaliseLayout(0x60000000, 0x20000000 | 0x3), 0x60000000u);
    EXPECT_EQ(normaliseLayout(0x3F, 0x3), 0x3Fu);
    // The refused masks include ones with half of a left/right pair: 0x13 is front left and right
    // plus back left alone, and 0x207 adds side left without side right. 0x30 is a complete pair
    // but has no front speaker. 0x60000000 is refused in this raw form, although normaliseLayout
    // can turn it into 0x3.
    const struct {
        uint64_t layout;
        bool usable;
    } cases[] = {{0x4, true},    {0x3, true},   {0x3F, true},        {0x18003F737, true},
                 {0, false},     {0x30, false}, {0x1, false},        {0x13, false},
                 {0x207, false}, {0x47, false}, {0x60000000, false}, {~uint64_t(0), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.layout);
        EXPECT_EQ(usableLayout(c.layout), c.usable);
    }
}

// The sum of absolute gains in a row is the largest output that inputs within -1 to 1 can produce,
// so a row sum of at most 1 rules out clipping.
TEST(ChannelLayout, FiveOneToStereoIsSymmetricAndCannotClip) {
    int rc = 1;
    const std::vector<double> m = defaultMatrix(0x3F, 0x3, &rc);
    ASSERT_EQ(rc, 0);
    double rowSum[2] = {0, 0};
    for (int o = 0; o < 2; ++o)
        for (int i = 0; i < 64; ++i)
            rowSum[o] += std::fabs(m[size_t(o * 64 + i)]);
    EXPECT_LE(rowSum[0], 1.0 + 1e-12);
    EXPECT_NEAR(rowSum[0], 1.0, 1e-12); // scaled to exactly the limit
    // Exact equality is reasonable because mirrored entries are added in the same order, columns
    // 0, 2, 4 on the left and 1, 2, 5 on the right, so both sums round alike.
    EXPECT_EQ(rowSum[0], rowSum[1]);
    // 5.1 order: FL FR FC LFE BL BR.
    EXPECT_EQ(m[0 * 64 + 1], 0.0); // left gets no front right
    EXPECT_EQ(m[1 * 64 + 0], 0.0);
    EXPECT_EQ(m[0 * 64 + 0], m[1 * 64 + 1]); // FL->L as FR->R
    EXPECT_EQ(m[0 * 64 + 2], m[1 * 64 + 2]); // centre to both
    // Dividing by the front gain cancels the common scaling of the row and leaves the unscaled
    // centre level.
    EXPECT_NEAR(m[0 * 64 + 2] / m[0 * 64 + 0], kSqrtHalf, 1e-12);
    EXPECT_EQ(m[0 * 64 + 4], m[1 * 64 + 5]); // BL->L as BR->R
    // Rows past the two outputs must have been written as zero, since the table started at 99.
    for (int o = 2; o < 64; ++o)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(m[size_t(o * 64 + i)], 0.0) << o << "," << i;
}

TEST(ChannelLayout, FailedBuildsLeaveTheMatrixZero) {
    // The pairs cover an empty mask and an unusable mask on either side. The last one is the
    // downmix pair on both sides, which normaliseLayout leaves unchanged and usableLayout refuses.
    const uint64_t bad[][2] = {{0, 0x3},
                               {0x3, 0},
                               {0x30, 0x3},
                               {0x3, 0x13},
                               {~uint64_t(0), 0x3},
                               {0x60000000, 0x60000000}};
    for (const auto& b : bad) {
        SCOPED_TRACE(testing::Message() << std::hex << b[0] << " -> " << b[1]);
        int rc = 0;
        const std::vector<double> m = defaultMatrix(b[0], b[1], &rc);
        EXPECT_EQ(rc, kMatrixFailed);
        for (double v : m)
            ASSERT_EQ(v, 0.0);
    }
}

TEST(ChannelMatrix, StereoToStereoIsAnExactCopy) {
    ChannelMatrix m(2, 2, 0, 0, nullptr, 0);
    // Passing 0 for a layout selects the default for the channel count, here 0x3 for two channels.
    EXPECT_EQ(m.inLayout(), 0x3u);
    EXPECT_FALSE(m.matrixSet());
    std::vector<float> in = testsupport::noise(2 * 1001, 1.0, 3);
    // These values expose a path that mixes instead of copying. Adding a zero product to -0.0
    // gives +0.0, and a flush of denormals would erase the smallest one.
    in[0] = -0.0f;
    in[1] = std::numeric_limits<float>::denorm_min();
    in[2] = std::numeric_limits<float>::max();
    std::vector<float> out(in.size(), 7.0f);
    m.process(out.data(), in.data(), 1001);
    EXPECT_TRUE(testsupport::bitEqual(in, out));
}

// The mono speaker is front centre, bit 2 of its mask, yet its gain sits in column 0: columns
// follow the order of channels present in the layout, not the bit positions.
TEST(ChannelMatrix, MonoToStereoCarriesTheInputAtTheBuildersGain) {
    ChannelMatrix m(1, 2, 0, 0, nullptr, 0);
    const std::vector<double> d = defaultMatrix(0x4, 0x3);
    const float g = static_cast<float>(d[0]);
    EXPECT_GT(g, 0.0f);
    EXPECT_EQ(m.gain(0, 0), g);
    EXPECT_EQ(m.gain(1, 0), g);
    const std::vector<float> in = testsupport::sine(440, 44100, 500, 0.9);
    std::vector<float> out(1000);
    m.process(out.data(), in.data(), 500);
    for (size_t n = 0; n < 500; ++n) {
        // One input means one product and no addition, so the result can be compared exactly.
        ASSERT_EQ(out[2 * n], g * in[n]) << n;
        ASSERT_EQ(out[2 * n + 1], g * in[n]) << n;
    }
}

TEST(ChannelMatrix, DownmixMatchesAReferenceAndPlanarMatchesInterleaved) {
    const struct {
        const char* name;
        int ic, oc;
    } cases[] = {{"5.1 to stereo", 6, 2},
                 {"7.1 to stereo", 8, 2},
                 {"stereo to 5.1", 2, 6},
                 {"5.1 to mono", 6, 1},
                 {"hexadecagonal to 5.1", 16, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelMatrix m(c.ic, c.oc, 0, 0, nullptr, 0);
        const int frames = 777;
        const std::vector<float> in = testsupport::noise(size_t(frames * c.ic), 1.0, 5);
        std::vector<float> out(size_t(frames * c.oc));
        m.process(out.data(), in.data(), frames);
        const std::vector<double> ref = referenceMix(m, in, c.ic, c.oc);
        double peakGain = 0;
        for (int o = 0; o < c.oc; ++o) {
            double rowSum = 0;
            for (int i = 0; i < c.ic; ++i)
                rowSum += std::fabs(double(m.gain(o, i)));
            peakGain = std::max(peakGain, rowSum);
        }
        // The small allowance covers the rounding of the gains to float.
        EXPECT_LE(peakGain, 1.0 + 1e-6);
        // An all-zero matrix would match its own reference perfectly, so the peak gain needs a
        // lower bound too.
        EXPECT_GT(peakGain, 0.3);
        for (size_t k = 0; k < out.size(); ++k)
            ASSERT_NEAR(out[k], ref[k], 1e-6) << k;

        std::vector<std::vector<float>> inPlanes(size_t(c.ic), std::vector<float>(size_t(frames)));
        std::vector<std::vector<float>> outPlanes(size_t(c.oc), std::vector<float>(size_t(frames)));
        std::vector<const float*> ip;
        std::vector<float*> op;
        for (int i = 0; i < c.ic; ++i) {
            for (int n = 0; n < frames; ++n)
                inPlanes[size_t(i)][size_t(n)] = in[size_t(n * c.ic + i)];
            ip.push_back(inPlanes[size_t(i)].data());
        }
        for (auto& p : outPlanes)
            op.push_back(p.data());
        // The planar result is compared for equality, not within a tolerance, so both entry points
        // have to round in the same way.
        m.processPlanar(op.data(), ip.data(), frames);
        for (int o = 0; o < c.oc; ++o)
            for (int n = 0; n < frames; ++n)
                ASSERT_EQ(outPlanes[size_t(o)][size_t(n)], out[size_t(n * c.oc + o)])
                    << o << "," << n;
    }
}

TEST(ChannelMatrix, SuppliedMatrixIsUsedAsGiven) {
    // Stride 10 with garbage beyond the two columns; 3 outputs from 2 inputs.
    std::vector<double> host(30, 1234.0);
    const double rows[3][2] = {{0.5, 0.25}, {0.0, -1.0}, {0.0, 0.0}};
    for (int o = 0; o < 3; ++o)
        for (int i = 0; i < 2; ++i)
            host[size_t(o * 10 + i)] = rows[o][i];
    ChannelMatrix m(2, 3, 0, 0, host.data(), 10);
    EXPECT_TRUE(m.matrixSet());
    // Column 2 lies beyond the two inputs. The host array holds 1234 there, and the object must
    // report 0.
    EXPECT_EQ(m.gain(0, 2), 0.0f);
    const std::vector<float> in = testsupport::noise(2 * 300, 1.0, 8);
    std::vector<float> out(3 * 300);
    m.process(out.data(), in.data(), 300);
    for (size_t n = 0; n < 300; ++n) {
        // Scaling by 0.5 and 0.25 is exact in binary for ordinary values, so the sum rounds once
        // and the comparison does not depend on how the products are evaluated.
        ASSERT_EQ(out[3 * n], 0.5f * in[2 * n] + 0.25f * in[2 * n + 1]);
        ASSERT_EQ(out[3 * n + 1], -1.0f * in[2 * n + 1]);
        ASSERT_EQ(out[3 * n + 2], 0.0f);
    }
}

TEST(ChannelMatrix, SuppliedMatrixWorksForCountsWithoutADefaultLayout) {
    std::vector<double> host(9 * 9, 0.0);
    for (int c = 0; c < 9; ++c)
        host[size_t(c * 9 + (8 - c))] = 1.0; // reverse the channels
    // defaultLayout(9) is 0, so this works only because a supplied matrix needs no layout. Output
    // 0 reads input 8, output 8 reads input 0.
    ChannelMatrix m(9, 9, 0, 0, host.data(), 9);
    const std::vector<float> in = testsupport::noise(9 * 50, 1.0, 9);
    std::vector<float> out(in.size());
    m.process(out.data(), in.data(), 50);
    for (size_t n = 0; n < 50; ++n)
        for (size_t c = 0; c < 9; ++c)
            ASSERT_EQ(out[n * 9 + c], in[n * 9 + 8 - c]);
}

TEST(ChannelMatrix, UnusableLayoutsGiveSilence) {
    // Construction succeeds in these cases, and process must still overwrite the buffer, which
    // starts at 5, with zeros.
    const struct {
        const char* name;
        int ic, oc, inLayout, outLayout;
    } cases[] = {{"nine channels", 9, 2, 0, 0},
                 {"back pair only", 2, 2, 0x30, 0},
                 {"lone back left", 3, 2, 0x13, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelMatrix m(c.ic, c.oc, c.inLayout, c.outLayout, nullptr, 0);
        const std::vector<float> in = testsupport::noise(size_t(c.ic) * 100, 1.0, 2);
        std::vector<float> out(size_t(c.oc) * 100, 5.0f);
        m.process(out.data(), in.data(), 100);
        for (float v : out)
            ASSERT_EQ(v, 0.0f);
    }
}

TEST(ChannelMatrix, LayoutsWiderThanTheBuffersOnlyMixChannelsThatExist) {
    // A 5.1 layout on a two-channel buffer: only front left and right can be read.
    ChannelMatrix m(2, 2, 0x3F, 0x3, nullptr, 0);
    const std::vector<float> in = testsupport::noise(2 * 64, 1.0, 4);
    std::vector<float> out(2 * 64);
    m.process(out.data(), in.data(), 64);
    // The 5.1 row for left also draws on centre and back left, channels 2 and 4, which this buffer
    // lacks, and takes nothing from front right. One product remains, so equality is exact.
    for (size_t n = 0; n < 64; ++n)
        ASSERT_EQ(out[2 * n], m.gain(0, 0) * in[2 * n]);
}

TEST(ChannelMatrix, PlanesGrowOnlyForLongerCalls) {
    ChannelMatrix m(6, 2, 0, 0, nullptr, 0);
    EXPECT_EQ(m.capacity(), ChannelMatrix::kInitialCapacity);
    // Growth goes to exactly the requested 10000 frames, and the shorter calls after it must not
    // shrink the planes.
    const struct {
        int frames, capacity;
    } calls[] = {{100, 8192}, {10000, 10000}, {100, 10000}, {9000, 10000}, {10000, 10000}};
    for (const auto& [frames, capacity] : calls) {
        SCOPED_TRACE(frames);
        const std::vector<float> in = testsupport::noise(size_t(frames) * 6, 1.0, uint32_t(frames));
        std::vector<float> out(size_t(frames) * 2);
        m.process(out.data(), in.data(), frames);
        EXPECT_EQ(m.capacity(), capacity);
        const std::vector<double> ref = referenceMix(m, in, 6, 2);
        for (size_t k = 0; k < out.size(); ++k)
            ASSERT_NEAR(out[k], ref[k], 1e-6) << k;
    }
}

TEST(ChannelMatrix, ChannelCountsOutsideTheMatrixAreRefused) {
    // Valid counts run from 1 to 64 inclusive, and inputs and outputs are checked separately.
    for (int c : {0, -1, 65}) {
        SCOPED_TRACE(c);
        EXPECT_THROW(ChannelMatrix(c, 2, 0, 0, nullptr, 0), std::invalid_argument);
        EXPECT_THROW(ChannelMatrix(2, c, 0, 0, nullptr, 0), std::invalid_argument);
    }
    EXPECT_NO_THROW(ChannelMatrix(64, 64, 0, 0, nullptr, 0));
}
