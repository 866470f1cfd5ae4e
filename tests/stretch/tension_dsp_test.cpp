// The TensionDsp object: parameters, band offsets, block computation, pitch correction,
// fade-in and reset.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "stretch/tension/tension_dsp.h"
#include "support/read_source.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace velotone {
namespace {

using Source = testsupport::ReadSource;

// Index 0 is 13.75 Hz and twelve entries make an octave, so entry 60 is 13.75 * 2^5 = 440 Hz and
// entry 72 is one octave higher. The tolerance doubles with the frequency, which keeps the
// relative error allowed at both points the same.
TEST(TensionDsp, NoteTableIsEqualTempered) {
    const std::array<float, TensionDsp::kNoteCount> notes = equalTemperedNotes();
    EXPECT_FLOAT_EQ(notes[0], 13.75f);
    EXPECT_NEAR(notes[60], 440.0f, 1e-3f);
    EXPECT_NEAR(notes[72], 880.0f, 2e-3f);
}

TEST(TensionDsp, BandOffsetsFollowTheStretchCurve) {
    struct Case {
        const char* name;
        int32_t mode;
        double pitch, duration;
        std::vector<int32_t> offsets;
    };
    // Hand-computed from the curve: y(2) = 0.71, y(0.5) = 1.1, y(1) = 0.
    const Case cases[] = {
        {"one band, ratio 2", VT_TENSION_MODE_ONE_BAND, 2.0, 1.0, {-363}},
        {"one band, ratio 2 from duration", VT_TENSION_MODE_VOCODER, 1.0, 2.0, {-363}},
        {"four bands, ratio 2", VT_TENSION_MODE_FOUR_BANDS, 1.0, 2.0, {-1453, -1453, -726, -363}},
        {"four bands, ratio 0.5", VT_TENSION_MODE_FOUR_BANDS, 0.5, 1.0, {2252, 2252, 1126, 563}},
        {"four bands, ratio 1", VT_TENSION_MODE_FOUR_BANDS, 2.0, 0.5, {0, 0, 0, 0}},
        {"six bands, ratio 1", VT_TENSION_MODE_SIX_BANDS, 1.0, 1.0, {0, 0, 0, 0, 0, 0}},
        {"eleven bands, ratio 1",
         VT_TENSION_MODE_ELEVEN_BANDS,
         1.0,
         1.0,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new source and object for each case keep one case's pitch and duration out of the
        // next. The source is declared first because the object is handed its address, so it is
        // destroyed last.
        Source s;
        TensionDsp t(1, 44100, c.mode, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
        t.set(VT_TENSION_PITCH, c.pitch);
        t.set(VT_TENSION_DURATION, c.duration);
        // The loop runs to the layout's band count, not the list's length, so a new case must list
        // at least as many offsets as its mode has bands or the index runs past the vector.
        for (int32_t b = 0; b < t.layout().bandCount; ++b)
            EXPECT_EQ(t.bandState(b).offset, c.offsets[size_t(b)]) << b;
    }
    // Between curve points the weight is interpolated: ratio 1.1 lies halfway from 1.05 to 1.15.
    Source s;
    TensionDsp t(1, 44100, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
    t.set(VT_TENSION_DURATION, 1.1);
    // 512 * 0.21 = 107.52 truncates to 107, so -108 to -106 pass; the slack absorbs rounding in
    // the interpolation.
    EXPECT_NEAR(t.bandState(0).offset, -int32_t(512 * 0.21), 1);
}

// An out-of-range value is clamped and still reported as success, so the return code does not tell
// a caller that the stored value differs from the one passed. The reverse also holds: a non-zero
// code does not mean that nothing was stored.
TEST(TensionDsp, SetClampsAndStoresValues) {
    Source s;
    TensionDsp t(1, 48000, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
    EXPECT_EQ(t.set(VT_TENSION_PITCH, 20.0), 0);
    EXPECT_EQ(t.parameters().pitch, 10.0);
    EXPECT_EQ(t.set(VT_TENSION_DURATION, 0.01), 0);
    EXPECT_EQ(t.parameters().duration, 0.1);
    EXPECT_EQ(t.set(VT_TENSION_FORMANT, -3), 0);
    EXPECT_EQ(t.parameters().formant, 0.1);
    EXPECT_EQ(t.set(VT_TENSION_GAIN_DB, -120), 0);
    // The exponent -4.5 is -90 / 20: the request for -120 dB is held at -90 dB before it is turned
    // into a linear gain.
    EXPECT_EQ(t.parameters().outputGain, float(std::pow(10.0, -4.5)));
    EXPECT_EQ(t.set(VT_TENSION_GAIN_DB, 6), 0);
    EXPECT_NEAR(t.parameters().outputGain, 1.995f, 1e-3f);
    EXPECT_EQ(t.set(106, 1.0), VT_TENSION_UNSUPPORTED);
    // Two rules meet here: 600 is clamped to 500 and stored, while the code reports that the
    // reference has no effect because pitch correction is still off.
    EXPECT_EQ(t.set(VT_TENSION_REFERENCE_A4, 600), VT_TENSION_UNSUPPORTED);
    EXPECT_EQ(t.parameters().referenceA4, 500.0) << "stored even when it cannot act";
    EXPECT_EQ(t.set(VT_TENSION_PITCH_CORRECTION, 0.7), 0);
    EXPECT_FALSE(t.parameters().pitchCorrection) << "0.7 truncates to 0";
    // The switch truncates toward zero and then tests for non-zero, so -1.5 becomes -1 and turns
    // correction on, whereas any value strictly between -1 and 1 turns it off.
    EXPECT_EQ(t.set(VT_TENSION_PITCH_CORRECTION, -1.5), 0);
    EXPECT_TRUE(t.parameters().pitchCorrection);
    EXPECT_EQ(t.set(VT_TENSION_CORRECTION_SMOOTHING, 50), 0);
    // 50 is first limited to 20 and then scaled by the sample rate relative to 44.1 kHz, giving
    // about 21.77 at 48 kHz. Clamping after the scaling would give 20.
    EXPECT_FLOAT_EQ(t.parameters().correctionSmoothing, 20.0f * 48000.0f / 44100.0f);
    // The double value times rateScale, rounded once: 0.23 is not a float, so rounding it to
    // float first would give a different last bit.
    EXPECT_EQ(t.set(VT_TENSION_CORRECTION_SMOOTHING, 0.23), 0);
    EXPECT_EQ(t.parameters().correctionSmoothing, float(0.23 * double(t.layout().rateScale)));
    EXPECT_EQ(t.set(VT_TENSION_TARGET_FREQUENCY, 220), 0);
    EXPECT_EQ(t.parameters().targetFrequency, 220.0f);
    EXPECT_EQ(t.set(VT_TENSION_READ_AHEAD, 100.7), 0);
    EXPECT_EQ(t.input().readAhead(), 100);

    // Several bands: the switches are stored although the code says they cannot act.
    TensionDsp m(1, 44100, VT_TENSION_MODE_THREE_BANDS, VT_TENSION_QUALITY_NORMAL, &Source::read,
                 &s);
    // The stored switch is not enough to make correction act with several bands: the reference set
    // just below is still answered as unsupported, though it too is stored.
    EXPECT_EQ(m.set(VT_TENSION_PITCH_CORRECTION, 1), VT_TENSION_BAD_CALL);
    EXPECT_TRUE(m.parameters().pitchCorrection);
    EXPECT_EQ(m.set(VT_TENSION_REFERENCE_A4, 442), VT_TENSION_UNSUPPORTED);
    EXPECT_EQ(m.parameters().referenceA4, 442.0);
    EXPECT_EQ(m.set(VT_TENSION_FORMANT_FOLLOW, 1), VT_TENSION_BAD_CALL);
    EXPECT_TRUE(m.parameters().formantFollow);
}

// The scale depends on the current state and not on the number of calls: leaving the time domain
// doubles 0.6 to 1.2, a repeated 0 leaves 1.2 alone, and returning halves it again. Rescaling on
// every call would give 2.4 at the second step.
TEST(TensionDsp, TimeDomainSwitchRescalesTheOutputOnce) {
    Source s;
    TensionDsp t(2, 44100, VT_TENSION_MODE_SIX_BANDS, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
    EXPECT_EQ(t.set(VT_TENSION_TIME_DOMAIN, 0), 0);
    EXPECT_FLOAT_EQ(t.parameters().outputScale, 1.2f);
    // The switch has to reach the processors of both channels and all bands, so a different
    // channel and band is sampled in each direction.
    EXPECT_FALSE(t.processor(1, 3).timeDomain());
    EXPECT_EQ(t.set(VT_TENSION_TIME_DOMAIN, 0), 0);
    EXPECT_FLOAT_EQ(t.parameters().outputScale, 1.2f);
    EXPECT_EQ(t.set(VT_TENSION_TIME_DOMAIN, 1), 0);
    EXPECT_FLOAT_EQ(t.parameters().outputScale, 0.6f);
    EXPECT_TRUE(t.processor(0, 0).timeDomain());

    TensionDsp v(1, 44100, VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
    // The vocoder mode accepts the call with a success code but stays out of the time domain, so
    // the code cannot be used to find out whether the switch took effect.
    EXPECT_EQ(v.set(VT_TENSION_TIME_DOMAIN, 1), 0);
    EXPECT_FALSE(v.parameters().timeDomain);
    EXPECT_EQ(v.parameters().outputScale, 0.2175f);
}

// The switch to incremental ideals needs two things at once: the fade-in must be over and the new
// value must differ from the stored one. Once made, it survives even a full flush.
TEST(TensionDsp, PitchOrDurationChangedAfterTheFadeInSwitchesToIncrementalIdeals) {
    Source s;
    s.data = testsupport::sine(441, 44100, 44100);
    TensionDsp t(1, 44100, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
    t.set(VT_TENSION_PITCH, 1.2); // during the fade-in: no switch
    EXPECT_FALSE(t.stream().incrementalIdeal);
    // The assertion also bounds the loop: if a block returned 0 before the fade-in ended, the flag
    // might never change and the loop would not finish.
    while (t.stream().fadingIn)
        ASSERT_GT(t.processBlock(), 0);
    t.set(VT_TENSION_PITCH, 1.2); // same value
    EXPECT_FALSE(t.stream().incrementalIdeal);
    t.set(VT_TENSION_DURATION, 1.5);
    EXPECT_TRUE(t.stream().incrementalIdeal);
    t.flush(true);
    EXPECT_TRUE(t.stream().incrementalIdeal) << "never cleared";
}

// Hop times repeats is the same for every band (684 * 1, 342 * 2, 171 * 4), so all read positions
// meet at the end of each block. At ratio 1 no period jump is needed, hence the exact comparison
// between position and ideal.
TEST(TensionDsp, UnitRatioBlocksReadEachBandOneHopAfterAnother) {
    // Mode 203, quality 301: hops 684, 684, 342, 171 with 1, 1, 2, 4 repeats; 684 per block.
    Source s;
    s.data = testsupport::musicLike(44100, 16384, 2);
    s.channels = 2;
    TensionDsp t(2, 44100, VT_TENSION_MODE_FOUR_BANDS, VT_TENSION_QUALITY_NORMAL, &Source::read,
                 &s);
    for (int block = 1; block <= 3; ++block) {
        ASSERT_EQ(t.processBlock(), 684);
        for (int32_t b = 0; b < 4; ++b) {
            EXPECT_EQ(t.bandState(b).readPos, 684 * block) << "band " << b;
            EXPECT_EQ(t.bandState(b).position, t.bandState(b).idealPosition);
        }
    }
}

TEST(TensionDsp, StretchedReadPositionsStayWithinAPeriodOfTheIdeal) {
    struct Case {
        int32_t mode;
        double duration;
    };
    // Each element names its type because a range-for over a braced list deduces the element type
    // from the elements, which bare inner braces would not allow.
    for (const Case& c :
         {Case{VT_TENSION_MODE_ONE_BAND, 2.0}, Case{VT_TENSION_MODE_ONE_BAND, 0.6},
          Case{VT_TENSION_MODE_VOCODER, 1.7}, Case{VT_TENSION_MODE_THREE_BANDS, 1.4}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " duration " << c.duration);
        Source s;
        s.data = testsupport::musicLike(44100, 44100, 1);
        TensionDsp t(1, 44100, c.mode, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
        t.set(VT_TENSION_DURATION, c.duration);
        bool jumped = false;
        for (int block = 0; block < (c.mode == VT_TENSION_MODE_THREE_BANDS ? 6 : 30); ++block) {
            ASSERT_GT(t.processBlock(), 0);
            for (int32_t b = 0; b < t.layout().bandCount; ++b) {
                // Mode 200 moves by the vocoder's period, at most 300 samples at 44.1 kHz.
                const double period =
                    c.mode == VT_TENSION_MODE_VOCODER ? 300.0 : double(t.bandState(b).lastPeriod);
                EXPECT_LT(std::fabs(t.bandState(b).position - t.bandState(b).idealPosition), period)
                    << block;
                // Without this record the bound above would also pass for code that never leaves
                // the ideal position, so at least one band must have deviated at some point in the
                // run.
                jumped |= t.bandState(b).position != t.bandState(b).idealPosition;
            }
        }
        EXPECT_TRUE(jumped);
    }
}

// The tolerance grows with the fade weight: 1/2048 for the first compared sample and 16/2048,
// about 0.008, for the sixteenth. An output that started from the processed signal would have no
// such bound.
TEST(TensionDsp, FirstBlockStartsFromTheDryInput) {
    // w = i / size0 at the first block: the output begins as the input itself, delayed by the
    // output resampler's 4 samples, and moves towards the processed signal.
    Source s;
    s.data = testsupport::musicLike(44100, 16384, 1);
    TensionDsp t(1, 44100, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
    t.set(VT_TENSION_DURATION, 2.0);
    const int32_t n = t.processBlock();
    ASSERT_EQ(n, 341);
    const float* out = t.blockOut(0);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(out[i], 0.0f, 1e-12f); // the off-centre taps are not exactly 0
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(out[4 + i], s.data[size_t(i)], float(i + 1) / 2048.0f) << i;
}

// The ratio settles at wanted frequency over measured frequency. 452 Hz lies nearer to 440 than to
// the next semitone at about 466, so it gets 440 / 452 = 0.973; with the reference at 445 it gets
// 0.985. The tolerance of 0.004 is small enough to tell these two apart. A target of -1 leaves the
// choice to the note table, while 300 overrides it.
TEST(TensionDsp, PitchCorrectionPullsTowardsTheNearestNote) {
    struct Case {
        const char* name;
        float toneHz;
        double reference, target, smoothing;
        double ratio; // expected smoothed ratio after the blocks
    };
    const Case cases[] = {
        {"452 Hz towards A4", 452, 440, -1, 0, 440.0 / 452},
        {"452 Hz, A4 at 445", 452, 445, -1, 0, 445.0 / 452},
        {"fixed target 300 Hz", 452, 440, 300, 0, 300.0 / 452},
        {"in tune stays", 440, 440, -1, 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source s;
        s.data = testsupport::sine(double(c.toneHz), 44100, 44100);
        TensionDsp t(1, 44100, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, &Source::read,
                     &s);
        // Correction goes on before the reference is set, since the reference is refused as having
        // no effect while correction is off.
        ASSERT_EQ(t.set(VT_TENSION_PITCH_CORRECTION, 1), 0);
        t.set(VT_TENSION_REFERENCE_A4, c.reference);
        t.set(VT_TENSION_TARGET_FREQUENCY, c.target);
        t.set(VT_TENSION_CORRECTION_SMOOTHING, c.smoothing);
        for (int block = 0; block < 8; ++block)
            ASSERT_GT(t.processBlock(), 0);
        EXPECT_NEAR(t.stream().smoothedRatio, c.ratio, 0.004);
        // Correction writes its smoothed ratio into the pitch parameter, so a pitch read back
        // while it is active is the corrected one.
        EXPECT_NEAR(t.parameters().pitch, c.ratio, 0.004);
    }
}

TEST(TensionDsp, CorrectionSmoothingSlowsTheApproachAndFormantsCanFollow) {
    Source s;
    s.data = testsupport::sine(452, 44100, 44100);
    TensionDsp t(1, 44100, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
    t.set(VT_TENSION_PITCH_CORRECTION, 1);
    t.set(VT_TENSION_CORRECTION_SMOOTHING, 10);
    t.set(VT_TENSION_FORMANT_FOLLOW, 1);
    ASSERT_GT(t.processBlock(), 0);
    // s = (1 * 10 + ratio) / 11 after one block.
    EXPECT_NEAR(t.stream().smoothedRatio, (10 + 440.0 / 452) / 11, 0.001);
    // With formant follow on, the formant factor is the reciprocal of the smoothed ratio, not of
    // the raw one, so both move at the same pace.
    EXPECT_NEAR(t.parameters().formant, 1.0 / double(t.stream().smoothedRatio), 1e-6);
    for (int block = 0; block < 60; ++block)
        ASSERT_GT(t.processBlock(), 0);
    EXPECT_NEAR(t.stream().smoothedRatio, 440.0 / 452, 0.005);
}

// Both kinds of flush rewind the positions, the output count and the buffered input. The partial
// one leaves the fade-in finished and the block counter at 8, so playback resumes without fading
// from the dry signal again.
TEST(TensionDsp, FlushRestartsPositionsAndOnlyFullFlushRestartsTheFadeIn) {
    Source s;
    s.data = testsupport::sine(441, 44100, 44100);
    TensionDsp t(1, 44100, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
    for (int block = 0; block < 8; ++block)
        ASSERT_GT(t.processBlock(), 0);
    // The fade-in must already be over here, otherwise the check after the partial flush could not
    // tell a kept state from a restarted one.
    ASSERT_FALSE(t.stream().fadingIn);
    t.flush(false);
    EXPECT_EQ(t.bandState(0).readPos, 0);
    EXPECT_EQ(t.stream().totalOut, 0);
    EXPECT_EQ(t.input().end(), 0);
    EXPECT_FALSE(t.stream().fadingIn);
    EXPECT_EQ(t.stream().blockCounter, 8);
    t.flush(true);
    EXPECT_TRUE(t.stream().fadingIn);
    EXPECT_EQ(t.stream().blockCounter, 0);
    EXPECT_TRUE(t.processor(0, 0).firstFrame());
}

// A block that runs out of input yields 0 and not a shortened length, so a caller can treat 0 as
// the end. Asking again gives 0 once more.
TEST(TensionDsp, EndOfInputDiscardsTheBlock) {
    Source s;
    s.data = testsupport::sine(441, 44100, 3000);
    TensionDsp t(1, 44100, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
    int blocks = 0;
    while (t.processBlock() > 0)
        ++blocks;
    // Blocks whose frames start before frame 3000 (at 0, 341, ..., 2728) are complete.
    EXPECT_EQ(blocks, 9);
    EXPECT_EQ(t.processBlock(), 0);
    EXPECT_FALSE(t.busy());
}

} // namespace
} // namespace velotone

namespace velotone {
namespace {

// The event reports the mean from before a block is computed and the postproc callback the mean
// from after it. Both include the band offsets, so the values can be negative at the start.
TEST(TensionDsp, NotificationsGiveTheBandsMeanReadPositionTruncatedTowardZero) {
    // Duration 2 in mode 203: offsets -1453, -1453, -726, -363, summing to -3995 before any
    // block, so the first event reports trunc(-3995 / 4) = -998 (not -999).
    Source s;
    s.data = testsupport::musicLike(44100, 44100, 1);
    TensionDsp t(1, 44100, VT_TENSION_MODE_FOUR_BANDS, VT_TENSION_QUALITY_NORMAL, &Source::read,
                 &s);
    t.set(VT_TENSION_DURATION, 2.0);
    struct Log {
        std::vector<int32_t> events, postprocs;
        // The callbacks are static members because the setters take plain function pointers; the
        // log is recovered from the user pointer registered along with them.
        static void event(int32_t p, void* u) { static_cast<Log*>(u)->events.push_back(p); }
        static void post(int32_t p, void* u) { static_cast<Log*>(u)->postprocs.push_back(p); }
    } log;
    t.setEvent(&Log::event, &log);
    t.setPostproc(&Log::post, &log);
    // This reads the live band state, so it must be called before processing to predict the event
    // and afterwards to predict the postproc value. Its integer division truncates toward zero,
    // like the reported value.
    const auto mean = [&t] {
        int32_t sum = 0;
        for (int32_t b = 0; b < t.layout().bandCount; ++b)
            sum += t.bandState(b).readPos + t.bandState(b).offset;
        return sum / t.layout().bandCount;
    };
    std::vector<float> out(684);
    // Asking for one sample computes a whole block and leaves 683 samples over. Each later request
    // for 684 uses up those and needs one more, so it triggers exactly one new block and one
    // event.
    ASSERT_EQ(t.process(out.data(), 1), 1);
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0], -998);
    ASSERT_EQ(log.postprocs.size(), 1u);
    EXPECT_EQ(log.postprocs[0], mean());
    for (int block = 0; block < 6; ++block) {
        const int32_t before = mean();
        ASSERT_EQ(t.process(out.data(), 684), 684);
        ASSERT_EQ(log.events.size(), size_t(block) + 2);
        EXPECT_EQ(log.events.back(), before);
        EXPECT_EQ(log.postprocs.back(), mean());
    }
}

} // namespace
} // namespace velotone

namespace velotone {
namespace {

// Correction is switched on first so that the reference frequency is accepted with 0 like the
// other parameters in the table.
TEST(TensionDsp, NaNIsRefusedByEveryNumericParameterAndStoresNothing) {
    Source s;
    TensionDsp t(1, 44100, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
    ASSERT_EQ(t.set(VT_TENSION_PITCH_CORRECTION, 1), 0);
    const double nan = std::nan("");
    struct Case {
        int32_t id;
        double value;
        // A lambda without captures converts to this pointer, and each one widens its field to
        // double so that a single comparison serves all the types.
        double (*stored)(TensionDsp&);
    };
    const Case cases[] = {
        {VT_TENSION_PITCH, 1.5, [](TensionDsp& d) { return d.parameters().pitch; }},
        {VT_TENSION_DURATION, 0.5, [](TensionDsp& d) { return d.parameters().duration; }},
        {VT_TENSION_FORMANT, 1.5, [](TensionDsp& d) { return d.parameters().formant; }},
        {VT_TENSION_READ_AHEAD, 100, [](TensionDsp& d) { return double(d.input().readAhead()); }},
        {VT_TENSION_GAIN_DB, 6, [](TensionDsp& d) { return double(d.parameters().outputGain); }},
        {VT_TENSION_REFERENCE_A4, 442, [](TensionDsp& d) { return d.parameters().referenceA4; }},
        {VT_TENSION_CORRECTION_SMOOTHING, 3,
         [](TensionDsp& d) { return double(d.parameters().correctionSmoothing); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A valid value goes in first, so the later check compares against a known stored value
        // and would notice a reset to a default.
        ASSERT_EQ(t.set(c.id, c.value), 0);
        const double before = c.stored(t);
        const int32_t offset = t.bandState(0).offset;
        EXPECT_EQ(t.set(c.id, nan), VT_TENSION_BAD_CALL);
        // NaN is unequal to itself, so this fails if the NaN was stored. The offset is compared as
        // well because it is derived from pitch and duration and could change even if the
        // parameter did not.
        EXPECT_EQ(c.stored(t), before);
        EXPECT_EQ(t.bandState(0).offset, offset);
    }
}

} // namespace
} // namespace velotone
