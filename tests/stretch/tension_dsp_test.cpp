// The TensionDsp object: creation tables, parameters, band offsets, block computation, pitch
// correction, fade-in and reset.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "stretch/tension/tension_dsp.h"
#include "support/read_source.h"
#include "support/signals.h"

namespace velotone {
namespace {

using Source = testsupport::ReadSource;

TEST(TensionDsp, CreationScalesTheBandLayoutToTheRate) {
    struct Case {
        float rate;
        int32_t mode, quality;
        std::vector<int32_t> sizes;
        float outputScale;
        bool timeDomain;
    };
    const Case cases[] = {
        {44100, 203, 301, {4096, 4096, 2048, 1024}, 0.6f, true},
        {48000, 203, 301, {4096, 4096, 2048, 1024}, 0.6f, true}, // 4096 x 1.088 rounds to 4096
        {96000, 203, 301, {8192, 8192, 4096, 2048}, 0.6f, true},
        {22050, 203, 301, {2048, 2048, 1024, 512}, 0.6f, true},
        {44100, 999, 301, {4096, 4096, 2048, 1024}, 0.6f, true}, // unknown mode: 203
        {44100, 200, 301, {4096}, 0.2175f, false},
        {44100, 200, 303, {4096}, 0.29f, false},
        {44100, 201, 301, {2048}, 0.58f, true},
        {44100, 202, 301, {4096, 2048, 1024}, 0.6f, true},
        {44100, 204, 301, {4096, 4096, 2048, 2048, 1024, 512}, 0.6f, true},
        {44100,
         205,
         300,
         {4096, 4096, 4096, 2048, 2048, 2048, 2048, 1024, 1024, 512, 512},
         0.6f,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, mode " << c.mode);
        Source s;
        TensionDsp t(2, c.rate, c.mode, c.quality, &Source::read, &s);
        ASSERT_TRUE(t.initialised());
        ASSERT_EQ(t.bandCount(), int32_t(c.sizes.size()));
        for (int32_t b = 0; b < t.bandCount(); ++b)
            EXPECT_EQ(t.fftSize(b), c.sizes[size_t(b)]) << b;
        EXPECT_EQ(t.outputScale(), c.outputScale);
        EXPECT_EQ(t.timeDomain(), c.timeDomain);
        EXPECT_EQ(t.historyLength(), 10 * c.sizes[0] + 128);
        EXPECT_FLOAT_EQ(t.edgeHz(t.bandCount()), c.rate / 2);
    }
}

TEST(TensionDsp, QualitySetsTheSearchSwitchesAndTheOverlap) {
    struct Case {
        int32_t quality;
        bool hint, decimate, uniform;
        float overlap;
    };
    const Case cases[] = {{300, true, true, false, 4},
                          {301, false, true, false, 6},
                          {302, true, false, true, 6},
                          {303, false, false, true, 6},
                          {0, false, true, false, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        Source s;
        TensionDsp t(1, 44100, 203, c.quality, &Source::read, &s);
        EXPECT_EQ(t.useHint(), c.hint);
        EXPECT_EQ(t.decimateSearch(), c.decimate);
        EXPECT_EQ(t.uniformHop(), c.uniform);
        EXPECT_EQ(t.overlap(), c.overlap);
    }
}

TEST(TensionDsp, NoteTableIsEqualTempered) {
    Source s;
    TensionDsp t(1, 44100, 201, 301, &Source::read, &s);
    EXPECT_FLOAT_EQ(t.noteFrequency(0), 13.75f);
    EXPECT_NEAR(t.noteFrequency(60), 440.0f, 1e-3f);
    EXPECT_NEAR(t.noteFrequency(72), 880.0f, 2e-3f);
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
        {"one band, ratio 2", 201, 2.0, 1.0, {-363}},
        {"one band, ratio 2 from duration", 200, 1.0, 2.0, {-363}},
        {"four bands, ratio 2", 203, 1.0, 2.0, {-1453, -1453, -726, -363}},
        {"four bands, ratio 0.5", 203, 0.5, 1.0, {2252, 2252, 1126, 563}},
        {"four bands, ratio 1", 203, 2.0, 0.5, {0, 0, 0, 0}},
        {"six bands, ratio 1", 204, 1.0, 1.0, {0, 0, 0, 0, 0, 0}},
        {"eleven bands, ratio 1", 205, 1.0, 1.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source s;
        TensionDsp t(1, 44100, c.mode, 301, &Source::read, &s);
        t.set(TensionDsp::kPitch, c.pitch);
        t.set(TensionDsp::kDuration, c.duration);
        for (int32_t b = 0; b < t.bandCount(); ++b)
            EXPECT_EQ(t.bandOffset(b), c.offsets[size_t(b)]) << b;
    }
    // Between curve points the weight is interpolated: ratio 1.1 lies halfway from 1.05 to 1.15.
    Source s;
    TensionDsp t(1, 44100, 201, 301, &Source::read, &s);
    t.set(TensionDsp::kDuration, 1.1);
    EXPECT_NEAR(t.bandOffset(0), -int32_t(512 * 0.21), 1);
}

TEST(TensionDsp, SetClampsAndStoresValues) {
    Source s;
    TensionDsp t(1, 48000, 201, 301, &Source::read, &s);
    EXPECT_EQ(t.set(TensionDsp::kPitch, 20.0), 0);
    EXPECT_EQ(t.pitch(), 10.0);
    EXPECT_EQ(t.set(TensionDsp::kDuration, 0.01), 0);
    EXPECT_EQ(t.duration(), 0.1);
    EXPECT_EQ(t.set(TensionDsp::kFormant, -3), 0);
    EXPECT_EQ(t.formant(), 0.1);
    EXPECT_EQ(t.set(TensionDsp::kGainDb, -120), 0);
    EXPECT_EQ(t.outputGain(), float(std::pow(10.0, -4.5)));
    EXPECT_EQ(t.set(TensionDsp::kGainDb, 6), 0);
    EXPECT_NEAR(t.outputGain(), 1.995f, 1e-3f);
    EXPECT_EQ(t.set(106, 1.0), TensionDsp::kUnsupported);
    EXPECT_EQ(t.set(TensionDsp::kReferenceA4, 600), TensionDsp::kUnsupported);
    EXPECT_EQ(t.referenceA4(), 500.0) << "stored even when it cannot act";
    EXPECT_EQ(t.set(TensionDsp::kPitchCorrection, 0.7), 0);
    EXPECT_FALSE(t.pitchCorrection()) << "0.7 truncates to 0";
    EXPECT_EQ(t.set(TensionDsp::kPitchCorrection, -1.5), 0);
    EXPECT_TRUE(t.pitchCorrection());
    EXPECT_EQ(t.set(TensionDsp::kCorrectionSmoothing, 50), 0);
    EXPECT_FLOAT_EQ(t.correctionSmoothing(), 20.0f * 48000.0f / 44100.0f);
    // The double value times rateScale, rounded once: 0.23 is not a float, so rounding it to
    // float first would give a different last bit.
    EXPECT_EQ(t.set(TensionDsp::kCorrectionSmoothing, 0.23), 0);
    EXPECT_EQ(t.correctionSmoothing(), float(0.23 * double(t.rateScale())));
    EXPECT_EQ(t.set(TensionDsp::kTargetFrequency, 220), 0);
    EXPECT_EQ(t.targetFrequency(), 220.0f);
    EXPECT_EQ(t.set(TensionDsp::kReadAhead, 100.7), 0);
    EXPECT_EQ(t.input()->readAhead(), 100);

    // Several bands: the switches are stored although the code says they cannot act.
    TensionDsp m(1, 44100, 202, 301, &Source::read, &s);
    EXPECT_EQ(m.set(TensionDsp::kPitchCorrection, 1), TensionDsp::kBadCall);
    EXPECT_TRUE(m.pitchCorrection());
    EXPECT_EQ(m.set(TensionDsp::kReferenceA4, 442), TensionDsp::kUnsupported);
    EXPECT_EQ(m.referenceA4(), 442.0);
    EXPECT_EQ(m.set(TensionDsp::kFormantFollow, 1), TensionDsp::kBadCall);
    EXPECT_TRUE(m.formantFollow());
}

TEST(TensionDsp, TimeDomainSwitchRescalesTheOutputOnce) {
    Source s;
    TensionDsp t(2, 44100, 204, 301, &Source::read, &s);
    EXPECT_EQ(t.set(TensionDsp::kTimeDomain, 0), 0);
    EXPECT_FLOAT_EQ(t.outputScale(), 1.2f);
    EXPECT_FALSE(t.band(1, 3)->timeDomain());
    EXPECT_EQ(t.set(TensionDsp::kTimeDomain, 0), 0);
    EXPECT_FLOAT_EQ(t.outputScale(), 1.2f);
    EXPECT_EQ(t.set(TensionDsp::kTimeDomain, 1), 0);
    EXPECT_FLOAT_EQ(t.outputScale(), 0.6f);
    EXPECT_TRUE(t.band(0, 0)->timeDomain());

    TensionDsp v(1, 44100, 200, 301, &Source::read, &s);
    EXPECT_EQ(v.set(TensionDsp::kTimeDomain, 1), 0);
    EXPECT_FALSE(v.timeDomain());
    EXPECT_EQ(v.outputScale(), 0.2175f);
}

TEST(TensionDsp, PitchOrDurationChangedAfterTheFadeInSwitchesToIncrementalIdeals) {
    Source s;
    s.data = testsupport::sine(441, 44100, 44100);
    TensionDsp t(1, 44100, 201, 301, &Source::read, &s);
    t.set(TensionDsp::kPitch, 1.2); // during the fade-in: no switch
    EXPECT_FALSE(t.incrementalIdeal());
    while (t.fadingIn())
        ASSERT_GT(t.processBlock(), 0);
    t.set(TensionDsp::kPitch, 1.2); // same value
    EXPECT_FALSE(t.incrementalIdeal());
    t.set(TensionDsp::kDuration, 1.5);
    EXPECT_TRUE(t.incrementalIdeal());
    t.flush(true);
    EXPECT_TRUE(t.incrementalIdeal()) << "never cleared";
}

TEST(TensionDsp, UnitRatioBlocksReadEachBandOneHopAfterAnother) {
    // Mode 203, quality 301: hops 684, 684, 342, 171 with 1, 1, 2, 4 repeats; 684 per block.
    Source s;
    s.data = testsupport::musicLike(44100, 16384, 2);
    s.channels = 2;
    TensionDsp t(2, 44100, 203, 301, &Source::read, &s);
    for (int block = 1; block <= 3; ++block) {
        ASSERT_EQ(t.processBlock(), 684);
        for (int32_t b = 0; b < 4; ++b) {
            EXPECT_EQ(t.readPos(b), 684 * block) << "band " << b;
            EXPECT_EQ(t.position(b), t.idealPosition(b));
        }
    }
}

TEST(TensionDsp, StretchedReadPositionsStayWithinAPeriodOfTheIdeal) {
    struct Case {
        int32_t mode;
        double duration;
    };
    for (const Case& c : {Case{201, 2.0}, Case{201, 0.6}, Case{200, 1.7}, Case{202, 1.4}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " duration " << c.duration);
        Source s;
        s.data = testsupport::musicLike(44100, 44100, 1);
        TensionDsp t(1, 44100, c.mode, 301, &Source::read, &s);
        t.set(TensionDsp::kDuration, c.duration);
        bool jumped = false;
        for (int block = 0; block < (c.mode == 202 ? 6 : 30); ++block) {
            ASSERT_GT(t.processBlock(), 0);
            for (int32_t b = 0; b < t.bandCount(); ++b) {
                // Mode 200 moves by the vocoder's period, at most 300 samples at 44.1 kHz.
                const double period = c.mode == 200 ? 300.0 : double(t.lastPeriod(b));
                EXPECT_LT(std::fabs(t.position(b) - t.idealPosition(b)), period) << block;
                jumped |= t.position(b) != t.idealPosition(b);
            }
        }
        EXPECT_TRUE(jumped);
    }
}

TEST(TensionDsp, FirstBlockStartsFromTheDryInput) {
    // w = i / size0 at the first block: the output begins as the input itself, delayed by the
    // output resampler's 4 samples, and moves towards the processed signal.
    Source s;
    s.data = testsupport::musicLike(44100, 16384, 1);
    TensionDsp t(1, 44100, 201, 301, &Source::read, &s);
    t.set(TensionDsp::kDuration, 2.0);
    const int32_t n = t.processBlock();
    ASSERT_EQ(n, 341);
    const float* out = t.blockOut(0);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(out[i], 0.0f, 1e-12f); // the off-centre taps are not exactly 0
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(out[4 + i], s.data[size_t(i)], float(i + 1) / 2048.0f) << i;
}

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
        TensionDsp t(1, 44100, 201, 301, &Source::read, &s);
        ASSERT_EQ(t.set(TensionDsp::kPitchCorrection, 1), 0);
        t.set(TensionDsp::kReferenceA4, c.reference);
        t.set(TensionDsp::kTargetFrequency, c.target);
        t.set(TensionDsp::kCorrectionSmoothing, c.smoothing);
        for (int block = 0; block < 8; ++block)
            ASSERT_GT(t.processBlock(), 0);
        EXPECT_NEAR(t.smoothedRatio(), c.ratio, 0.004);
        EXPECT_NEAR(t.pitch(), c.ratio, 0.004);
    }
}

TEST(TensionDsp, CorrectionSmoothingSlowsTheApproachAndFormantsCanFollow) {
    Source s;
    s.data = testsupport::sine(452, 44100, 44100);
    TensionDsp t(1, 44100, 201, 301, &Source::read, &s);
    t.set(TensionDsp::kPitchCorrection, 1);
    t.set(TensionDsp::kCorrectionSmoothing, 10);
    t.set(TensionDsp::kFormantFollow, 1);
    ASSERT_GT(t.processBlock(), 0);
    // s = (1 * 10 + ratio) / 11 after one block.
    EXPECT_NEAR(t.smoothedRatio(), (10 + 440.0 / 452) / 11, 0.001);
    EXPECT_NEAR(t.formant(), 1.0 / double(t.smoothedRatio()), 1e-6);
    for (int block = 0; block < 60; ++block)
        ASSERT_GT(t.processBlock(), 0);
    EXPECT_NEAR(t.smoothedRatio(), 440.0 / 452, 0.005);
}

TEST(TensionDsp, FlushRestartsPositionsAndOnlyFullFlushRestartsTheFadeIn) {
    Source s;
    s.data = testsupport::sine(441, 44100, 44100);
    TensionDsp t(1, 44100, 201, 301, &Source::read, &s);
    for (int block = 0; block < 8; ++block)
        ASSERT_GT(t.processBlock(), 0);
    ASSERT_FALSE(t.fadingIn());
    t.flush(false);
    EXPECT_EQ(t.readPos(0), 0);
    EXPECT_EQ(t.totalOut(), 0);
    EXPECT_EQ(t.input()->end(), 0);
    EXPECT_FALSE(t.fadingIn());
    EXPECT_EQ(t.blockCounter(), 8);
    t.flush(true);
    EXPECT_TRUE(t.fadingIn());
    EXPECT_EQ(t.blockCounter(), 0);
    EXPECT_TRUE(t.band(0, 0)->firstFrame());
}

TEST(TensionDsp, EndOfInputDiscardsTheBlock) {
    Source s;
    s.data = testsupport::sine(441, 44100, 3000);
    TensionDsp t(1, 44100, 201, 301, &Source::read, &s);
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

TEST(TensionDsp, NotificationsGiveTheBandsMeanReadPositionTruncatedTowardZero) {
    // Duration 2 in mode 203: offsets -1453, -1453, -726, -363, summing to -3995 before any
    // block, so the first event reports trunc(-3995 / 4) = -998 (not -999).
    Source s;
    s.data = testsupport::musicLike(44100, 44100, 1);
    TensionDsp t(1, 44100, 203, 301, &Source::read, &s);
    t.set(TensionDsp::kDuration, 2.0);
    struct Log {
        std::vector<int32_t> events, postprocs;
        static void event(int32_t p, void* u) { static_cast<Log*>(u)->events.push_back(p); }
        static void post(int32_t p, void* u) { static_cast<Log*>(u)->postprocs.push_back(p); }
    } log;
    t.setEvent(&Log::event, &log);
    t.setPostproc(&Log::post, &log);
    const auto mean = [&t] {
        int32_t sum = 0;
        for (int32_t b = 0; b < t.bandCount(); ++b)
            sum += t.readPos(b) + t.bandOffset(b);
        return sum / t.bandCount();
    };
    std::vector<float> out(684);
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

TEST(TensionDsp, NaNIsRefusedByEveryNumericParameterAndStoresNothing) {
    Source s;
    TensionDsp t(1, 44100, 201, 301, &Source::read, &s);
    ASSERT_EQ(t.set(TensionDsp::kPitchCorrection, 1), 0);
    const double nan = std::nan("");
    struct Case {
        int32_t id;
        double value;
        double (*stored)(TensionDsp&);
    };
    const Case cases[] = {
        {TensionDsp::kPitch, 1.5, [](TensionDsp& d) { return d.pitch(); }},
        {TensionDsp::kDuration, 0.5, [](TensionDsp& d) { return d.duration(); }},
        {TensionDsp::kFormant, 1.5, [](TensionDsp& d) { return d.formant(); }},
        {TensionDsp::kReadAhead, 100, [](TensionDsp& d) { return double(d.input()->readAhead()); }},
        {TensionDsp::kGainDb, 6, [](TensionDsp& d) { return double(d.outputGain()); }},
        {TensionDsp::kReferenceA4, 442, [](TensionDsp& d) { return d.referenceA4(); }},
        {TensionDsp::kCorrectionSmoothing, 3,
         [](TensionDsp& d) { return double(d.correctionSmoothing()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(t.set(c.id, c.value), 0);
        const double before = c.stored(t);
        const int32_t offset = t.bandOffset(0);
        EXPECT_EQ(t.set(c.id, nan), TensionDsp::kBadCall);
        EXPECT_EQ(c.stored(t), before);
        EXPECT_EQ(t.bandOffset(0), offset);
    }
}

} // namespace
} // namespace velotone
