/*
 * Checks the biquad filter's coefficient design and its sample processing by separate routes.
 * Designs are compared with the same formulas written out again, for exact bits, and through the
 * spectrum of an impulse response with analog prototypes, for the right shape. Processing is
 * compared bit for bit with a plain double loop, through both the interleaved and the planar
 * entry, and the SSE2 pair loop with its plain counterpart. Frequencies are fractions of the
 * sample rate, strictly between 0 and 0.5. Filter state carries over between blocks and through a
 * change of design until flush() clears it.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "filters/biquad.h"
#include "filters/biquad_kernels.h"
#include "filters/fft_engine.h"
#include "frame/aligned_buffer.h"
#include "support/signals.h"

using namespace velotone;
using testsupport::bitEqual;

namespace {

constexpr double kPi = 3.141592653589793;

// Magnitude in dB of bins 1 .. n/2-1 of a mono impulse response of length n.
std::vector<double> magnitudeDb(const std::vector<float>& ir) {
    const int32_t n = static_cast<int32_t>(ir.size());
    auto fft = FftEngine::create(n, FftKind::Real);
    EXPECT_NE(fft, nullptr);
    AlignedBuffer<float> in{static_cast<size_t>(n)}, out{static_cast<size_t>(n)};
    for (int32_t i = 0; i < n; ++i)
        in[size_t(i)] = ir[size_t(i)];
    fft->transform(in.data(), out.data(), FftDirection::Forward);
    // Entry 0 stays at 0.0 and is not a measurement; callers start at bin 1.
    std::vector<double> db(size_t(n / 2), 0.0);
    for (int32_t k = 1; k < n / 2; ++k) {
        // The real transform is packed: bin k has its real part at 2k and its imaginary part at 2k
        // + 1. Slots 0 and 1 do not follow this pattern, so the loop starts at 1.
        const double re = double(out[size_t(2 * k)]), im = double(out[size_t(2 * k + 1)]);
        // Ten times the log of the power equals twenty times the log of the magnitude, without a
        // square root. The tiny addend keeps the logarithm finite for an empty bin.
        db[size_t(k)] = 10.0 * std::log10(re * re + im * im + 1e-300);
    }
    return db;
}

// The analog prototype of each response in the bilinear variable p = j tan(pi f) / tan(pi f0),
// written from the shape of each filter (not from its digital coefficients).
double analyticDb(int32_t type, double f0, double q, double gainDb, double f) {
    using cd = std::complex<double>;
    // At f = f0 the ratio is 1 and p = j, so p2 + 1 vanishes and den is just j / q. The low-pass
    // then has magnitude q: 2.5 gives about 8 dB.
    const cd p(0.0, std::tan(kPi * f) / std::tan(kPi * f0));
    // V comes from the size of the gain, so it is at least 1 (9 dB gives about 2.82) and the sign
    // only selects the branch. At V = 1, W equals the square root of 2 and both shelves reduce to
    // 1.
    const double V = std::pow(10.0, std::fabs(gainDb) / 20.0), W = std::sqrt(2.0 * V);
    const double r2 = std::sqrt(2.0);
    const cd p2 = p * p;
    const cd den = p2 + p / q + 1.0;
    cd h;
    switch (type) {
    case Biquad::LowPass:
        h = 1.0 / den;
        break;
    case Biquad::HighPass:
        h = p2 / den;
        break;
    case Biquad::BandPass:
        h = (p / q) / den;
        break;
    case Biquad::Notch:
        h = (p2 + 1.0) / den;
        break;
    case Biquad::Peaking:
        // At f0 the boost comes to exactly V. The cut is the reciprocal, so equal boost and cut
        // cancel each other.
        h = gainDb >= 0 ? (p2 + V * p / q + 1.0) / den : den / (p2 + V * p / q + 1.0);
        break;
    case Biquad::LowShelf:
        // For p near 0 the boost tends to V and for large p to 1. The shelves use a fixed slope,
        // so q does not appear.
        h = gainDb >= 0 ? (p2 + W * p + V) / (p2 + r2 * p + 1.0)
                        : (p2 + r2 * p + 1.0) / (p2 + W * p + V);
        break;
    case Biquad::HighShelf:
        // The mirror of the low shelf: V now multiplies p2, so the gain applies for large p and
        // the response near p = 0 is 1.
        h = gainDb >= 0 ? (V * p2 + W * p + 1.0) / (p2 + r2 * p + 1.0)
                        : (p2 + r2 * p + 1.0) / (V * p2 + W * p + 1.0);
        break;
    }
    return 20.0 * std::log10(std::abs(h));
}

// Plain double transposed direct form II over an interleaved buffer, frame after frame.
struct ReferenceBiquad {
    Biquad::Coefficients k;
    // One pair per channel, kept from one run() to the next. The arrays limit run() to 64
    // channels.
    double z1[64] = {}, z2[64] = {};
    void run(float* x, int32_t frames, int32_t channels) {
        for (int32_t i = 0; i < frames; ++i)
            for (int32_t c = 0; c < channels; ++c) {
                const double in = double(x[i * channels + c]);
                const double y = k.b0 * in + z1[c];
                // This line needs the z2 of the previous frame, so it must come before the update
                // of z2.
                z1[c] = k.b1 * in + z2[c] - k.a1 * y;
                z2[c] = k.b2 * in - k.a2 * y;
                // The output is rounded to float only when stored. The feedback above uses the
                // unrounded y, and feeding back the float would change the bits of later frames.
                x[i * channels + c] = static_cast<float>(y);
            }
    }
};

::testing::AssertionResult sameCoefficients(const Biquad::Coefficients& a,
                                            const Biquad::Coefficients& b) {
    // The bytes are compared, so +0 and -0 count as different, which == would not notice.
    const double x[] = {a.b0, a.b1, a.b2, a.a1, a.a2}, y[] = {b.b0, b.b1, b.b2, b.a1, b.a2};
    for (int i = 0; i < 5; ++i)
        if (std::memcmp(&x[i], &y[i], sizeof(double)) != 0)
            return ::testing::AssertionFailure()
                   << "coefficient " << i << ": " << std::hexfloat << x[i] << " vs " << y[i];
    return ::testing::AssertionSuccess();
}

// Extracts channel c as a buffer of its own. The input length must be a multiple of the channel
// count.
std::vector<float> planarCopy(const std::vector<float>& inter, int32_t channels, int32_t c) {
    std::vector<float> out(inter.size() / size_t(channels));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = inter[i * size_t(channels) + size_t(c)];
    return out;
}

} // namespace

TEST(Biquad, FreshObjectLeavesBlocksUnchanged) {
    Biquad b(2);
    const std::vector<float> input = testsupport::noise(2 * 300, 0.9, 3);
    std::vector<float> x = input;
    b.processInterleaved(x.data(), 300);
    EXPECT_TRUE(bitEqual(input, x));
    std::vector<float> l = planarCopy(input, 2, 0), r = planarCopy(input, 2, 1);
    float* bufs[] = {l.data(), r.data()};
    // The same object has already filtered a block, so this also shows that the first call left
    // nothing behind that alters the second.
    b.process(bufs, 300);
    EXPECT_TRUE(bitEqual(planarCopy(input, 2, 0), l));
    EXPECT_TRUE(bitEqual(planarCopy(input, 2, 1), r));
}

TEST(Biquad, LowPassAtQuarterRateHasItsClosedFormCoefficients) {
    // K = tan(pi / 4) = 1: b0 = b2 = 1 / (2 + 1 / 0.707), b1 = 2 b0, a1 = 0.
    Biquad::Coefficients c;
    ASSERT_TRUE(Biquad::design(Biquad::LowPass, 0.25, 0.707, 0.0, c));
    const double b0 = 1.0 / (2.0 + 1.0 / 0.707);
    // The tangent of pi / 4 is not exactly 1 in floating point, so b0, a1 and a2 get a tolerance.
    // The relations between b0, b1 and b2 hold exactly.
    EXPECT_NEAR(c.b0, b0, 1e-15);
    EXPECT_EQ(c.b2, c.b0);
    EXPECT_EQ(c.b1, 2.0 * c.b0);
    EXPECT_NEAR(c.a1, 0.0, 1e-15);
    EXPECT_NEAR(c.a2, (2.0 - 1.0 / 0.707) * b0, 1e-15);
}

struct ResponseCase {
    const char* name;
    int32_t type;
    // f0 is a fraction of the sample rate. gainDb matters for peaking and the shelves only, and
    // the shelves ignore q.
    double f0, q, gainDb;
};
// Peaking and both shelves appear with a boost and a cut, because the sign of the gain selects a
// different formula.
const ResponseCase kResponses[] = {
    {"low-pass", Biquad::LowPass, 0.05, 0.707, 0.0},
    {"low-pass resonant", Biquad::LowPass, 0.1, 2.5, 0.0},
    {"high-pass", Biquad::HighPass, 0.02, 0.9, 0.0},
    {"band-pass", Biquad::BandPass, 0.1, 1.5, 0.0},
    {"notch", Biquad::Notch, 0.15, 0.8, 0.0},
    {"peaking boost", Biquad::Peaking, 0.08, 1.2, 9.0},
    {"peaking cut", Biquad::Peaking, 0.08, 1.2, -9.0},
    {"low shelf boost", Biquad::LowShelf, 0.03, 0.707, 6.0},
    {"low shelf cut", Biquad::LowShelf, 0.03, 0.707, -12.0},
    {"high shelf boost", Biquad::HighShelf, 0.2, 0.707, 10.0},
    {"high shelf cut", Biquad::HighShelf, 0.2, 0.707, -6.0},
};

TEST(Biquad, ImpulseResponseMatchesTheAnalogPrototypeOfEveryType) {
    // Serves as both the impulse length and the transform size, so bin k is the frequency k /
    // 4096. The response has to die away within this length for its spectrum to match the
    // prototype.
    constexpr int32_t n = 4096;
    for (const ResponseCase& rc : kResponses) {
        SCOPED_TRACE(rc.name);
        Biquad b(1);
        b.set(rc.type, rc.f0, rc.q, rc.gainDb);
        std::vector<float> ir = testsupport::impulse(n);
        b.processInterleaved(ir.data(), n);
        const std::vector<double> db = magnitudeDb(ir);
        double worst = 0.0;
        int checked = 0;
        for (int32_t k = 1; k < n / 2; ++k) {
            const double expected = analyticDb(rc.type, rc.f0, rc.q, rc.gainDb, double(k) / n);
            if (expected < -60.0)
                continue; // float rounding dominates deep in the stop band
            worst = std::max(worst, std::fabs(db[size_t(k)] - expected));
            ++checked;
        }
        // More than 512 of the 2047 bins must remain, so that skipping quiet bins cannot leave the
        // comparison with almost nothing to check.
        EXPECT_GT(checked, n / 8);
        EXPECT_LT(worst, 0.01) << "largest deviation in dB";
    }
}

TEST(Biquad, CoefficientsFollowTheirFormulasBitForBit) {
    // Each formula evaluated left to right as it is written here: a response test cannot see a
    // changed order of operations, but hosts comparing bits can.
    auto formula = [](int32_t type, double f, double q, double g) {
        // V * K and similar products round, so a regrouped expression can differ in the last bit.
        // Keep the grouping below in step with the design code.
        const double K = std::tan(3.141592653589793 * f), V = std::pow(10.0, std::fabs(g) / 20.0);
        const double r2 = 1.4142135623730951, W = std::sqrt(2 * V);
        // True for -0.0 as well, so both zeros use the boost formula.
        const bool up = g >= 0;
        Biquad::Coefficients c;
        // Shared by types 0 to 3 and the peaking boost; the other cases replace it because their
        // denominator differs.
        double n = 1 / (1 + K / q + K * K);
        switch (type) {
        case 0:
            // The values are given by position: b0, b1, b2, a1, a2. Reordering the fields of
            // Coefficients would silently mix them up.
            c = {K * K * n, 2 * (K * K * n), K * K * n, 2 * (K * K - 1) * n,
                 (1 - K / q + K * K) * n};
            break;
        case 1:
            c = {n, -2 * n, n, 2 * (K * K - 1) * n, (1 - K / q + K * K) * n};
            break;
        case 2:
            // b1 must be +0, since the comparison distinguishes it from -0.
            c = {K / q * n, 0, -(K / q * n), 2 * (K * K - 1) * n, (1 - K / q + K * K) * n};
            break;
        case 3:
            c = {(1 + K * K) * n, 2 * (K * K - 1) * n, (1 + K * K) * n, 2 * (K * K - 1) * n,
                 (1 - K / q + K * K) * n};
            break;
        case 4:
            if (!up)
                n = 1 / (1 + V * K / q + K * K);
            // The cut exchanges the numerator and the denominator of the boost: the terms with V
            // move from b0 and b2 into n and a2.
            c = up ? Biquad::Coefficients{(1 + V * K / q + K * K) * n, 2 * (K * K - 1) * n,
                                          (1 - V * K / q + K * K) * n, 2 * (K * K - 1) * n,
                                          (1 - K / q + K * K) * n}
                   : Biquad::Coefficients{(1 + K / q + K * K) * n, 2 * (K * K - 1) * n,
                                          (1 - K / q + K * K) * n, 2 * (K * K - 1) * n,
                                          (1 - V * K / q + K * K) * n};
            break;
        case 5:
            // V multiplies the finished square K * K; V * K * K would round in a different order.
            n = up ? 1 / (1 + r2 * K + K * K) : 1 / (1 + W * K + V * (K * K));
            c = up ? Biquad::Coefficients{(1 + W * K + V * (K * K)) * n, 2 * (V * (K * K) - 1) * n,
                                          (1 - W * K + V * (K * K)) * n, 2 * (K * K - 1) * n,
                                          (1 - r2 * K + K * K) * n}
                   : Biquad::Coefficients{(1 + r2 * K + K * K) * n, 2 * (K * K - 1) * n,
                                          (1 - r2 * K + K * K) * n, 2 * (V * (K * K) - 1) * n,
                                          (1 - W * K + V * (K * K)) * n};
            break;
        default:
            // Reached only by type 6, as the loop below stops there. The cut normalises by a sum
            // that starts with V instead of 1.
            n = up ? 1 / (1 + r2 * K + K * K) : 1 / (V + W * K + K * K);
            c = up ? Biquad::Coefficients{(V + W * K + K * K) * n, 2 * (K * K - V) * n,
                                          (V - W * K + K * K) * n, 2 * (K * K - 1) * n,
                                          (1 - r2 * K + K * K) * n}
                   : Biquad::Coefficients{(1 + r2 * K + K * K) * n, 2 * (K * K - 1) * n,
                                          (1 - r2 * K + K * K) * n, 2 * (K * K - V) * n,
                                          (V - W * K + K * K) * n};
            break;
        }
        return c;
    };
    // The grid has 7 * 6 * 4 * 5 = 840 designs. It runs from very low frequencies to just under
    // 0.5, where K passes 3000, and takes gains on both sides of zero.
    for (int32_t type = 0; type <= 6; ++type)
        for (double f : {0.0007, 0.013, 0.1, 0.25, 0.37, 0.4999})
            for (double q : {0.3, 0.707, 2.5, 12.0})
                for (double g : {-24.0, -0.5, 0.0, 3.0, 18.5}) {
                    SCOPED_TRACE(testing::Message() << "type " << type << ", f " << f << ", q " << q
                                                    << ", gain " << g);
                    Biquad::Coefficients c;
                    ASSERT_TRUE(Biquad::design(type, f, q, g, c));
                    EXPECT_TRUE(sameCoefficients(formula(type, f, q, g), c));
                }
}

TEST(Biquad, EachTypeIgnoresTheSettingsItDoesNotUse) {
    Biquad::Coefficients a, b;
    // Type 4 is missing from both loops because peaking uses q as well as the gain.
    for (int32_t type : {0, 1, 2, 3}) {
        SCOPED_TRACE(type);
        Biquad::design(type, 0.1, 1.3, 0.0, a);
        Biquad::design(type, 0.1, 1.3, -7.5, b);
        EXPECT_TRUE(sameCoefficients(a, b));
    }
    for (int32_t type : {5, 6}) {
        // One gain of each sign, so that both shelf formulas are shown to be free of q.
        for (double gain : {4.0, -4.0}) {
            SCOPED_TRACE(type);
            Biquad::design(type, 0.1, 0.5, gain, a);
            Biquad::design(type, 0.1, 3.0, gain, b);
            EXPECT_TRUE(sameCoefficients(a, b));
        }
    }
}

TEST(Biquad, ZeroGainIsAPassThroughInBothBranches) {
    // +0 and -0 take the boost branch, a tiny negative gain the cut branch.
    for (int32_t type : {4, 5, 6}) {
        for (double gain : {0.0, -0.0, -1e-300}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " gain " << gain);
            Biquad::Coefficients c;
            Biquad::design(type, 0.07, 0.9, gain, c);
            // With b0 = 1, b1 = a1 and b2 = a2 the numerator and denominator cancel. The tolerance
            // is just under two steps of double precision at 1, for the rounding in x * (1 / x).
            EXPECT_NEAR(c.b0, 1.0, 4e-16);
            EXPECT_NEAR(c.b1, c.a1, 4e-16);
            EXPECT_NEAR(c.b2, c.a2, 4e-16);
        }
    }
    Biquad::Coefficients c;
    Biquad::design(Biquad::Peaking, 0.07, 0.9, 0.0, c);
    EXPECT_EQ(c.b1, c.a1); // V = 1 exactly: these are the same expressions
    EXPECT_EQ(c.b2, c.a2);
}

TEST(Biquad, UnknownTypeOrUnusableFrequencyKeepsTheCoefficients) {
    Biquad b(1);
    // A real design rather than the initial pass-through, so that falling back to the fresh state
    // would not go unnoticed.
    b.set(Biquad::Peaking, 0.1, 1.0, 6.0);
    const Biquad::Coefficients before = b.coefficients();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both ends of the frequency range are excluded. NaN must be refused as well, although ordered
    // comparisons with it are false.
    const struct {
        const char* name;
        int32_t type;
        double f;
    } cases[] = {{"type 7", 7, 0.1},      {"type -1", -1, 0.1},
                 {"frequency 0", 0, 0.0}, {"frequency 0.5", 0, 0.5},
                 {"negative", 1, -0.1},   {"above half", 1, 0.7},
                 {"NaN", 2, nan}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b.set(c.type, c.f, 0.7, 3.0);
        EXPECT_TRUE(sameCoefficients(before, b.coefficients()));
    }
    b.set(Biquad::LowPass, 0.4999, 0.7, 0.0); // just inside: designed and finite
    EXPECT_TRUE(std::isfinite(b.coefficients().a2));
    EXPECT_NE(b.coefficients().b0, before.b0);
}

TEST(Biquad, MatchesAPlainDoubleLoopBitForBit) {
    // Both entries, several channel counts, blocks of odd lengths and a change of design
    // mid-stream, which keeps the state.
    for (int32_t channels : {1, 2, 3, 64}) {
        SCOPED_TRACE(channels);
        Biquad b(channels);
        ReferenceBiquad ref;
        // The lengths add up to 788, the frame count of the input below; change both together.
        const int32_t blocks[] = {1, 17, 256, 3, 511};
        const std::vector<float> input = testsupport::noise(size_t(channels) * 788, 0.8, 9);
        std::vector<float> got = input, want = input;
        size_t at = 0;
        int step = 0;
        for (int32_t frames : blocks) {
            const int32_t type = step % 7;
            // Steps 0 to 4 give types 0 to 4, from 0.013 up to 0.373, with a new design before
            // each block.
            b.set(type, 0.013 + 0.09 * step, 0.6 + 0.3 * step, step % 2 ? -5.0 : 7.0);
            // The reference gets coefficients from the same design call, so this test judges the
            // processing alone. Only ref.k is replaced; z1 and z2 carry on.
            Biquad::design(type, 0.013 + 0.09 * step, 0.6 + 0.3 * step, step % 2 ? -5.0 : 7.0,
                           ref.k);
            float* block = got.data() + at;
            // Even steps use the interleaved entry and odd steps the planar one on the same
            // object, so the two must share one state per channel.
            if (step % 2 == 0) {
                b.processInterleaved(block, frames);
            } else {
                std::vector<std::vector<float>> planes(
                    static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
                std::vector<float*> ptrs;
                for (int32_t c = 0; c < channels; ++c) {
                    for (int32_t i = 0; i < frames; ++i)
                        planes[size_t(c)][size_t(i)] = block[i * channels + c];
                    // The pointer stays valid because the planes are not resized after this.
                    ptrs.push_back(planes[size_t(c)].data());
                }
                b.process(ptrs.data(), frames);
                // The result goes back into the interleaved buffer, so that one comparison at the
                // end covers both entries.
                for (int32_t c = 0; c < channels; ++c)
                    for (int32_t i = 0; i < frames; ++i)
                        block[i * channels + c] = planes[size_t(c)][size_t(i)];
            }
            ref.run(want.data() + at, frames, channels);
            // Counts floats, not frames: 17 frames of 3 channels advance it by 51.
            at += size_t(frames) * size_t(channels);
            ++step;
        }
        EXPECT_TRUE(bitEqual(want, got));
    }
}

TEST(Biquad, Sse2PairLoopGivesThePlainLoopsBits) {
    // Every type, both signs of gain, neighbouring channels of a frame (one 64-bit word) and
    // channels apart, with the states carried from block to block.
    struct Layout {
        // The stride is the number of floats from one frame to the next within a channel.
        ptrdiff_t stride, second; // second channel's offset from the first
    };
    // The last layout stands for two planar buffers: 600 frames with an offset of 700, so the
    // channels do not overlap.
    const Layout layouts[] = {{2, 1}, {3, 1}, {64, 1}, {3, 2}, {1, 700}};
    for (const Layout& l : layouts) {
        for (int32_t type = 0; type < 7; ++type) {
            SCOPED_TRACE(testing::Message()
                         << "stride " << l.stride << ", offset " << l.second << ", type " << type);
            Biquad::Coefficients k;
            ASSERT_TRUE(Biquad::design(type, 0.004 + 0.06 * type, 0.5 + 0.4 * type,
                                       type % 2 ? -9.0 : 4.0, k));
            const int32_t frames = 600;
            // Enough for the last sample of the second channel. With stride 1 and offset 700 that
            // is index 599 + 700 = 1299 in a buffer of 1301.
            const size_t size = size_t(frames) * size_t(l.stride) + size_t(l.second) + 1;
            const std::vector<float> input = testsupport::noise(size, 0.9, uint32_t(type + 3));
            std::vector<float> plain = input, fast = input;
            // The states start nonzero and differ between the two channels, so exchanged or
            // ignored states change the output.
            double pz1[2] = {0.25, -0.125}, pz2[2] = {-0.5, 0.0625};
            double fz1[2] = {0.25, -0.125}, fz2[2] = {-0.5, 0.0625};
            int32_t done = 0;
            // The blocks add up to the 600 frames. Lengths 1 and 255 are odd, and the later blocks
            // start from the states left by the earlier ones.
            for (int32_t n : {1, 255, 344}) {
                const size_t at = size_t(done) * size_t(l.stride);
                biquadkernels::pairPlain(plain.data() + at, plain.data() + at + l.second, n,
                                         l.stride, pz1, pz2, k);
                biquadkernels::pairSse2(fast.data() + at, fast.data() + at + l.second, n, l.stride,
                                        fz1, fz2, k);
                done += n;
            }
            // The whole buffer is compared, including samples of other channels between the pair,
            // so a stray write shows up too.
            EXPECT_TRUE(bitEqual(plain, fast));
            // The states are doubles and can differ while the outputs still round to the same
            // floats, so their bytes are compared as well.
            EXPECT_EQ(0, std::memcmp(pz1, fz1, sizeof pz1));
            EXPECT_EQ(0, std::memcmp(pz2, fz2, sizeof pz2));
        }
    }
}

TEST(Biquad, ChannelsKeepSeparateStates) {
    // Channel 5 of an eight-channel stream equals the same signal through a mono filter, even
    // when the other channels carry something else.
    Biquad multi(8), mono(1);
    multi.set(Biquad::Peaking, 0.05, 4.0, 12.0);
    mono.set(Biquad::Peaking, 0.05, 4.0, 12.0);
    std::vector<float> inter = testsupport::noise(8 * 500, 0.5, 4);
    // Must be copied before the next line, which filters the interleaved buffer in place.
    std::vector<float> lone = planarCopy(inter, 8, 5);
    multi.processInterleaved(inter.data(), 500);
    mono.processInterleaved(lone.data(), 500);
    EXPECT_TRUE(bitEqual(lone, planarCopy(inter, 8, 5)));
}

TEST(Biquad, OneBufferGivenForTwoChannelsIsFilteredTwice) {
    Biquad two(2), one(1);
    two.set(Biquad::LowPass, 0.05, 0.707, 0.0);
    one.set(Biquad::LowPass, 0.05, 0.707, 0.0);
    std::vector<float> shared = testsupport::noise(200, 0.5, 5);
    std::vector<float> want = shared;
    float* bufs[] = {shared.data(), shared.data()};
    // Each channel has its own state, and the second must take the output of the first as its
    // input, not the original samples.
    two.process(bufs, 200);
    one.processInterleaved(want.data(), 200);
    // The second pass stands for the second channel, whose state starts at zero, so the ringing of
    // the first pass has to go.
    one.flush();
    one.processInterleaved(want.data(), 200);
    EXPECT_TRUE(bitEqual(want, shared));
}

TEST(Biquad, FlushClearsTheStateButKeepsTheCoefficients) {
    Biquad b(64);
    b.set(Biquad::LowPass, 0.01, 8.0, 0.0); // long ringing
    std::vector<float> x = testsupport::noise(64 * 64, 0.9, 6);
    b.processInterleaved(x.data(), 64);
    const Biquad::Coefficients before = b.coefficients();
    b.flush();
    EXPECT_TRUE(sameCoefficients(before, b.coefficients()));
    // With silent input the output can come only from the state, so a leftover from the resonant
    // filter would appear as nonzero samples.
    std::vector<float> zeros(64 * 100, 0.0f);
    b.processInterleaved(zeros.data(), 100);
    for (float v : zeros)
        ASSERT_EQ(v, 0.0f);
    // The filter still acts after the flush: a fresh one with the same settings gives the same
    // response.
    Biquad fresh(64);
    fresh.set(Biquad::LowPass, 0.01, 8.0, 0.0);
    // The silent block above left the flushed state at zero, so both filters start this impulse
    // from the same point.
    std::vector<float> a = testsupport::impulse(50, 0, 1.0f, 64), c = a;
    b.processInterleaved(a.data(), 50);
    fresh.processInterleaved(c.data(), 50);
    EXPECT_TRUE(bitEqual(c, a));
}

TEST(Biquad, WritesExactlyTheFramesAskedFor) {
    for (int32_t channels : {1, 3, 64}) {
        // Counts of -1 and 0 must write nothing at all.
        for (int32_t frames : {-1, 0, 1, 2, 33}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << frames << " frames");
            Biquad b(channels);
            b.set(Biquad::BandPass, 0.1, 2.0, 0.0);
            // A negative count becomes 0 here, since converting -1 to size_t would ask for an
            // enormous buffer.
            const size_t n = frames > 0 ? size_t(frames) : 0;
            testsupport::GuardedBuffer<float> inter(n * size_t(channels));
            std::fill_n(inter.data(), inter.size(), 0.25f);
            b.processInterleaved(inter.data(), frames);
            EXPECT_TRUE(inter.intact());
            // GuardedBuffer points into its own storage: keep each one at a fixed address.
            std::vector<std::unique_ptr<testsupport::GuardedBuffer<float>>> planes;
            std::vector<float*> ptrs;
            for (int32_t c = 0; c < channels; ++c) {
                // Each channel gets its own guards, so a write past the end of one plane is caught
                // there instead of landing unnoticed in another.
                planes.push_back(std::make_unique<testsupport::GuardedBuffer<float>>(n));
                std::fill_n(planes.back()->data(), n, 0.25f);
                ptrs.push_back(planes.back()->data());
            }
            // The state from the interleaved call is still present, which does no harm because
            // only the guards are checked, not the sample values.
            b.process(ptrs.data(), frames);
            for (auto& p : planes)
                EXPECT_TRUE(p->intact());
        }
    }
}
