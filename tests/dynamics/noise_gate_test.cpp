/*
 * Checks the noise gate's gain ramp, meters and slots on constant signals, where the gain can be
 * counted frame by frame, and then its whole output bit for bit against GateModel. The level comes
 * from a sum of squares over a window of 400 samples, so a sound still counts as loud for a while
 * after it stops. Loudness found during a call also holds to the end of that call. The way frames
 * are split into calls is therefore part of each expectation: merging or splitting the feeds can
 * change the result.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dynamics/noise_gate.h"
#include "dynamics_models.h"
#include "support/signals.h"

using namespace velotone;
using dynamicsmodel::GateModel;
using testsupport::bitEqual;

namespace {

// Sends one constant value to every channel in a single process() call, in place, and drops the
// output. It serves to move the gain, the windows and the meters.
void feed(NoiseGate& g, float value, size_t frames) {
    std::vector<float> buf(frames * size_t(g.channels()), value);
    g.process(buf.data(), buf.data(), uint32_t(frames));
}

} // namespace

TEST(NoiseGate, WindowSumFollowsItsFixedLaneOrder) {
    alignas(64) float w[400];
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        // Odd seeds run at 1.0 and even seeds at 1e-3, which is -60 dB, the gate's default
        // threshold.
        const auto n = testsupport::noise(400, seed % 2 ? 1.0 : 1e-3, seed);
        std::copy(n.begin(), n.end(), w);
        // Float addition is not associative, so summing the same 400 squares in another order can
        // change the last bits. The comparison therefore fixes the order as well as the value.
        const float expected = GateModel::sumSquares(w), got = windowSumSquares(w);
        ASSERT_TRUE(bitEqual(&expected, &got, 1)) << "seed " << seed;
    }
}

TEST(NoiseGate, OpensLinearlyAndIsFullyOpenAfterTheAttackTime) {
    NoiseGate g(44100, 1);
    // The default attack of 50 ms is 2205 frames at 44100 Hz, so one frame adds 1/2205, about
    // 0.00045.
    const float step = 1000.0f / (50.0f * 44100.0f);
    float expected = 0.0f;
    for (int n = 1; n <= 2300; ++n) {
        feed(g, 0.5f, 1);
        // The sum is built up in float one step at a time, because n * step would round
        // differently and fail the exact comparison.
        expected = std::min(expected + step, 1.0f);
        ASSERT_EQ(g.gain(), expected) << "frame " << n;
        if (n == 1000) {
            EXPECT_NEAR(g.gain(), 1000.0 * double(step), 1e-5);
        }
    }
    // The loop runs to 2300, past the nominal 2205, so rounding in the steps cannot leave the gain
    // just short of 1.
    EXPECT_EQ(g.gain(), 1.0f); // 50 ms = 2205 frames
    // Negative zero compares equal to zero, so the sign has no effect on this check.
    EXPECT_EQ(g.param(VT_NGATE_GAIN_REDUCTION_DB), -0.0f);
}

TEST(NoiseGate, ClosesLinearlyToTheFloorOfTheRange) {
    struct Case {
        float rangeDb, floor, meter;
    };
    // A range of -50 dB closes fully to 0 and the meter then reads 45, not 50. At -40 dB the floor
    // is about 0.01 and the meter follows it.
    const Case cases[] = {{-50.0f, 0.0f, 45.0f}, {-40.0f, expf(-40.0f * 0.115129255f), 40.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rangeDb);
        NoiseGate g(44100, 2);
        g.setParam(VT_NGATE_RANGE_DB, c.rangeDb);
        feed(g, 0.5f, 3000);
        ASSERT_EQ(g.gain(), 1.0f);
        // The window still holds loud samples for 399 frames of silence.
        feed(g, 0.0f, 399);
        EXPECT_EQ(g.gain(), 1.0f);
        // The 400th silent frame pushes out the last loud sample. It needs its own call, since the
        // loud state of the previous call lasts until that call ends.
        feed(g, 0.0f, 1);
        // The default release of 100 ms is 4410 frames, so exactly one step of 1/4410 has been
        // taken.
        const float step = 1000.0f / (100.0f * 44100.0f);
        EXPECT_EQ(g.gain(), 1.0f - step);
        // Even down to 0, at most 4409 nominal steps remain; the extra frame allows for rounding
        // and the gain stops at the floor.
        feed(g, 0.0f, 4410);
        EXPECT_EQ(g.gain(), c.floor);
        EXPECT_NEAR(g.param(VT_NGATE_GAIN_REDUCTION_DB), c.meter, 1e-4);
        EXPECT_EQ(g.param(VT_NGATE_OUTPUT_PEAK_DB), -45.0f); // a silent block
    }
    EXPECT_NEAR(expf(-40.0f * 0.115129255f), 0.01, 1e-8);
}

TEST(NoiseGate, InvertedGateDucksLoudInput) {
    NoiseGate g(48000, 1);
    g.setParam(VT_NGATE_INVERT, 1.0f);
    g.setParam(VT_NGATE_RANGE_DB, -20.0f);
    // At 48000 Hz the default release is 4800 frames and the default attack 2400, so both feeds of
    // 10000 frames reach their end value.
    feed(g, 0.0f, 10000); // quiet: opens towards 1 at the release rate
    EXPECT_EQ(g.gain(), 1.0f);
    feed(g, 0.5f, 10000); // loud: down to the floor at the attack rate
    EXPECT_EQ(g.gain(), expf(-20.0f * 0.115129255f));
    g.setParam(VT_NGATE_INVERT, 0.49f); // below 0.5: normal gate again, still loud
    feed(g, 0.5f, 1);
    // The window is still full of loud samples, so one frame of attack already lifts the gain off
    // the floor.
    EXPECT_GT(g.gain(), expf(-20.0f * 0.115129255f));
}

TEST(NoiseGate, LoudnessPersistsToTheEndOfTheCall) {
    NoiseGate g(44100, 1);
    std::vector<float> in(10000, 0.0f), out(in.size());
    // The sound lasts 500 frames, but opening takes 2205. The gain can reach 1 only if the silence
    // after it still counts as loud.
    std::fill(in.begin(), in.begin() + 500, 0.5f);
    g.process(in.data(), out.data(), 10000);
    EXPECT_EQ(g.gain(), 1.0f); // never released inside the call
    std::vector<float> silence(1000, 0.0f);
    // The window now holds nothing but zeros from the tail of the first call, so a new measurement
    // finds silence and the release begins.
    g.process(silence.data(), silence.data(), 1000); // measured afresh from the windows
    EXPECT_LT(g.gain(), 1.0f);
}

TEST(NoiseGate, MetersAndSlots) {
    NoiseGate g(44100, 1);
    EXPECT_EQ(g.param(VT_NGATE_OUTPUT_PEAK_DB), -45.0f);
    EXPECT_EQ(g.param(VT_NGATE_GAIN_REDUCTION_DB), 0.0f);
    feed(g, 0.0f, 10);
    EXPECT_EQ(g.param(VT_NGATE_GAIN_REDUCTION_DB), 45.0f); // fully closed
    EXPECT_EQ(g.param(VT_NGATE_OUTPUT_PEAK_DB), -45.0f);
    for (int32_t index : {int32_t(VT_NGATE_PARAMS), -1, std::numeric_limits<int32_t>::max()})
        g.setParam(index, 7.0f);
    // These are the construction defaults except for the last one: the gain reduction of 45 comes
    // from the silent feed above, as it starts at 0.
    const std::pair<int32_t, float> defaults[VT_NGATE_PARAMS] = {
        {VT_NGATE_ATTACK_MS, 50.0f},       {VT_NGATE_RELEASE_MS, 100.0f},
        {VT_NGATE_THRESHOLD_DB, -60.0f},   {VT_NGATE_OUTPUT_GAIN_DB, 0.0f},
        {VT_NGATE_RANGE_DB, -50.0f},       {VT_NGATE_INVERT, 0.0f},
        {VT_NGATE_OUTPUT_PEAK_DB, -45.0f}, {VT_NGATE_GAIN_REDUCTION_DB, 45.0f}};
    for (const auto& [slot, value] : defaults)
        EXPECT_EQ(g.param(slot), value) << slot;
    g.setParam(VT_NGATE_OUTPUT_PEAK_DB, 3.0f); // the next call overwrites the meters
    g.setParam(VT_NGATE_GAIN_REDUCTION_DB, 2.0f);
    EXPECT_EQ(g.param(VT_NGATE_OUTPUT_PEAK_DB), 3.0f);
    EXPECT_EQ(g.param(VT_NGATE_GAIN_REDUCTION_DB), 2.0f);
    // An empty call may pass null pointers. It still rewrites the peak meter, while the gain meter
    // has no frame to take a value from.
    g.process(nullptr, nullptr, 0);
    EXPECT_EQ(g.param(VT_NGATE_OUTPUT_PEAK_DB), -45.0f);
    EXPECT_EQ(g.param(VT_NGATE_GAIN_REDUCTION_DB), 2.0f); // no frame, no gain meter
}

TEST(NoiseGate, ResetClosesTheGateAndKeepsSettingsAndMeters) {
    NoiseGate g(44100, 2);
    g.setParam(VT_NGATE_ATTACK_MS, 5.0f);
    feed(g, 0.5f, 1000);
    // Read before reset(), which must leave this meter as it was.
    const float peak = g.param(VT_NGATE_OUTPUT_PEAK_DB);
    g.reset();
    EXPECT_EQ(g.gain(), 0.0f);
    EXPECT_EQ(g.param(VT_NGATE_ATTACK_MS), 5.0f);
    EXPECT_EQ(g.param(VT_NGATE_OUTPUT_PEAK_DB), peak);
    // The windows are empty again: silence does not count as loud.
    g.setParam(VT_NGATE_INVERT, 1.0f);
    // In the inverted gate loud input holds the gain at its floor, here 0. One silent frame can
    // raise it only if reset() removed the old samples from the windows.
    feed(g, 0.0f, 1);
    EXPECT_GT(g.gain(), 0.0f);
}

TEST(NoiseGate, MatchesThePlainModelBitForBit) {
    // The two meter slots are left out, since process() writes them.
    const int32_t kSettings[6] = {VT_NGATE_ATTACK_MS,    VT_NGATE_RELEASE_MS,
                                  VT_NGATE_THRESHOLD_DB, VT_NGATE_OUTPUT_GAIN_DB,
                                  VT_NGATE_RANGE_DB,     VT_NGATE_INVERT};
    struct Case {
        const char* name;
        int channels;
        uint32_t rate;
        float params[6]; // the settings, in the order of kSettings
        size_t block;
    };
    // With one frame per call the loudness is measured anew at each frame; in blocks of 1024 a
    // loud state can last much longer.
    const Case cases[] = {
        {"stereo defaults", 2, 44100, {50, 100, -60, 0, -50, 0}, 1024},
        {"mono, range and output gain", 1, 48000, {5, 20, -30, 3, -20, 0}, 97},
        {"eight channels inverted", 8, 22050, {10, 15, -25, -2, -35, 1}, 300},
        {"three channels, one frame per call", 3, 16000, {1, 2, -20, 0, -50, 0}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t frames = 3000;
        // Frames 800 to 1899 are scaled by 0.002 below, about 54 dB down, with the louder signal
        // before and after them.
        auto in = testsupport::musicLike(c.rate, frames, c.channels, 4);
        // Quiet stretches so the gate opens and closes.
        for (size_t i = 800 * size_t(c.channels); i < 1900 * size_t(c.channels); ++i)
            in[i] *= 0.002f;
        NoiseGate g(c.rate, c.channels);
        GateModel m(c.rate, c.channels);
        for (int i = 0; i < 6; ++i) {
            g.setParam(kSettings[i], c.params[i]);
            m.set(kSettings[i], c.params[i]);
        }
        std::vector<float> expected(in.size()), got = in; // the gate runs in place
        const size_t C = size_t(c.channels);
        for (size_t at = 0; at < frames; at += c.block) {
            const size_t n = std::min(c.block, frames - at);
            g.process(got.data() + at * C, got.data() + at * C, uint32_t(n));
            // The model must get the same blocks as the gate, because the loud state depends on
            // where a call ends.
            m.process(in.data() + at * C, expected.data() + at * C, n);
            ASSERT_EQ(g.param(VT_NGATE_OUTPUT_PEAK_DB), m.slot[VT_NGATE_OUTPUT_PEAK_DB])
                << "block at " << at;
            ASSERT_EQ(g.param(VT_NGATE_GAIN_REDUCTION_DB), m.slot[VT_NGATE_GAIN_REDUCTION_DB])
                << "block at " << at;
        }
        EXPECT_TRUE(bitEqual(expected, got));
        EXPECT_EQ(g.gain(), m.gain);
    }
}

TEST(NoiseGate, RejectsUnusableConfigurations) {
    EXPECT_THROW(NoiseGate(44100, 0), std::invalid_argument);
    EXPECT_THROW(NoiseGate(44100, 9), std::invalid_argument);
    EXPECT_THROW(NoiseGate(0, 1), std::invalid_argument);
    // A rate of 1 is accepted; among the rates tried only 0 is refused.
    EXPECT_NO_THROW(NoiseGate(1, 8));
}
