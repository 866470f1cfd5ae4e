/*
 * Checks the limiter on signals whose gain can be worked out by hand, on one spike with loose
 * bounds, and bit for bit against LimiterModel fed the same stream. Audio is interleaved and goes
 * through in blocks, so the state carried from call to call is tested together with the
 * arithmetic. The output lags the input by kD frames, and comparisons with the input shift by that
 * much. Settings go in before the first block; meters are read after a call, because a call with
 * frames overwrites them.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dynamics/limiter.h"
#include "dynamics_models.h"
#include "support/signals.h"

using namespace velotone;
using dynamicsmodel::LimiterModel;
using testsupport::bitEqual;

namespace {

// Counted in frames, so an interleaved index moves by kD times the channel count: 960 floats for
// stereo.
constexpr size_t kD = 480;

// Streams the whole input through one limiter and keeps its state at the end, so callers can
// inspect or reuse it. The block size must not be 0, or the loop would not advance.
std::vector<float> run(Limiter& l, const std::vector<float>& in, size_t block) {
    // The fill value lies outside the test signals, so a frame that process() skipped shows as a
    // mismatch instead of passing for silence.
    std::vector<float> out(in.size(), -7.0f);
    const size_t C = size_t(l.channels());
    const size_t frames = in.size() / C;
    for (size_t at = 0; at < frames; at += block) {
        // The last block may be short: 1500 frames in blocks of 512 give 512, 512 and 476.
        const size_t n = std::min(block, frames - at);
        l.process(in.data() + at * C, out.data() + at * C, uint32_t(n));
    }
    return out;
}

} // namespace

TEST(Limiter, QuietInputIsDelayedBy480FramesUnchanged) {
    EXPECT_EQ(Limiter::delay(), 480);
    const auto in = testsupport::musicLike(44100, 3000, 2, 3); // peaks well below 1
    // Precondition for comparing bits: with ceiling and threshold at their 0 dB defaults, the gain
    // stays exactly 1 only while the signal is below full scale.
    ASSERT_LT(testsupport::peakAbs(in.data(), in.size()), 0.6);
    // The sizes cover the whole stream in one call, single frames, and blocks just shorter and
    // just longer than the 480-frame delay.
    for (size_t block : {size_t(3000), size_t(1), size_t(479), size_t(512)}) {
        SCOPED_TRACE(block);
        Limiter l(44100, 2);
        const auto out = run(l, in, block);
        std::vector<float> expected(in.size(), 0.0f);
        // The last 480 input frames are still held in the limiter when the stream ends, so they
        // are left out of the expectation.
        std::copy(in.begin(), in.end() - kD * 2, expected.begin() + kD * 2);
        EXPECT_TRUE(bitEqual(expected, out));
        EXPECT_EQ(l.param(VT_LIMITER_GAIN_REDUCTION_DB), 0.0f);
    }
}

TEST(Limiter, CeilingBelowThresholdIsAFixedGainOnQuietInput) {
    const auto in = testsupport::sine(440, 48000, 1500, 0.25);
    Limiter l(48000, 1);
    l.setParam(VT_LIMITER_CEILING_DB, -6.0f);
    const auto out = run(l, in, 700);
    // The factor is ln(10) / 20, so this is 10^(dB / 20) in float, about 0.501 for -6 dB. The
    // output is compared exactly and needs this float value; the next line ties it to the
    // definition within a tolerance.
    const float G = expf(-6.0f * 0.115129255f);
    EXPECT_NEAR(G, std::pow(10.0, -6.0 / 20.0), 1e-6);
    for (size_t t = 0; t < out.size(); ++t) {
        // A product of two floats is exact in double, so the cast is the one rounding step.
        const float expected = t < kD ? 0.0f : float(double(G) * double(in[t - kD]));
        ASSERT_EQ(out[t], expected) << "frame " << t;
    }
}

TEST(Limiter, SilenceKeepsUnityGainAndReportsMinus160) {
    Limiter l(44100, 3);
    std::vector<float> in(3 * 1000, 0.0f), out(in.size());
    // Three calls of 1000 frames go well past the delay, so the later ones output samples that
    // have been through it.
    for (int k = 0; k < 3; ++k) {
        l.process(in.data(), out.data(), 1000);
        EXPECT_EQ(l.envelope(), 0.0);
        EXPECT_EQ(l.smoothed(), 0.0);
        EXPECT_EQ(l.param(VT_LIMITER_GAIN_REDUCTION_DB), 0.0f);
        EXPECT_EQ(l.param(VT_LIMITER_OUTPUT_PEAK_DB), -160.0f);
    }
    // Before the first call the peak meter holds its initial -45. The value -160 means that a call
    // ran and found no signal.
    Limiter fresh(44100, 1);
    EXPECT_EQ(fresh.param(VT_LIMITER_OUTPUT_PEAK_DB), -45.0f);
    fresh.process(nullptr, nullptr, 0); // an empty call only sets the peak meter
    EXPECT_EQ(fresh.param(VT_LIMITER_OUTPUT_PEAK_DB), -160.0f);
    EXPECT_EQ(fresh.param(VT_LIMITER_GAIN_REDUCTION_DB), 0.0f);
}

TEST(Limiter, SpikeLowersTheGainBeforeItReachesTheOutputAndStaysUnderTheCeiling) {
    const size_t frames = 3000, spike = 1000;
    // The background of 0.1 is -20 dB, far below the -6 dB threshold, so a reduced gain can come
    // only from the spike.
    std::vector<float> in(frames, 0.1f);
    in[spike] = 1.0f;
    Limiter l(44100, 1);
    l.setParam(VT_LIMITER_CEILING_DB, -6.0f);
    l.setParam(VT_LIMITER_THRESHOLD_DB, -6.0f);
    std::vector<float> out(frames);
    l.process(in.data(), out.data(), uint32_t(spike + kD + 1)); // ends on the spike's output frame
    // Bringing 1.0 down to the ceiling of 0.501 takes about 6 dB, so the meter must show more than
    // 5 at this frame. Reading it after the rest of the stream would show a later state.
    EXPECT_GT(l.param(VT_LIMITER_GAIN_REDUCTION_DB), 5.0f);
    l.process(in.data() + spike + kD + 1, out.data() + spike + kD + 1,
              uint32_t(frames - spike - kD - 1));
    const double ceiling = std::pow(10.0, -6.0 / 20.0);
    EXPECT_LE(testsupport::peakAbs(out.data(), out.size()), ceiling * 1.0001);
    EXPECT_GT(double(out[spike + kD]), ceiling * 0.8); // the spike is brought near the ceiling
    // The smoothed envelope crosses the threshold some 50 frames after the spike enters, so
    // output frames from about 430 before the spike on already carry a reduced gain.
    for (size_t before : {size_t(400), size_t(300), size_t(100), size_t(1)}) {
        SCOPED_TRACE(before);
        // With before = 400 this is output frame 1080. It carries input frame 600 but is computed
        // 80 frames after the spike came in, hence the gain at least 5 percent down.
        EXPECT_LT(out[spike + kD - before], 0.95f * 0.1f);
    }
    // Before the spike entered the look-ahead the gain was 1.
    EXPECT_EQ(out[spike + kD - 481], 0.1f);
}

TEST(Limiter, NonFiniteInputNeverEntersTheStateAndLeavesAsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> in = testsupport::musicLike(44100, 2000, 2, 5);
    in[2 * 100] = nan;     // channel 0: the frame's peak is NaN
    in[2 * 300 + 1] = nan; // channel 1: passed over by the peak
    in[2 * 500] = inf;
    in[2 * 700 + 1] = -inf;
    Limiter l(44100, 2);
    // Blocks shorter than the delay make a bad sample enter in one call and leave in a later one:
    // frame 100 enters in the first block and leaves at frame 580, in the second.
    const auto out = run(l, in, 333);
    // A NaN taken into a recursive state would stay there, so checking once at the end, 1300
    // frames after the last bad sample, is enough.
    EXPECT_TRUE(l.stateIsFinite());
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_TRUE(std::isfinite(out[i])) << i;
    for (size_t i : {size_t(2 * 100), size_t(2 * 300 + 1), size_t(2 * 500), size_t(2 * 700 + 1)})
        EXPECT_EQ(out[i + 2 * kD], 0.0f) << i;
    LimiterModel m(44100, 2);
    std::vector<float> expected(in.size());
    // The model takes the stream in one call and the limiter in blocks of 333, so equality also
    // shows that the split does not affect the samples.
    m.process(in.data(), expected.data(), 2000);
    EXPECT_TRUE(bitEqual(expected, out));
}

TEST(Limiter, MatchesThePlainModelBitForBit) {
    struct Case {
        const char* name;
        int channels;
        float releaseMs, ceilingDb, thresholdDb;
        uint32_t rate;
        size_t block;
    };
    // A block of 4096 exceeds the 2500-frame stream and gives a single call, while a block of 1
    // gives 2500 calls.
    const Case cases[] = {{"stereo, hard limiting", 2, 25.0f, -1.0f, -12.0f, 44100, 4096},
                          {"mono, slow release", 1, 300.0f, -3.0f, -6.0f, 48000, 100},
                          {"eight channels", 8, 5.0f, 0.0f, -20.0f, 96000, 777},
                          {"gain above 0 dB", 3, 50.0f, 6.0f, -3.0f, 22050, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t frames = 2500;
        auto in = testsupport::musicLike(c.rate, frames, c.channels, 11);
        for (float& v : in)
            v *= 2.5f; // well above full scale
        Limiter l(c.rate, c.channels);
        LimiterModel m(c.rate, c.channels);
        l.setParam(VT_LIMITER_RELEASE_MS, c.releaseMs);
        l.setParam(VT_LIMITER_CEILING_DB, c.ceilingDb);
        l.setParam(VT_LIMITER_THRESHOLD_DB, c.thresholdDb);
        m.set(VT_LIMITER_RELEASE_MS, c.releaseMs);
        m.set(VT_LIMITER_CEILING_DB, c.ceilingDb);
        m.set(VT_LIMITER_THRESHOLD_DB, c.thresholdDb);
        std::vector<float> expected(in.size()), got(in.size());
        const size_t C = size_t(c.channels);
        for (size_t at = 0; at < frames; at += c.block) {
            const size_t n = std::min(c.block, frames - at);
            l.process(in.data() + at * C, got.data() + at * C, uint32_t(n));
            m.process(in.data() + at * C, expected.data() + at * C, n);
            // Compared after each block, since the next call replaces the meters and would hide an
            // earlier difference.
            ASSERT_EQ(l.param(VT_LIMITER_GAIN_REDUCTION_DB), m.slot[VT_LIMITER_GAIN_REDUCTION_DB])
                << "block at " << at;
            ASSERT_EQ(l.param(VT_LIMITER_OUTPUT_PEAK_DB), m.slot[VT_LIMITER_OUTPUT_PEAK_DB])
                << "block at " << at;
        }
        EXPECT_TRUE(bitEqual(expected, got));
        // The states are compared exactly as well, because a small difference there can vanish
        // when the output is rounded to float.
        EXPECT_EQ(l.envelope(), m.E);
        EXPECT_EQ(l.smoothed(), m.S);
        // The same stream processed in place.
        Limiter inPlace(c.rate, c.channels);
        inPlace.setParam(VT_LIMITER_RELEASE_MS, c.releaseMs);
        inPlace.setParam(VT_LIMITER_CEILING_DB, c.ceilingDb);
        inPlace.setParam(VT_LIMITER_THRESHOLD_DB, c.thresholdDb);
        auto buf = in;
        for (size_t at = 0; at < frames; at += c.block) {
            const size_t n = std::min(c.block, frames - at);
            // Input and output are the same memory, so a sample must be read into the limiter
            // before its place is overwritten.
            inPlace.process(buf.data() + at * C, buf.data() + at * C, uint32_t(n));
        }
        EXPECT_TRUE(bitEqual(expected, buf));
    }
}

TEST(Limiter, ResetReturnsToTheFreshStateKeepingTheSettings) {
    const auto in = testsupport::musicLike(44100, 1500, 2, 2);
    auto loud = in;
    for (float& v : loud)
        v *= 4.0f;
    auto l = std::make_unique<Limiter>(44100, 2);
    l->setParam(VT_LIMITER_RELEASE_MS, 80.0f);
    l->setParam(VT_LIMITER_CEILING_DB, -2.0f);
    l->setParam(VT_LIMITER_THRESHOLD_DB, -9.0f);
    // Leaves a loud signal in the delay and a raised envelope for reset() to clear; the output
    // itself is not needed.
    run(*l, loud, 512);
    l->reset();
    EXPECT_EQ(l->param(VT_LIMITER_GAIN_REDUCTION_DB), 0.0f);
    EXPECT_EQ(l->param(VT_LIMITER_OUTPUT_PEAK_DB), -45.0f);
    EXPECT_EQ(l->param(VT_LIMITER_RELEASE_MS), 80.0f);
    EXPECT_EQ(l->param(VT_LIMITER_CEILING_DB), -2.0f);
    EXPECT_EQ(l->param(VT_LIMITER_THRESHOLD_DB), -9.0f);
    EXPECT_EQ(l->envelope(), 0.0);
    EXPECT_EQ(l->smoothed(), 0.0);
    auto fresh = std::make_unique<Limiter>(44100, 2);
    fresh->setParam(VT_LIMITER_RELEASE_MS, 80.0f);
    fresh->setParam(VT_LIMITER_CEILING_DB, -2.0f);
    fresh->setParam(VT_LIMITER_THRESHOLD_DB, -9.0f);
    // 1500 frames are longer than the delay, so old samples left behind by reset() would come out
    // within the compared stretch.
    EXPECT_TRUE(bitEqual(run(*fresh, in, 1500), run(*l, in, 1500)));
}

TEST(Limiter, SetParamStoresItsFiveSlotsOnly) {
    Limiter l(44100, 1);
    // None of these indices names a slot, so the writes must leave all five values at their
    // defaults.
    for (int32_t index :
         {int32_t(VT_LIMITER_PARAMS), -1, 1000, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(index);
        l.setParam(index, 99.0f);
        EXPECT_EQ(l.param(VT_LIMITER_RELEASE_MS), 25.0f);
        EXPECT_EQ(l.param(VT_LIMITER_CEILING_DB), 0.0f);
        EXPECT_EQ(l.param(VT_LIMITER_THRESHOLD_DB), 0.0f);
        EXPECT_EQ(l.param(VT_LIMITER_GAIN_REDUCTION_DB), 0.0f);
        EXPECT_EQ(l.param(VT_LIMITER_OUTPUT_PEAK_DB), -45.0f);
    }
    // The meter slots may be written; the next call overwrites them.
    l.setParam(VT_LIMITER_GAIN_REDUCTION_DB, 12.0f);
    l.setParam(VT_LIMITER_OUTPUT_PEAK_DB, 3.0f);
    EXPECT_EQ(l.param(VT_LIMITER_GAIN_REDUCTION_DB), 12.0f);
    EXPECT_EQ(l.param(VT_LIMITER_OUTPUT_PEAK_DB), 3.0f);
    std::vector<float> in(64, 0.0f), out(64);
    // The written 12 and 3 would still be there if the call skipped a meter.
    l.process(in.data(), out.data(), 64);
    EXPECT_EQ(l.param(VT_LIMITER_GAIN_REDUCTION_DB), 0.0f);
    EXPECT_EQ(l.param(VT_LIMITER_OUTPUT_PEAK_DB), -160.0f);
}

TEST(Limiter, RejectsUnusableConfigurations) {
    EXPECT_THROW(Limiter(44100, 0), std::invalid_argument);
    // The channel count is limited to 1 to 8, and an unusable configuration throws from the
    // constructor, so no object comes into being.
    EXPECT_THROW(Limiter(44100, 9), std::invalid_argument);
    EXPECT_THROW(Limiter(0, 2), std::invalid_argument);
    EXPECT_NO_THROW(Limiter(8000, 8));
}
