// The own two-stage resampler: its design, its tables, its output counts and its quality.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "resample/rational_resampler.h"
#include "resample_measure.h"
#include "support/signals.h"

using namespace velotone;
using resampletest::runResampler;
using resampletest::sineAt;
using resampletest::thdPlusNoiseDb;

namespace {

// Exercises the two-stage rate converter from its plan down to its sound. The plan tests read what
// planRational derives from a rate pair, the table tests look inside UpResampler and
// DownResampler, and the rest push signals through the Resampler interface. There runResampler
// puts a signal in chunks, collects and clears the output after each put, and flushes at the end
// unless told not to. Counts in that interface are interleaved samples, so stereo tests divide by
// two to get frames.
constexpr int32_t kAttenuation = 140, kTransition = 2000, kBase = 1023;
const double kMinus1dB = std::pow(10.0, -1.0 / 20.0);

// The caller owns the result, which is null for a rate pair the planner refuses, so pass a
// supported pair before dereferencing it.
std::unique_ptr<Resampler> make(int32_t fin, int32_t fout, int32_t channels = 1,
                                int32_t base = kBase) {
    return makeRationalResampler(fin, fout, channels, kAttenuation, kTransition, base);
}

} // namespace

// The rates are reduced by their common divisor and the smaller term decides the factor: 44100 and
// 48000 share 300, which leaves 147 and 160, and 147 is a multiple of 3. 32000 and 44100 leave 320
// and 441, and 320 is even, hence 2.
TEST(RationalPlan, FactorAndSupportFollowTheReducedRatio) {
    struct Case {
        int32_t fin, fout, transition, base;
        bool supported;
        int32_t factor;
    };
    const Case cases[] = {
        {44100, 48000, 2000, 1023, true, 3}, // reduced factor 147 = 3 * 49
        {48000, 44100, 2000, 1023, true, 3},
        {22050, 44100, 2000, 1023, true, 1}, // pure x2
        {44100, 22050, 2000, 1023, true, 1},
        {32000, 44100, 2000, 1023, true, 2}, // 320
        {44100, 32000, 2000, 1023, true, 2},
        {8000, 48000, 2000, 1023, true, 1},
        {45000, 44100, 2000, 1023, false, 0}, // 49: odd, not a multiple of 3
        {44100, 45000, 2000, 1023, false, 0},
        {44100, 44100, 2000, 1023, false, 0}, // equal rates need no resampler
        {0, 48000, 2000, 1023, false, 0},
        {44100, -48000, 2000, 1023, false, 0},
        {44100, 48000, 0, 1023, false, 0}, // no transition width: the length would never fit
        {44100, 48000, 2000, 0, false, 0},
        {44100, 48000, 1, 1023, false, 0}, // a 1 Hz transition needs an FFT stage beyond the limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fin << " -> " << c.fout);
        RationalPlan p;
        EXPECT_EQ(planRational(c.fin, c.fout, 2, 140, c.transition, c.base, p), c.supported);
        if (c.supported) {
            EXPECT_EQ(p.factor, c.factor);
        }
        // The factory has to return null exactly where the planner refuses.
        EXPECT_EQ(makeRationalResampler(c.fin, c.fout, 2, 140, c.transition, c.base) != nullptr,
                  c.supported);
    }
    RationalPlan p;
    EXPECT_FALSE(planRational(44100, 48000, 0, 140, 2000, 1023, p)); // no channels
}

// The base is doubled first and each candidate then made odd, so the decrements do not add up:
// from 63 the fifth try is 63 * 16 - 1 = 1007. The try before it, 503, would leave a transition of
// 144000 * 9.196 / 502, about 2638 Hz.
TEST(RationalPlan, FftStageLengthDoublesTheBaseUntilTheTransitionFits) {
    // Fm = 144000, D = 132.05 / 14.36: the transition 144000 * D / (N2 - 1) must be below 2000 Hz,
    // so N2 - 1 > 662.1.
    struct Case {
        int32_t base, n2, m;
    };
    const Case cases[] = {
        {1023, 1023, 2048},                  // first try fits
        {64, 1023, 2048},                    // 64 -> 63, 127, 255, 511, 1023
        {63, 1007, 2048},                    // 63, 126 -> 125, 251, 503, 1007
        {700, 699, 2048},                    // 700 is even: 699
        {4096, 4095, 8192}, {1, 1023, 2048}, // 1, 2 -> 1, 3, 7, ...
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        RationalPlan p;
        ASSERT_TRUE(planRational(44100, 48000, 1, 140, 2000, c.base, p));
        EXPECT_EQ(p.fftLength, c.n2);
        EXPECT_EQ(p.fftSize, c.m);
        // The higher rate times the factor, 48000 * 3; the common rate below is 48000 * 147 =
        // 44100 * 160. Neither depends on the base.
        EXPECT_EQ(p.midRate, 144000);
        EXPECT_EQ(p.lcmRate, 7056000);
    }
    // A loose filter is short; the transform never gets below the engine's 32 points.
    RationalPlan p;
    // At 21 dB D is 0.9222, so three coefficients already give 144000 * 0.9222 / 2 = 66398 Hz,
    // below the 100000 Hz asked for.
    ASSERT_TRUE(planRational(44100, 48000, 1, 21, 100000, 3, p));
    EXPECT_EQ(p.fftLength, 3);
    EXPECT_EQ(p.fftSize, 32);
}

TEST(RationalResampler, PolyphaseSizesMatchHandComputedLengths) {
    // Up 44100 -> 48000: delta1 = 72000 - 22050, N1 = trunc(7056000 * D / 49950 + 1) = 1299.
    auto up = std::make_unique<UpResampler>([] {
        RationalPlan p;
        planRational(44100, 48000, 1, 140, 2000, 1023, p);
        return p;
    }());
    EXPECT_EQ(up->polyphase().polyLength, 1299);
    // One row per step of the common rate within an input sample: 7056000 / 44100 = 160. The 1299
    // coefficients then need 9 taps a row, since 8 * 160 = 1280 falls short.
    EXPECT_EQ(up->polyphase().phases, 160);
    EXPECT_EQ(up->polyphase().tapsPerPhase, 9);
    EXPECT_EQ(up->initialDropFrames(), 170); // trunc(1023 * 0.5 / 3)

    // Down 48000 -> 44100: delta1 = 72000 - 24000, N1 = 1352 made odd.
    RationalPlan p;
    ASSERT_TRUE(planRational(48000, 44100, 1, 140, 2000, 1023, p));
    DownResampler down(p);
    EXPECT_EQ(down.polyphase().polyLength, 1353);
    // Going down, this stage is fed at 144000 Hz, so 7056000 / 144000 = 49 rows, and 27 * 49 =
    // 1323 is too few for 1353 coefficients.
    EXPECT_EQ(down.polyphase().phases, 49);
    EXPECT_EQ(down.polyphase().tapsPerPhase, 28);
    // trunc(1023 * 0.5 * 44100 / 144000 + 1353 * 0.5 * 44100 / 7056000)
    EXPECT_EQ(down.initialDropFrames(),
              int64_t(1023 * 0.5 * 44100 / 144000 + 1353 * 0.5 * 44100 / 7056000.0));

    // 44100 -> 22050: a single tap stepping two samples.
    ASSERT_TRUE(planRational(44100, 22050, 1, 140, 2000, 1023, p));
    DownResampler half(p);
    // The rates divide evenly, so nothing is left to interpolate: a unit tap copies samples and
    // the advance of 2 skips every other one.
    EXPECT_EQ(half.polyphase().tapsPerPhase, 1);
    EXPECT_EQ(half.polyphase().phases, 1);
    EXPECT_EQ(half.polyphase().advanceTable, std::vector<int32_t>{2});
    EXPECT_EQ(half.polyphase().bank[0], 1.0f);
}

// For 44100 -> 48000, P is 160 and S is 49. Output 1 needs 49 = 1 * 160 - 111, so s advances to 1
// and the row is 111; outputs 2 and 3 stay at s = 1 with rows 62 and 13; output 4 needs 196 = 2 *
// 160 - 124.
TEST(RationalResampler, PhaseAndAdvanceTablesStepExactlyOneOutputPeriod) {
    // Output k reads the bank row `row` at input index s, which stands for time s * P - row (in
    // 1/R units); consecutive outputs must be exactly S = R / (rate of the stage's output) apart.
    struct Case {
        int32_t fin, fout;
    };
    const Case cases[] = {{44100, 48000}, {48000, 44100}, {32000, 44100}, {44100, 32000},
                          {22050, 44100}, {8000, 48000},  {96000, 44100}, {44100, 96000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fin << " -> " << c.fout);
        RationalPlan p;
        ASSERT_TRUE(planRational(c.fin, c.fout, 1, 140, 2000, 1023, p));
        const bool up = c.fout > c.fin;
        std::unique_ptr<Resampler> r = make(c.fin, c.fout);
        // The casts are valid only while `up` matches the class the factory picks for that
        // direction.
        const PolyphaseStage& st = up ? static_cast<UpResampler&>(*r).polyphase()
                                      : static_cast<DownResampler&>(*r).polyphase();
        const int64_t P = st.phases;
        // Going up, this stage delivers factor times the output rate, which the FFT stage then
        // reduces; going down it delivers the output rate itself.
        const int64_t S = up ? p.lcmRate / (int64_t(c.fout) * p.factor) : p.lcmRate / c.fout;
        const size_t cycle = st.phaseTable.size();
        ASSERT_EQ(cycle, size_t(up ? p.factor * P : P));
        int64_t s = 0;
        // Running past the end of the tables twice checks the wrap: a wrong total advance over one
        // cycle would put later outputs off the grid.
        for (size_t k = 0; k < 2 * cycle + 3; ++k) {
            const int32_t row = st.phaseTable[k % cycle];
            // With the row limited to 0..P-1, each time has one possible pair of s and row, so the
            // equation below cannot be met by a wrong pair.
            ASSERT_GE(row, 0);
            ASSERT_LT(row, P);
            ASSERT_EQ(s * P - row, int64_t(k) * S) << "output " << k;
            s += st.advanceTable[k % cycle];
        }
    }
}

TEST(RationalResampler, OutputLengthAfterFlushIsTheRatioPlusTwo) {
    struct Case {
        int32_t fin, fout, channels;
        size_t frames, chunk;
    };
    const Case cases[] = {
        {44100, 48000, 2, 5000, 2 * 333}, {48000, 44100, 2, 5000, 2 * 1000},
        {22050, 44100, 1, 3000, 77},      {44100, 22050, 1, 7000, 4096},
        {32000, 44100, 1, 4001, 1},       {48000, 8000, 1, 9000, 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fin << " -> " << c.fout << " chunk " << c.chunk);
        auto r = make(c.fin, c.fout, c.channels);
        const auto x = testsupport::noise(c.frames * size_t(c.channels), 0.5, 7);
        const auto y = runResampler(*r, x, c.chunk);
        ASSERT_EQ(y.size() % size_t(c.channels), 0u);
        // The division truncates: 5000 frames at 44100 -> 48000 give 5442.18, so 5442 + 2 = 5444.
        const int64_t expected = int64_t(c.fout) * int64_t(c.frames) / c.fin + 2;
        EXPECT_EQ(int64_t(y.size()) / c.channels, expected);
    }
}

TEST(RationalResampler, NothingComesOutUntilABlockIsFull) {
    auto r = make(44100, 48000, 2);
    std::vector<float> x(2 * 100, 0.25f);
    r->put(x.data(), uint32_t(x.size()));
    EXPECT_EQ(r->outputCount(), 0u);
    EXPECT_NEAR(r->pendingSeconds(), 100.0 / 44100.0, 1e-12);
    // A trailing partial frame stays queued through the flush.
    r->put(x.data(), 1);
    r->flush();
    // The stray sample does not count as a frame, so the limit is still 108 + 2 = 110 frames.
    EXPECT_LE(int64_t(r->outputCount()) / 2, 48000 * 100 / 44100 + 2);
    EXPECT_GT(r->outputCount(), 0u);
}

TEST(RationalResampler, FlushingWithoutInputEmitsAtMostTwoFrames) {
    // Naming std::pair once fixes the element type, and the plain braces after it convert to that
    // type.
    for (auto [fin, fout] :
         {std::pair{44100, 48000}, {48000, 44100}, {22050, 44100}, {44100, 22050}}) {
        SCOPED_TRACE(testing::Message() << fin << " -> " << fout);
        auto r = make(fin, fout, 2);
        r->flush();
        // Four samples are two stereo frames, the same ratio-plus-two limit with zero input.
        EXPECT_LE(r->outputCount(), 4u);
        for (uint32_t i = 0; i < r->outputCount(); ++i)
            EXPECT_EQ(r->outputData()[i], 0.0f);
    }
}

TEST(RationalResampler, FlushKeepsTheStreamGoingAndTheLimitCountsEveryFrame) {
    auto r = make(48000, 44100, 1);
    const auto x = testsupport::noise(6000, 0.5, 3);
    std::vector<float> first(x.begin(), x.begin() + 2500), second(x.begin() + 2500, x.end());
    const auto a = runResampler(*r, first, 1000);
    EXPECT_EQ(int64_t(a.size()), 44100 * 2500 / 48000 + 2);
    const auto b = runResampler(*r, second, 1000);
    EXPECT_GT(b.size(), 0u);
    // The two extra frames are granted once per stream, not per flush. The total may reach 5512 +
    // 2 = 5514, which leaves 3216 after the first 2298; a limit restarted at the flush would allow
    // 3215 + 2 = 3217.
    EXPECT_LE(int64_t(a.size() + b.size()), 44100 * 6000 / 48000 + 2);
    auto& q = static_cast<QueuedResampler&>(*r);
    EXPECT_EQ(q.outputFrames(), int64_t(a.size() + b.size()));
    EXPECT_EQ(q.inputFrames(), 6000);
}

TEST(RationalResampler, OutputDoesNotDependOnHowTheInputIsSplit) {
    for (auto [fin, fout] : {std::pair{44100, 48000}, {48000, 44100}}) {
        SCOPED_TRACE(testing::Message() << fin << " -> " << fout);
        const auto x = testsupport::musicLike(fin, 4000, 2, 5);
        auto whole = make(fin, fout, 2);
        const auto ref = runResampler(*whole, x, x.size());
        // These are 1, 17 and 1500 whole frames. Comparing bits instead of using a tolerance shows
        // that the arithmetic does not depend on where one put ends and the next begins.
        for (size_t chunk : {size_t(2), size_t(2 * 17), size_t(2 * 1500)}) {
            auto r = make(fin, fout, 2);
            EXPECT_TRUE(testsupport::bitEqual(ref, runResampler(*r, x, chunk)))
                << "chunk " << chunk;
        }
    }
}

TEST(RationalResampler, ChannelsAreResampledIndependently) {
    const size_t frames = 3000;
    const auto left = testsupport::noise(frames, 0.5, 11);
    // Generated for 48000 Hz and reused as 44100 Hz input; the pitch does not matter because the
    // stereo run is compared with the mono runs, not with a known tone.
    const auto right = sineAt(440.0, 48000.0, frames, 0.7);
    std::vector<float> stereo(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    for (auto [fin, fout] : {std::pair{48000, 44100}, {44100, 48000}}) {
        SCOPED_TRACE(testing::Message() << fin << " -> " << fout);
        auto s = make(fin, fout, 2), l = make(fin, fout, 1), r = make(fin, fout, 1);
        const auto ys = runResampler(*s, stereo, 2 * 700);
        const auto yl = runResampler(*l, left, 700), yr = runResampler(*r, right, 700);
        ASSERT_EQ(ys.size(), 2 * yl.size());
        std::vector<float> sl(yl.size()), sr(yr.size());
        for (size_t i = 0; i < yl.size(); ++i) {
            sl[i] = ys[2 * i];
            sr[i] = ys[2 * i + 1];
        }
        EXPECT_TRUE(testsupport::bitEqual(yl, sl));
        EXPECT_TRUE(testsupport::bitEqual(yr, sr));
    }
}

TEST(RationalResampler, DelayIsCompensatedToWithinTwoOutputFrames) {
    for (auto [fin, fout] :
         {std::pair{44100, 48000}, {48000, 44100}, {22050, 44100}, {44100, 22050}}) {
        SCOPED_TRACE(testing::Message() << fin << " -> " << fout);
        const size_t at = 1000;
        auto r = make(fin, fout);
        const auto y = runResampler(*r, testsupport::impulse(4000, at, 1.0f), 4000);
        const size_t peak =
            size_t(std::max_element(y.begin(), y.end(),
                                    [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                   y.begin());
        // For 44100 -> 48000 the peak belongs at 1088.4. The FFT filter alone delays it by about
        // 170 output frames, so this fails unless the initial frames are dropped.
        EXPECT_NEAR(double(peak), double(at) * fout / fin, 2.0);
    }
}

TEST(RationalResampler, ConstantInputKeepsItsLevel) {
    for (auto [fin, fout] :
         {std::pair{44100, 48000}, {48000, 44100}, {32000, 44100}, {44100, 22050}}) {
        SCOPED_TRACE(testing::Message() << fin << " -> " << fout);
        auto r = make(fin, fout);
        // No flush, because the filters' decay after the last input would pull the tail away from
        // 0.5.
        const auto y = runResampler(*r, std::vector<float>(12000, 0.5f), 12000, false);
        ASSERT_GT(y.size(), 3000u);
        // The start is skipped while the filters fill up. After that, polyphase rows of unequal
        // gain would show as a ripple around 0.5.
        for (size_t i = 1500; i < y.size(); ++i)
            ASSERT_NEAR(y[i], 0.5f, 1e-6f) << i;
    }
}

// THD+N of a -1 dBFS sine and the rejection of what lies beyond the output band, measured on the
// output of each direction.
TEST(RationalResampler, SineComesThroughCleanAndOutOfBandToneIsRejected) {
    struct Case {
        const char* name;
        int32_t fin, fout;
        double hz, limitDb;
    };
    const Case clean[] = {
        {"1 kHz up", 44100, 48000, 1000.0, -130.0},
        {"1 kHz down", 48000, 44100, 1000.0, -130.0},
        {"20 kHz down", 48000, 44100, 20000.0, -125.0},
        {"20 kHz up", 44100, 48000, 20000.0, -125.0},
        {"x2 up", 22050, 44100, 5000.0, -130.0},
        {"x2 down", 44100, 22050, 5000.0, -130.0},
        {"F = 2 up", 32000, 44100, 3000.0, -130.0},
    };
    for (const Case& c : clean) {
        SCOPED_TRACE(c.name);
        auto r = make(c.fin, c.fout);
        const auto y = runResampler(*r, sineAt(c.hz, c.fin, size_t(c.fin / 4), kMinus1dB), 4096);
        // Skips 1000 frames at each end, where the filters start and run out. If the output is too
        // short to fit, the helper returns 0 dB, which fails the limit instead of passing it.
        EXPECT_LT(thdPlusNoiseDb(y, 1, 0, c.hz, c.fout, 1000), c.limitDb);
    }
    // Above the output's Nyquist frequency: nothing may fold back.
    struct Reject {
        int32_t fin, fout;
        double hz;
    };
    // Without rejection the tones would fold into the output band: 23000 Hz to 21100, 15000 to
    // 7050 and 17000 to 15000.
    for (const Reject& c : {Reject{48000, 44100, 23000.0}, Reject{44100, 22050, 15000.0},
                            Reject{44100, 32000, 17000.0}}) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz " << c.fin << " -> " << c.fout);
        auto r = make(c.fin, c.fout);
        const auto y = runResampler(*r, sineAt(c.hz, c.fin, size_t(c.fin / 4), kMinus1dB), 4096);
        const size_t n = y.size() - 2000;
        // The level is taken relative to the input sine, whose RMS is -4.01 dB, so the output
        // itself must stay below about -129 dB.
        EXPECT_LT(testsupport::rmsDb(y.data() + 1000, n) -
                      20.0 * std::log10(kMinus1dB / std::sqrt(2.0)),
                  -125.0);
    }
}
