// Buffer helpers: hand-computed values, independent references, and packed routines against their
// plain twins over many lengths and edge values.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "frame/buffer_helpers.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using namespace velotone;
using testsupport::bitEqual;
using testsupport::GuardedBuffer;

namespace {

// Held in long double so that expected values built from it add no rounding of their own beyond
// that of the double results they are compared with.
constexpr long double kPiL = 3.141592653589793238462643383279502884L;

// Copies the bit pattern with memcpy because reading an integer through a float pointer would
// break the aliasing rules. bits(1) is the smallest positive subnormal, 2^-149, which
// flush-to-zero arithmetic would lose.
float bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Random values in [-1.5, 1.5] mixed with edge values, signed zeros and NaNs.
std::vector<float> edgyInput(size_t n, uint32_t seed) {
    const float inf = std::numeric_limits<float>::infinity();
    const float edges[] = {0.0f,
                           -0.0f,
                           bits(1),
                           -bits(1),
                           inf,
                           -inf,
                           std::numeric_limits<float>::quiet_NaN(),
                           1.0f,
                           -1.0f,
                           std::nextafter(1.0f, 2.0f),
                           std::nextafter(-1.0f, -2.0f),
                           0.5f,
                           -3.0e38f};
    // The output of mt19937 is fixed by the standard, so a given seed reproduces the same input on
    // each run and a failing length can be replayed.
    std::mt19937 gen(seed);
    std::vector<float> x(n);
    for (float& v : x) {
        // About a quarter of the draws select an edge value. The two low bits make that choice,
        // and the bits above them form the index: r = 8 passes the test and gives 8 / 4 = 2, which
        // is bits(1). Other draws take a second number from the generator: 3221225472 / 2^32 =
        // 0.75, then 0.5 after the shift to [-1, 1), then 0.75 after scaling.
        const uint32_t r = gen();
        v = r % 4 == 0 ? edges[(r / 4) % std::size(edges)]
                       : float((double(gen()) / 4294967296.0 * 2.0 - 1.0) * 1.5);
    }
    return x;
}

// Lengths 0 to 19 give zero to four full groups of four floats, the width of an SSE register, each
// with every possible remainder of 0 to 3. The long run of 1001 leaves a remainder of one.
std::vector<int> sweepLengths() {
    std::vector<int> l;
    for (int n = 0; n <= 4 * 4 + 3; ++n)
        l.push_back(n);
    l.push_back(1001);
    return l;
}

} // namespace

// ---- fade_samples_f32 ----

TEST(FadeCurve, MatchesIndependentValues) {
    // The expected values can be checked by hand. The logarithmic curve maps 100 dB onto the unit
    // range: x = 0.1 is -20 dB, so it gives 1 - 20/100 = 0.8, and x = 1e-5 is -100 dB, so it gives
    // 0. The exponential curve is the inverse: x = 0.8 gives 10^(-5 * 0.2) = 0.1.
    struct Case {
        int curve;
        double x;
        long double expected;
    };
    // Exact or closed-form values, computed here in long double.
    const Case cases[] = {
        {VT_FADE_LINEAR, 0.3, 0.3L},
        {VT_FADE_SINE, 1.0 / 3, 0.5L},
        {VT_FADE_COSINE_CUBIC, 0.5, 1 - std::cos(kPiL / 4)},
        {VT_FADE_COSINE_CUBIC, 0.25, 1 - std::cos((-0.125L + 1) * kPiL / 4)},
        {VT_FADE_RAISED_COSINE, 0.5, 0.5L},
        {VT_FADE_RAISED_COSINE, 0.25, (1 - std::sqrt(0.5L)) / 2},
        {VT_FADE_LOG, 0.0, 0.0L},
        {VT_FADE_LOG, 1e-5, 0.0L},
        {VT_FADE_LOG, 1e-6, 0.0L}, // below 100 dB: clamped
        {VT_FADE_LOG, 0.1, 0.8L},
        {VT_FADE_QUADRATIC_OUT, 0.5, 0.75L},
        {VT_FADE_QUADRATIC, 0.5, 0.25L},
        {VT_FADE_CUBIC, 0.5, 0.125L},
        {VT_FADE_SQRT, 0.25, 0.5L},
        {VT_FADE_CBRT, 0.125, 0.5L},
        {VT_FADE_SQRT_OUT, 0.75, 0.5L},
        {VT_FADE_EXP, 0.0, 1e-5L},
        {VT_FADE_EXP, 0.8, 0.1L},
        {VT_FADE_ASIN, 0.5, 1.0L / 3},
        {VT_FADE_ACOS, 0.25, 1.0L / 3},
        {VT_FADE_CBRT_S, 0.0625, 0.25L},
        {VT_FADE_CBRT_S, 0.9375, 0.75L},
        {VT_FADE_CUBIC_S, 0.25, 0.0625L},
        {VT_FADE_CUBIC_S, 0.75, 0.9375L},
        {-1, 0.3, 0.3L}, // codes outside 1..15 are linear
        {16, 0.3, 0.3L},
        {1000, 0.7, 0.7L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "curve " << c.curve << " at " << c.x);
        // The tolerance is absolute and leaves room for a few roundings, since arguments such as
        // 1.0 / 3 are not exact and the math functions need not round correctly.
        EXPECT_NEAR(fadeCurve(c.curve, c.x), double(c.expected), 1e-14);
    }
    // The curve codes are walked as consecutive integers, so a curve numbered after
    // VT_FADE_CUBIC_S gets no endpoint or monotonicity check until this bound is moved.
    for (int curve = VT_FADE_LINEAR; curve <= VT_FADE_CUBIC_S; ++curve) {
        SCOPED_TRACE(testing::Message() << "curve " << curve);
        EXPECT_NEAR(fadeCurve(curve, 1.0), 1.0, 1e-15);
        // The exponential curve starts at 1e-5, which is -100 dB, and not at silence; the others
        // start at zero.
        EXPECT_NEAR(fadeCurve(curve, 0.0), curve == VT_FADE_EXP ? 1e-5 : 0.0, 1e-15);
        // Every curve rises monotonically from 0 to 1.
        double previous = -1;
        // Steps of 1/64 are exact in binary, so the sweep lands precisely on 0 and 1. The starting
        // value of -1 lies below any result and lets the first point pass.
        for (int i = 0; i <= 64; ++i) {
            const double f = fadeCurve(curve, i / 64.0);
            // The slack keeps a last-bit rounding difference from counting as a fall. Equal
            // neighbours are accepted too.
            EXPECT_GE(f, previous - 1e-15) << "x = " << i / 64.0;
            previous = f;
        }
    }
}

TEST(FadeSamples, PositionIsClampedAndTheFactorAppliedInDouble) {
    // Input values whose product with the factor rounds differently in float and in double.
    const int frames = 11, channels = 3;
    std::vector<float> in(frames * channels);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 0.1f + 0.037f * float(i);
    // Positions count frames, not samples: frame f lies at start + f * step, and its factor is the
    // curve at that position divided by length. A negative step walks the fade backwards.
    struct Case {
        const char* name;
        int32_t step;
        int64_t start, length;
    };
    const Case cases[] = {
        {"fade in over the block", 1, 0, frames - 1},
        {"fade out backwards", -1, frames - 1, frames - 1},
        {"starts before 0 (clamped to 0)", 1, -4, 8},
        {"runs past the length (clamped to 1)", 3, 2, 12},
        {"positions beyond 32 bits", 7, 3000000000LL, 6000000000LL},
        {"length 0: always curve(1)", 1, 0, 0},
        {"negative length", 1, 1, -10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer<float> out(in.size());
        fadeSamples(out.data(), in.data(), frames, channels, c.step, c.start, c.length,
                    VT_FADE_LINEAR);
        EXPECT_TRUE(out.intact());
        std::vector<float> expected(in.size());
        for (int f = 0; f < frames; ++f) {
            // The product is formed in 64 bits, as is the sum with a start of 3000000000, which
            // gives exactly 0.5 when divided by 6000000000. In the case with start 2, step 3 and
            // length 12, frame 3 is at 11/12 and frame 4 at 14/12, which is then clamped to 1.
            double x = double(c.start + int64_t(f) * c.step) / double(c.length);
            // The form of this clamp matters for length 0. Frame 0 is then 0/0, a NaN that fails
            // both comparisons and ends up at 1, and the later frames are +infinity and also give
            // 1. Writing it as x > 1 ? 1 : x would let the NaN through. With length -10 the
            // positions are all negative and the factor is 0.
            x = x < 0 ? 0 : (x <= 1 ? x : 1);
            for (int ch = 0; ch < channels; ++ch)
                expected[size_t(f * channels + ch)] =
                    float(double(in[size_t(f * channels + ch)]) * x);
        }
        // Bits are compared, so a factor narrowed to float before the multiplication shows up even
        // when it changes only the last bit.
        EXPECT_TRUE(bitEqual(expected.data(), out.data(), in.size()));
    }
}

// An input of ones makes the output the curve itself. The length is frames - 1 so that the last
// frame, and not the one after it, reaches 1.
TEST(FadeSamples, LinearAndRaisedCosineRunsFromZeroToOne) {
    const int frames = 9;
    const std::vector<float> ones(frames, 1.0f);
    std::vector<float> linear(frames), cosine(frames);
    fadeSamples(linear.data(), ones.data(), frames, 1, 1, 0, frames - 1, VT_FADE_LINEAR);
    fadeSamples(cosine.data(), ones.data(), frames, 1, 1, 0, frames - 1, VT_FADE_RAISED_COSINE);
    for (int f = 0; f < frames; ++f) {
        const long double x = (long double)f / (frames - 1);
        // Exact equality holds because the positions are multiples of 1/8, which float represents
        // without error. The raised cosine passes through trigonometric functions and gets a
        // tolerance instead.
        EXPECT_EQ(linear[size_t(f)], float(double(f) / double(frames - 1))) << f;
        EXPECT_NEAR(cosine[size_t(f)], double((1 - std::cos(kPiL * x)) / 2), 1e-7) << f;
    }
    EXPECT_EQ(linear.front(), 0.0f);
    EXPECT_EQ(linear.back(), 1.0f);
    // Frame 4 of 0 to 8 is the midpoint, where the raised cosine must round to exactly one half.
    EXPECT_EQ(cosine[4], 0.5f);
}

TEST(FadeSamples, WorksInPlaceAndIgnoresEmptyCalls) {
    std::vector<float> x = testsupport::noise(40, 0.9, 5);
    std::vector<float> expected(x.size());
    // The separate-buffer result has to be taken first, because the in-place call destroys the
    // input it is derived from.
    fadeSamples(expected.data(), x.data(), 20, 2, 1, 0, 19, VT_FADE_CUBIC);
    fadeSamples(x.data(), x.data(), 20, 2, 1, 0, 19, VT_FADE_CUBIC);
    EXPECT_TRUE(bitEqual(expected, x));
    // A zero or negative value in either count must make the call a no-op; the zero-length buffer
    // has no room for even one write. Only the first entry names std::pair, which fixes the
    // element type for the rest.
    for (auto [frames, channels] : {std::pair{0, 2}, {-3, 2}, {4, 0}, {4, -1}}) {
        GuardedBuffer<float> out(0);
        fadeSamples(out.data(), x.data(), frames, channels, 1, 0, 10, VT_FADE_SINE);
        EXPECT_TRUE(out.intact());
    }
}

// ---- downmix_to_stereo ----

TEST(Downmix, EachChannelReachesLeftAndRightWithItsGain) {
    // The gains of each channel count, as single-precision constants.
    const std::vector<std::vector<std::pair<float, float>>> gains = {
        {{0.5858f, 0}, {0, 0.5858f}, {0.4142f, 0.4142f}},
        {{0.4226f, 0}, {0, 0.4226f}, {0.366f, 0.2114f}, {0.2114f, 0.366f}},
        {{0.651f, 0}, {0, 0.651f}, {0.46f, 0.46f}, {0.5636f, 0.3254f}, {0.3254f, 0.5636f}},
        {{0.529f, 0},
         {0, 0.529f},
         {0.3741f, 0.3741f},
         {0.3741f, 0.3741f},
         {0.4582f, 0.2645f},
         {0.2645f, 0.4582f}},
        {{0.4553f, 0},
         {0, 0.4553f},
         {0.322f, 0.322f},
         {0.322f, 0.322f},
         {0.2788f, 0.2788f},
         {0.3943f, 0.2277f},
         {0.2277f, 0.3943f}},
        {{0.3886f, 0},
         {0, 0.3886f},
         {0.2748f, 0.2748f},
         {0.2748f, 0.2748f},
         {0.3366f, 0.1943f},
         {0.1943f, 0.3366f},
         {0.3366f, 0.1943f},
         {0.1943f, 0.3366f}},
    };
    for (int channels = 3; channels <= 8; ++channels) {
        // The table starts at three channels, so entry 0 serves channels = 3. Within an entry,
        // position c holds the left and right gain of input channel c.
        const auto& g = gains[size_t(channels - 3)];
        SCOPED_TRACE(testing::Message() << channels << " channels");
        // Frame c holds a unit impulse on channel c; the last frame is random, summed in float
        // and in channel order.
        std::vector<float> in(size_t(channels * (channels + 1)), 0.0f);
        // The impulses form an identity matrix. With three channels they sit at indices 0, 4 and
        // 8, and the random frame fills 9 to 11.
        for (int c = 0; c < channels; ++c)
            in[size_t(c * channels + c)] = 1.0f;
        const std::vector<float> r = testsupport::noise(size_t(channels), 1.0, uint32_t(channels));
        std::copy(r.begin(), r.end(), in.begin() + channels * channels);
        GuardedBuffer<float> out(size_t(2 * (channels + 1)));
        downmixToStereo(in.data(), out.data(), channels, channels + 1);
        EXPECT_TRUE(out.intact());
        for (int c = 0; c < channels; ++c) {
            // Multiplying a gain by 1.0f and adding zero products leaves it unchanged, so each
            // output must equal its constant exactly.
            EXPECT_EQ(out.data()[2 * c], g[size_t(c)].first) << "channel " << c;
            EXPECT_EQ(out.data()[2 * c + 1], g[size_t(c)].second) << "channel " << c;
        }
        // Float addition is not associative, so this sum must add the channels in the same order
        // as the routine. Summing in pairs or in double could differ in the last bit and fail the
        // exact comparison below.
        float l = g[0].first * r[0], rr = g[0].second * r[0];
        for (int c = 1; c < channels; ++c)
            l += g[size_t(c)].first * r[size_t(c)], rr += g[size_t(c)].second * r[size_t(c)];
        EXPECT_EQ(out.data()[2 * channels], l);
        EXPECT_EQ(out.data()[2 * channels + 1], rr);
    }
    // A centre-only 5.1 frame.
    const float centre[6] = {0, 0, 1, 0, 0, 0};
    // The centre channel is index 2 and must reach both sides equally.
    float lr[2];
    downmixToStereo(centre, lr, 6, 1);
    EXPECT_EQ(lr[0], 0.3741f);
    EXPECT_EQ(lr[1], 0.3741f);
}

TEST(Downmix, MonoStereoInPlaceAndUnsupportedCounts) {
    // Mono is copied to both sides at full level, with no gain applied.
    const std::vector<float> mono = {0.25f, -0.5f, 1.0f};
    GuardedBuffer<float> out(6);
    downmixToStereo(mono.data(), out.data(), 1, 3);
    const float doubled[6] = {0.25f, 0.25f, -0.5f, -0.5f, 1.0f, 1.0f};
    EXPECT_TRUE(bitEqual(doubled, out.data(), 6));
    EXPECT_TRUE(out.intact());

    // Mono in place: the output grows over its own input.
    std::vector<float> buffer = {0.25f, -0.5f, 1.0f, 0, 0, 0};
    // Frame 0 writes slots 0 and 1, but slot 1 still holds the second input sample. Working from
    // front to back would spread 0.25 over the whole buffer, so the expansion must not overwrite
    // samples it has yet to read. The caller provides room for the stereo result: six values for
    // three mono frames.
    downmixToStereo(buffer.data(), buffer.data(), 1, 3);
    EXPECT_TRUE(bitEqual(doubled, buffer.data(), 6));

    const std::vector<float> stereo = testsupport::noise(10, 0.9, 2);
    GuardedBuffer<float> copy(10);
    // Two channels pass through bit for bit.
    downmixToStereo(stereo.data(), copy.data(), 2, 5);
    EXPECT_TRUE(bitEqual(stereo.data(), copy.data(), 10));
    EXPECT_TRUE(copy.intact());

    // With three or more channels the output is shorter than the input, so frame f is written at
    // 2f, never beyond its source at f * channels. Both sides of a frame still depend on its
    // original samples, which must be read before the first write.
    for (int channels = 3; channels <= 8; ++channels) {
        SCOPED_TRACE(testing::Message() << channels << " channels in place");
        std::vector<float> x = testsupport::noise(size_t(channels * 7), 0.9, uint32_t(channels));
        std::vector<float> expected(14);
        downmixToStereo(x.data(), expected.data(), channels, 7);
        downmixToStereo(x.data(), x.data(), channels, 7);
        // Only the first 14 values, seven stereo frames, are the result; what remains in the rest
        // of the buffer is not checked.
        EXPECT_TRUE(bitEqual(expected.data(), x.data(), 14));
    }

    // Channel counts outside 1 to 8 and frame counts of zero or less must write nothing. The input
    // holds 64 values, more than the 36 that nine channels by four frames would cover.
    for (auto [channels, frames] : {std::pair{0, 4}, {9, 4}, {-2, 4}, {6, 0}, {6, -1}}) {
        SCOPED_TRACE(testing::Message() << channels << " channels, " << frames << " frames");
        const std::vector<float> x(64, 0.5f);
        GuardedBuffer<float> none(0);
        downmixToStereo(x.data(), none.data(), channels, frames);
        EXPECT_TRUE(none.intact());
    }
}

// ---- array_mul_sse2, array_inv_sse2 ----

TEST(ArrayGain, ClipsAfterTheGainWithNaNGoingToOne) {
    const float inf = std::numeric_limits<float>::infinity(),
                nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x, gain, expected;
    };
    const Case cases[] = {{0.7f, 2.0f, 1.0f},   {-0.7f, 2.0f, -1.0f}, {0.3f, 2.0f, 0.6f},
                          {nan, 1.0f, 1.0f},    {inf, 0.0f, 1.0f},    {-inf, 1.0f, -1.0f},
                          {0.5f, -4.0f, -1.0f}, {-0.0f, 1.0f, -0.0f}, {0.25f, nan, 1.0f}};
    // The NaN rule applies to the product, not just to the input: infinity times zero is NaN and
    // becomes 1, as does 0.25 times a NaN gain. The comparison is by bits so that the negative
    // zero case must keep its sign.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " x " << c.gain);
        // Eight copies so that the packed body sees the value too.
        for (auto* f : {&arrayMulScalar, &arrayMulSse2}) {
            // The ninth copy falls outside any group of four or eight and so exercises the
            // handling of the remainder.
            std::vector<float> in(9, c.x), out(9);
            f(in.data(), out.data(), 9, c.gain);
            for (float v : out)
                EXPECT_TRUE(bitEqual(&c.expected, &v, 1));
        }
    }
}

TEST(ArrayGain, PackedMatchesPlainAtEveryLength) {
    for (int n : sweepLengths()) {
        SCOPED_TRACE(testing::Message() << "length " << n);
        const std::vector<float> x = edgyInput(size_t(n), uint32_t(n));
        // The gains reach different paths: 2.5 pushes values past the clip limits, -0.3 flips
        // signs including those of zeros, and 0 turns the infinities into NaNs.
        for (float gain : {1.0f, 2.5f, -0.3f, 0.0f}) {
            // The braces are needed. With parentheses, plain(size_t(n)) would be parsed as the
            // declaration of a function with a parameter named n.
            GuardedBuffer<float> plain{size_t(n)}, packed{size_t(n)};
            arrayMulScalar(x.data(), plain.data(), n, gain);
            arrayMulSse2(x.data(), packed.data(), n, gain);
            EXPECT_TRUE(bitEqual(plain.data(), packed.data(), size_t(n)));
            EXPECT_TRUE(plain.intact() && packed.intact());
        }
        GuardedBuffer<float> plain{size_t(n)}, packed{size_t(n)};
        arrayInvScalar(x.data(), plain.data(), n);
        arrayInvSse2(x.data(), packed.data(), n);
        EXPECT_TRUE(bitEqual(plain.data(), packed.data(), size_t(n)));
        EXPECT_TRUE(plain.intact() && packed.intact());
        for (int i = 0; i < n; ++i) {
            const float v = x[size_t(i)];
            // The sign and payload of a negated NaN are not fixed here; the comparison above only
            // requires both twins to agree on them.
            if (std::isnan(v))
                continue;
            // The comparison with zero is true for both signs. Negation by flipping the sign bit
            // would turn +0 into -0 and fail here, whereas subtracting from zero gives +0 for
            // both.
            const float expected = v == 0 ? 0.0f : -v; // both zeros give +0
            EXPECT_TRUE(bitEqual(&expected, packed.data() + i, 1)) << "index " << i;
        }
        // In place.
        std::vector<float> y = x;
        arrayMulSse2(y.data(), y.data(), n, 2.5f);
        std::vector<float> z(x.size());
        // The reference reads x, which the in-place call on its copy has left unchanged.
        arrayMulScalar(x.data(), z.data(), n, 2.5f);
        EXPECT_TRUE(bitEqual(z, y));
    }
}

// ---- matrix helpers ----

TEST(MatrixMinMax, PackedMatchesPlainAndAnIndependentSearch) {
    // These counts lie below, at and above one and two groups of four channels, with 11 leaving
    // three channels after two groups.
    for (int channels : {1, 2, 3, 4, 5, 6, 7, 8, 11}) {
        for (int frames : sweepLengths()) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << frames << " frames");
            const std::vector<float> x =
                edgyInput(size_t(frames * channels), uint32_t(frames * 13 + channels));
            GuardedBuffer<float> lo{size_t(channels)}, hi{size_t(channels)}, plo{size_t(channels)},
                phi{size_t(channels)};
            matrixMinMaxSse2(x.data(), frames, channels, lo.data(), hi.data());
            matrixMinMaxScalar(x.data(), frames, channels, plo.data(), phi.data());
            EXPECT_TRUE(bitEqual(plo.data(), lo.data(), size_t(channels)));
            EXPECT_TRUE(bitEqual(phi.data(), hi.data(), size_t(channels)));
            EXPECT_TRUE(lo.intact() && hi.intact() && plo.intact() && phi.intact());
            for (int c = 0; c < channels; ++c) {
                // The search starts from 1 and -1 rather than from the first sample, so the
                // minimum never exceeds 1, the maximum is never below -1, and zero frames return
                // the starting values. A NaN fails both comparisons and changes neither.
                double mn = 1.0, mx = -1.0; // NaNs are skipped
                for (int f = 0; f < frames; ++f) {
                    const double v = double(x[size_t(f * channels + c)]);
                    if (v < mn)
                        mn = v;
                    if (v > mx)
                        mx = v;
                }
                // This comparison treats -0 and +0 as equal, so the sign of a zero result is left
                // to the bit comparison with the plain twin and to the test on negative zero.
                EXPECT_EQ(double(lo.data()[c]), mn) << "channel " << c;
                EXPECT_EQ(double(hi.data()[c]), mx) << "channel " << c;
            }
        }
    }
}

// Data wholly above 1 leaves the minimum at 1, and data wholly below -1 leaves the maximum at -1.
// A result with lo above hi, as for zero frames, means no sample moved either bound.
TEST(MatrixMinMax, BoundsHoldWhateverTheData) {
    const std::vector<float> positive(4 * 9, 2.0f), negative(4 * 9, -3.0f);
    float lo[4], hi[4];
    matrixMinMaxSse2(positive.data(), 9, 4, lo, hi);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(lo[c], 1.0f);
        EXPECT_EQ(hi[c], 2.0f);
    }
    matrixMinMaxSse2(negative.data(), 9, 4, lo, hi);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(lo[c], -3.0f);
        EXPECT_EQ(hi[c], -1.0f);
    }
    matrixMinMaxSse2(positive.data(), 0, 4, lo, hi);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(lo[c], 1.0f);
        EXPECT_EQ(hi[c], -1.0f);
    }
    // With zero channels there is no result to store, not even the starting bounds.
    GuardedBuffer<float> none(0);
    matrixMinMaxSse2(positive.data(), 9, 0, none.data(), none.data());
    EXPECT_TRUE(none.intact());
}

TEST(MatrixMul, PackedMatchesPlainAndTheFormula) {
    for (int cols = 1; cols <= 11; ++cols) {
        SCOPED_TRACE(testing::Message() << cols << " columns");
        const int rows = 3;
        const std::vector<float> x = testsupport::noise(size_t(rows * cols), 1.0, uint32_t(cols));
        // There is one offset and one scale per column, shared by all rows.
        const std::vector<float> off = testsupport::noise(size_t(cols), 0.5, 100),
                                 sc = testsupport::noise(size_t(cols), 4.0, 200);
        GuardedBuffer<float> plain(size_t(rows * cols)), packed(size_t(rows * cols));
        matrixMulScalar(x.data(), plain.data(), rows, cols, off.data(), sc.data());
        matrixMulSse2(x.data(), packed.data(), rows, cols, off.data(), sc.data());
        EXPECT_TRUE(bitEqual(plain.data(), packed.data(), size_t(rows * cols)));
        EXPECT_TRUE(plain.intact() && packed.intact());
        // The offset is added before scaling, in single precision throughout. Storage is row by
        // row, so i % cols recovers the column: with four columns, i = 6 is row 1, column 2.
        for (int i = 0; i < rows * cols; ++i)
            EXPECT_EQ(packed.data()[i],
                      (x[size_t(i)] + off[size_t(i % cols)]) * sc[size_t(i % cols)]);
        std::vector<float> y = x;
        matrixMulSse2(y.data(), y.data(), rows, cols, off.data(), sc.data());
        EXPECT_TRUE(bitEqual(plain.data(), y.data(), y.size()));
    }
}

TEST(MatrixWave, RowsFollowTheAdvancingPhase) {
    const int rows = 9, cols = 6;
    const std::vector<float> ones(size_t(rows * cols), 1.0f);
    // A quarter turn per row makes the factors repeat every four rows, so they can be written down
    // without calling sine or cosine. Nine rows cover two full cycles and begin a third.
    const float step = float(kPiL / 2);
    for (Wave wave : {Wave::kSine, Wave::kCosine}) {
        SCOPED_TRACE(wave == Wave::kSine ? "sine" : "cosine");
        float phase = 0.0f;
        GuardedBuffer<float> out(size_t(rows * cols));
        matrixWaveSse2(ones.data(), out.data(), rows, cols, &phase, step, wave);
        EXPECT_TRUE(out.intact());
        // Row 5 uses entry 5 % 4 = 1, which is 1 for sine and 0 for cosine. The float step is not
        // exactly a quarter turn, so the zeros are only approximate and the rows are compared with
        // a tolerance.
        static const float kRowScale[2][4] = {{0, 1, 0, -1}, {1, 0, -1, 0}}; // sine, cosine
        float expectedPhase = 0.0f;
        for (int r = 0; r < rows; ++r) {
            const float scale = kRowScale[wave == Wave::kSine ? 0 : 1][r % 4];
            for (int j = 0; j < cols; ++j)
                EXPECT_NEAR(out.data()[r * cols + j], scale, 1e-6) << "row " << r;
            // The phase is built up by repeated float additions, as r * step would round
            // differently and break the exact comparison after the loop.
            expectedPhase += step;
        }
        EXPECT_EQ(phase, expectedPhase);
        // The phase is handed back without being wrapped: after nine quarter turns it is about
        // 14.14, well past a full turn.
        EXPECT_NEAR(phase, double(rows * kPiL / 2), 1e-5);
        // The plain twin, and a second call continuing from the left phase.
        const std::vector<float> x = testsupport::noise(size_t(rows * 7), 1.0, 4);
        for (int cs : {1, 3, 4, 7}) {
            // Each twin advances its own copy of the phase; sharing one would start the second
            // call where the first ended.
            float p1 = 0.3f, p2 = 0.3f;
            GuardedBuffer<float> a(size_t(rows * cs)), b(size_t(rows * cs));
            matrixWaveScalar(x.data(), a.data(), rows, cs, &p1, 0.1f, wave);
            matrixWaveSse2(x.data(), b.data(), rows, cs, &p2, 0.1f, wave);
            EXPECT_TRUE(bitEqual(a.data(), b.data(), size_t(rows * cs)));
            EXPECT_EQ(p1, p2);
            EXPECT_TRUE(a.intact() && b.intact());
        }
    }
    float phase = 1.0f;
    GuardedBuffer<float> none(0);
    matrixWaveSse2(ones.data(), none.data(), 0, cols, &phase, 0.5f, Wave::kSine);
    // With no columns the phase must stay put even though there are nine rows to step over.
    matrixWaveSse2(ones.data(), none.data(), rows, 0, &phase, 0.5f, Wave::kSine);
    EXPECT_EQ(phase, 1.0f);
    EXPECT_TRUE(none.intact());
}

TEST(MatrixMinMax, NegativeZeroIsBelowPositiveZero) {
    // A channel of -0 alone has -0 as its smallest and largest value. Where both zeros occur,
    // -0 is the minimum and +0 the maximum, whichever the search meets first.
    const float neg = -0.0f, pos = 0.0f;
    for (int channels : {1, 2, 3, 4, 5, 8}) {
        for (int frames : {1, 3, 8, 13}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << frames << " frames");
            const size_t n = size_t(frames) * size_t(channels);
            std::vector<float> allNeg(n, -0.0f), mixed(n), mixedBack(n);
            for (size_t i = 0; i < n; ++i) {
                // Dividing the index by the channel count gives the frame, so whole frames
                // alternate in sign and each channel sees both zeros. The two arrays differ only
                // in which sign comes first.
                mixed[i] = (i / size_t(channels)) % 2 ? pos : neg;
                mixedBack[i] = (i / size_t(channels)) % 2 ? neg : pos;
            }
            for (auto* f : {&matrixMinMaxScalar, &matrixMinMaxSse2}) {
                // The casts are spelled out because lo(size_t(channels)) would declare a function,
                // and braces would select the constructor that takes a list of elements.
                std::vector<float> lo(static_cast<size_t>(channels)),
                    hi(static_cast<size_t>(channels));
                f(allNeg.data(), frames, channels, lo.data(), hi.data());
                for (int c = 0; c < channels; ++c) {
                    EXPECT_TRUE(bitEqual(&neg, &lo[size_t(c)], 1)) << "minimum, channel " << c;
                    EXPECT_TRUE(bitEqual(&neg, &hi[size_t(c)], 1)) << "maximum, channel " << c;
                }
                // A single frame contains zeros of only one sign, so there is nothing to order.
                if (frames < 2)
                    continue;
                for (const std::vector<float>* x : {&mixed, &mixedBack}) {
                    f(x->data(), frames, channels, lo.data(), hi.data());
                    for (int c = 0; c < channels; ++c) {
                        // An ordinary comparison finds the two zeros equal and would keep
                        // whichever came first, and the SSE minimum and maximum instructions
                        // return their second operand for such a pair. Both routines therefore
                        // have to order the signs explicitly, and only a bit comparison can show
                        // that they did.
                        EXPECT_TRUE(bitEqual(&neg, &lo[size_t(c)], 1)) << "minimum, channel " << c;
                        EXPECT_TRUE(bitEqual(&pos, &hi[size_t(c)], 1)) << "maximum, channel " << c;
                    }
                }
            }
        }
    }
}
