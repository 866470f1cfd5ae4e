/*
 * Checks the 31-band equalizer in two ways, by measured frequency response and by exact bits. The
 * response tests send an impulse through a fresh mono Eq and compare the level at chosen
 * frequencies with what the band edges and orders predict. The bit tests compare whole output
 * buffers with the input, a scaled copy, a second Eq or ReferenceEq, a plain double-precision
 * model with its own state per channel, band and section. Gains go in through setParam before
 * process, and filter state carries over between process calls, so the order of calls is part of
 * what is tested.
 */
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "filters/eq.h"
#include "filters/fft_engine.h"
#include "frame/aligned_buffer.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using namespace velotone;
using testsupport::bitEqual;

namespace {

constexpr double kPi = 3.141592653589793;

// Gain in dB at hz of a mono impulse response, from a direct double-precision DFT sum.
double responseDb(const std::vector<float>& ir, double hz, double rate) {
    // Only the one frequency asked for is evaluated, so hz need not fall on an FFT bin. The sum is
    // the filter's response only if ir is long enough for the ringing to have died away.
    std::complex<double> acc = 0.0;
    for (size_t n = 0; n < ir.size(); ++n)
        acc += double(ir[n]) * std::polar(1.0, -2.0 * kPi * hz * double(n) / rate);
    return 20.0 * std::log10(std::abs(acc));
}

// Runs in place. The frame count doubles as the sample count, so eq must be mono, and it must not
// have processed anything yet, or old filter state would ring into the result.
std::vector<float> impulseResponse(Eq& eq, size_t frames) {
    std::vector<float> x = testsupport::impulse(frames);
    eq.process(x.data(), x.data(), static_cast<uint32_t>(frames));
    return x;
}

// The warped centre of band k: where each fourth-order section peaks.
double centreHz(int32_t k, double rate) {
    // The geometric mean is taken between the tangents, not the frequencies. Band 19 at 48 kHz has
    // edges 1413 and 1778 Hz, tangents of about 0.0927 and 0.1169 and a mean of 0.1041, which maps
    // back to about 1585.2 Hz.
    const double t1 = std::tan(kPi * double(Eq::kEdges[k]) / rate);
    const double t2 = std::tan(kPi * double(Eq::kEdges[k + 1]) / rate);
    return std::atan(std::sqrt(t1 * t2)) * rate / kPi;
}

// The equalizer computed sample by sample, channel by channel, band by band, each recursion term
// by term with no precomputed products: the model the fast path must match bit for bit.
struct ReferenceEq {
    struct Band {
        // s and invD hold one entry per fourth-order section; order 20 needs 20 / 2 = 10 of them.
        double beta, gm1, c0, s[10], invD[10];
        int sections;
        // The gain the coefficients were computed for; process redoes the design when gains[k]
        // differs from it.
        float designedFor;
    };
    float rate;
    int channels;
    float gains[31] = {};
    float outputGain = 0.0f;
    Band bands[31];
    // Four delay values per section, indexed by channel, band and section. design leaves them
    // alone, so a gain change carries on from the running state. The first dimension limits
    // channels to 8.
    double S[8][31][10][4] = {};

    ReferenceEq(float fs, int ch) : rate(fs), channels(ch) {
        for (int k = 0; k < 31; ++k)
            design(k, 0.0f);
    }
    // The upper edge must lie strictly below half the rate. Band 30 ends at 22390 Hz, so it is out
    // at 44100 Hz (half is 22050) and in at 48000 Hz (half is 24000).
    bool usable(int k) const { return double(rate / 2.0f) > double(Eq::kEdges[k + 1]); }
    void design(int k, float a) {
        Band& b = bands[k];
        const double lo = double(Eq::kEdges[k]), hi = double(Eq::kEdges[k + 1]), fs = double(rate);
        const double w = 2 * kPi / fs;
        const double t1 = std::tan(lo * w / 2), t2 = std::tan(hi * w / 2);
        const double omega = std::atan(std::sqrt(t1 * t2));
        // The factor is ln(10) / 20, so this is 10^(a / 20): 20 dB gives 10 and -6 dB about 0.501.
        const double G = std::exp(double(a) * 0.11512925464970231);
        const int N = Eq::kOrder[k];
        // The gain is spread over the order as g = G^(1/N), and gm1 is g - 1. Scaling the
        // bandwidth tangent by g^(-1/2) is what puts half the dB gain at the band edges when N is
        // even.
        b.beta = std::tan((hi - lo) * w / 2) * std::pow(G, -0.5 / N);
        b.gm1 = std::pow(G, 1.0 / N) - 1;
        b.c0 = std::cos(2 * omega);
        // For odd N the integer division drops the remaining first-order factor, so order 9 runs
        // four sections and reaches 8/9 of its dB gain.
        b.sections = N / 2;
        for (int i = 1; i <= N / 2; ++i) {
            // Equal to sin((2i - 1) * pi / (2N)): for N = 8, the sines of 11.25, 33.75, 56.25 and
            // 78.75 degrees. Rewriting it as a sine could change the last bit, and the comparison
            // with Eq is bit for bit.
            b.s[i - 1] = std::cos(kPi / 2 - (2 * kPi * i - kPi) * (0.5 / N));
            b.invD[i - 1] = 1 / (2 * b.beta * b.s[i - 1] + 1 + b.beta * b.beta);
        }
        b.designedFor = a;
    }
    void process(const float* in, float* out, size_t frames) {
        // Designs are refreshed before the first frame, so gains are constant within a call.
        // Unusable bands are skipped here and in the sample loop, so their coefficients are never
        // used.
        for (int k = 0; k < 31; ++k)
            if (usable(k) && (gains[k] != bands[k].designedFor || std::isnan(gains[k])))
                design(k, gains[k]);
        for (size_t n = 0; n < frames; ++n)
            for (int c = 0; c < channels; ++c) {
                double x = double(in[n * size_t(channels) + size_t(c)]);
                for (int k = 0; k < 31; ++k) {
                    // A band at 0 dB passes x on untouched and keeps its delay values frozen, to
                    // be picked up when its gain returns.
                    if (!usable(k) || gains[k] == 0.0f)
                        continue;
                    const Band& b = bands[k];
                    for (int i = 0; i < b.sections; ++i) {
                        double* st = S[c][k][i];
                        // B is F sent through a second-order all-pass with coefficient c0, and C
                        // is B sent through it again. The all-pass delays by at least one sample,
                        // so both follow from stored state before this sample's F is known.
                        const double A = st[1] * b.c0 + st[0];
                        const double B = A * b.c0 - st[1];
                        const double C = (st[3] * b.c0 + st[2]) * b.c0 - st[3];
                        const double E =
                            (b.beta * (2 * B + C) - 2 * b.s[i] * C) * b.beta + (C - 2 * B);
                        // F resolves the section's feedback for this sample. Both terms added to x
                        // below carry the factor gm1, so a section with g = 1 would return x.
                        const double F = (b.beta * x - E) * b.invD[i];
                        const double y = x - 2 * b.gm1 * b.s[i] * (C - F) +
                                         (b.gm1 + 2) * b.gm1 * b.beta * (F + 2 * B + C);
                        // Reads the previous B, still in st[2], so it must come before st[2] is
                        // overwritten.
                        st[3] = st[3] * b.c0 + st[2];
                        st[0] = F;
                        st[1] = A;
                        st[2] = B;
                        x = y;
                    }
                }
                out[n * size_t(channels) + size_t(c)] =
                    float(std::exp(double(outputGain) * 0.11512925464970231) * x);
            }
    }
};

} // namespace

// The orders are spot checks at eight bands, not the whole table. Strictly rising edges keep each
// bandwidth hi - lo positive in the design.
TEST(Eq, BandTableHasThirtyOneContiguousBandsOfOrders8To20) {
    EXPECT_EQ(Eq::kEdges[0], 17.8f);
    EXPECT_EQ(Eq::kEdges[19], 1413.0f);
    EXPECT_EQ(Eq::kEdges[20], 1778.0f);
    EXPECT_EQ(Eq::kEdges[31], 22390.0f);
    const int32_t orders[] = {8, 9, 10, 11, 12, 15, 20, 20};
    const int32_t firsts[] = {0, 8, 25, 26, 27, 28, 29, 30};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Eq::kOrder[firsts[i]], orders[i]) << "band " << firsts[i];
    for (int32_t k = 0; k < Eq::kBands; ++k)
        EXPECT_LT(Eq::kEdges[k], Eq::kEdges[k + 1]);
}

TEST(Eq, AllBandsAtZeroGiveTheOutputGainAlone) {
    const std::vector<float> input = testsupport::noise(3 * 400, 0.9, 2);
    for (float gainDb : {0.0f, -6.0f, 3.5f}) {
        SCOPED_TRACE(gainDb);
        Eq eq(48000, 3);
        eq.setParam(VT_EQ_OUTPUT_GAIN_DB, gainDb);
        std::vector<float> out(input.size());
        eq.process(input.data(), out.data(), 400);
        const double g = std::exp(double(gainDb) * 0.11512925464970231);
        std::vector<float> want(input.size());
        // The product is formed in double and rounded to float once; at 0 dB g is exactly 1, so
        // the output must equal the input.
        for (size_t i = 0; i < input.size(); ++i)
            want[i] = float(g * double(input[i]));
        EXPECT_TRUE(bitEqual(want, out));
    }
}

TEST(Eq, Band19BoostsItsCentreByEightNinthsOfTheGain) {
    // Order 9 has four sections, each worth g^2 = G^(2/9) at the centre: 12 * 8/9 = 10.67 dB.
    Eq eq(48000, 1);
    eq.setParam(VT_EQ_BAND_FIRST + 19, 12.0f);
    const std::vector<float> ir = impulseResponse(eq, 16384);
    EXPECT_NEAR(responseDb(ir, 1585.0, 48000), 12.0 * 8.0 / 9.0, 0.01);
    EXPECT_NEAR(responseDb(ir, 100.0, 48000), 0.0, 0.01);
    EXPECT_NEAR(responseDb(ir, 10000.0, 48000), 0.0, 0.01);
}

TEST(Eq, BandsReachTheirGainAtTheCentreAndHalfOfItAtTheEdges) {
    // Full-order (even) bands are Butterworth-type: 2 floor(N/2)/N of the gain at the centre,
    // half the dB gain at both band edges.
    const struct {
        int32_t band;
        double gainDb;
        double rate;
    } cases[] = {{2, 9.0, 44100},   {6, -10.0, 48000}, {14, 6.0, 44100}, {25, 8.0, 48000},
                 {27, -6.0, 48000}, {29, 12.0, 48000}, {30, 6.0, 96000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "band " << c.band << " at " << c.rate);
        Eq eq(uint32_t(c.rate), 1);
        eq.setParam(VT_EQ_BAND_FIRST + c.band, float(c.gainDb));
        // The low bands are narrow in Hz and ring longer, so they get four times the frames; a
        // response cut short would distort the measured level.
        const std::vector<float> ir = impulseResponse(eq, c.band < 8 ? 65536 : 16384);
        const int32_t N = Eq::kOrder[c.band];
        EXPECT_NEAR(responseDb(ir, centreHz(c.band, c.rate), c.rate),
                    c.gainDb * double(2 * (N / 2)) / N, 0.01);
        // Odd orders lack their first-order factor and miss the half-gain point. Band 27 has order
        // 12, so -6 dB is expected at its centre and -3 dB at both edges.
        if (N % 2 == 0) {
            EXPECT_NEAR(responseDb(ir, double(Eq::kEdges[c.band]), c.rate), c.gainDb / 2.0, 0.02);
            EXPECT_NEAR(responseDb(ir, double(Eq::kEdges[c.band + 1]), c.rate), c.gainDb / 2.0,
                        0.02);
        }
        // An octave away on either side the band is back near 0 dB.
        EXPECT_NEAR(responseDb(ir, centreHz(c.band, c.rate) / 2.0, c.rate), 0.0, 0.05);
        if (centreHz(c.band, c.rate) * 2.0 < c.rate / 2.0) {
            EXPECT_NEAR(responseDb(ir, centreHz(c.band, c.rate) * 2.0, c.rate), 0.0, 0.05);
        }
    }
}

TEST(Eq, TheWholeCurveFollowsTheSettingsThroughTheFft) {
    // Alternating +-6 dB on every third band: measured through the FFT, the response sits within
    // the set gains and crosses 0 dB between bands of opposite sign.
    constexpr int32_t n = 65536;
    constexpr double rate = 48000;
    Eq eq(48000, 1);
    // Two flat bands lie between neighbouring set bands, which keeps their skirts from adding much
    // at the centres read below.
    for (int32_t k = 0; k < 31; k += 3)
        eq.setParam(VT_EQ_BAND_FIRST + k, (k / 3) % 2 ? -6.0f : 6.0f);
    std::vector<float> ir = impulseResponse(eq, n);
    auto fft = FftEngine::create(n, FftKind::Real);
    ASSERT_NE(fft, nullptr);
    AlignedBuffer<float> in{static_cast<size_t>(n)}, out{static_cast<size_t>(n)};
    std::memcpy(in.data(), ir.data(), sizeof(float) * n);
    fft->transform(in.data(), out.data(), FftDirection::Forward);
    for (int32_t k = 0; k < 31; k += 3) {
        // Bins are 48000 / 65536, about 0.73 Hz, apart. The lowest edge, 17.8 Hz, is already past
        // bin 24, so the first pair, which packs DC and Nyquist, is never read here.
        const int32_t bin = int32_t(std::lround(centreHz(k, rate) * n / rate));
        const double re = double(out[size_t(2 * bin)]), im = double(out[size_t(2 * bin + 1)]);
        const double db = 10.0 * std::log10(re * re + im * im);
        const double set = (k / 3) % 2 ? -6.0 : 6.0;
        SCOPED_TRACE(k);
        EXPECT_NEAR(db, set * 2 * (Eq::kOrder[k] / 2) / Eq::kOrder[k], 0.15);
    }
}

TEST(Eq, TopBandIsBypassedBelowItsNyquistLimit) {
    const std::vector<float> input = testsupport::sine(20000.0, 44100, 2000, 0.5, 2);
    Eq at44(44100, 2);
    EXPECT_FALSE(at44.bandUsable(30));
    EXPECT_TRUE(at44.bandUsable(29));
    at44.setParam(VT_EQ_BAND_FIRST + 30, 12.0f);
    std::vector<float> out(input.size());
    at44.process(input.data(), out.data(), 2000);
    EXPECT_TRUE(bitEqual(input, out));

    Eq at48(48000, 1);
    EXPECT_TRUE(at48.bandUsable(30));
    at48.setParam(VT_EQ_BAND_FIRST + 30, 12.0f);
    const std::vector<float> ir = impulseResponse(at48, 8192);
    EXPECT_NEAR(responseDb(ir, centreHz(30, 48000), 48000), 12.0, 0.01);
    EXPECT_NEAR(responseDb(ir, 5000.0, 48000), 0.0, 0.01);
}

TEST(Eq, ABandBackAtZeroFreezesItsStateUntilItIsUsedAgain) {
    const std::vector<float> a = testsupport::noise(2 * 300, 0.5, 7);
    const std::vector<float> b = testsupport::noise(2 * 200, 0.5, 8);
    const std::vector<float> c = testsupport::noise(2 * 300, 0.5, 9);
    Eq paused(44100, 2), straight(44100, 2);
    for (Eq* e : {&paused, &straight}) {
        e->setParam(VT_EQ_BAND_FIRST + 4, 9.0f);
        e->setParam(VT_EQ_BAND_FIRST + 11, -4.0f);
    }
    std::vector<float> o1(a.size()), o2(a.size()), ob(b.size());
    paused.process(a.data(), o1.data(), 300);
    straight.process(a.data(), o2.data(), 300);
    // Only paused sees the 200 frames of b, with both bands off. The same gains must then come
    // back, since other coefficients would make the outputs differ whatever the state.
    paused.setParam(VT_EQ_BAND_FIRST + 4, 0.0f);
    paused.setParam(VT_EQ_BAND_FIRST + 11, 0.0f);
    paused.process(b.data(), ob.data(), 200);
    EXPECT_TRUE(bitEqual(b, ob)); // nothing runs
    paused.setParam(VT_EQ_BAND_FIRST + 4, 9.0f);
    paused.setParam(VT_EQ_BAND_FIRST + 11, -4.0f);
    paused.process(c.data(), o1.data(), 300);
    straight.process(c.data(), o2.data(), 300);
    EXPECT_TRUE(bitEqual(o2, o1)); // resumed from the frozen state
}

TEST(Eq, MatchesTheSampleBySampleModelBitForBit) {
    // Channel pairs run in SSE2 lanes and blocks are cut at 256 frames; neither may change a bit.
    for (int channels : {1, 2, 3, 8}) {
        SCOPED_TRACE(channels);
        Eq eq(44100, channels);
        ReferenceEq ref(44100.0f, channels);
        const size_t frames[] = {1, 7, 300, 513, 64};
        size_t total = 0;
        for (size_t f : frames)
            total += f;
        const std::vector<float> input = testsupport::musicLike(44100, total, channels, 3);
        std::vector<float> got(input.size()), want(input.size());
        size_t at = 0;
        int step = 0;
        for (size_t f : frames) {
            // New gains each call: negative, positive, fractional, one band switched off.
            for (int k = step % 3; k < 31; k += 3) {
                const float g = float((k % 5) - 2) * 3.25f + float(step);
                eq.setParam(VT_EQ_BAND_FIRST + k, g);
                ref.gains[k] = g;
            }
            // Must follow the loop, which also reaches band 19 at steps 1 and 4. The single zero
            // at step 2 makes the band pause and resume between calls.
            eq.setParam(VT_EQ_BAND_FIRST + 19, step == 2 ? 0.0f : 5.0f);
            ref.gains[19] = step == 2 ? 0.0f : 5.0f;
            eq.setParam(VT_EQ_OUTPUT_GAIN_DB, -1.5f * float(step));
            ref.outputGain = -1.5f * float(step);
            const size_t off = at * size_t(channels);
            if (step % 2) { // in place
                std::memcpy(got.data() + off, input.data() + off, f * size_t(channels) * 4);
                eq.process(got.data() + off, got.data() + off, uint32_t(f));
            } else {
                eq.process(input.data() + off, got.data() + off, uint32_t(f));
            }
            ref.process(input.data() + off, want.data() + off, f);
            at += f;
            ++step;
        }
        EXPECT_TRUE(bitEqual(want, got));
    }
}

TEST(Eq, WritesExactlyTheFramesAskedFor) {
    // Odd channel counts and lengths around the internal block of 256 frames.
    for (int channels : {1, 3, 8}) {
        for (uint32_t frames : {0u, 1u, 255u, 256u, 257u, 700u}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, " << frames << " frames");
            Eq eq(48000, channels);
            eq.setParam(VT_EQ_BAND_FIRST + 3, 6.0f);
            eq.setParam(VT_EQ_BAND_FIRST + 28, -3.0f);
            const size_t n = size_t(frames) * size_t(channels);
            // One extra sample keeps the source from being empty at zero frames, when the copy
            // below is skipped.
            const std::vector<float> input = testsupport::noise(n + 1, 0.5, 4);
            testsupport::GuardedBuffer<float> in(n), out(n);
            if (n)
                std::memcpy(in.data(), input.data(), n * sizeof(float));
            eq.process(in.data(), out.data(), frames);
            EXPECT_TRUE(in.intact());
            EXPECT_TRUE(out.intact());
            eq.process(in.data(), in.data(), frames); // in place
            EXPECT_TRUE(in.intact());
        }
    }
}
