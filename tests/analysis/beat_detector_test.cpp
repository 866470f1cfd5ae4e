// The beat tracker through its whole chain: pulse trains at known tempi, buffering, silence.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/beat/bpm2_detector.h"
#include "support/signals.h"

using velotone::BeatAnalyser;
using velotone::Bpm2Detector;

namespace {

// Short decaying noise bursts (10 ms) every 60/bpm seconds on the first of `channels`.
std::vector<float> pulseTrain(double bpm, int32_t rate, double seconds, int channels = 1) {
    const size_t frames = size_t(seconds * rate);
    std::vector<float> x(frames * size_t(channels), 0.0f);
    // The burst lasts rate / 100 samples, 441 at 44100 Hz. The decay applied below takes it down
    // to about exp(-4), or 0.02, by its end, so each beat has one sharp onset.
    const std::vector<float> burst = testsupport::noise(size_t(rate / 100), 0.8, 11);
    // The period stays fractional so that rounding never builds up: 128 BPM at 44100 Hz is
    // 20671.875 samples, and only the start of each burst is truncated to a whole sample.
    const double period = 60.0 * rate / bpm;
    for (double t = 0; t < double(frames); t += period)
        for (size_t k = 0; k < burst.size() && size_t(t) + k < frames; ++k)
            x[(size_t(t) + k) * size_t(channels)] =
                burst[k] * float(std::exp(-double(k) * 400.0 / rate));
    return x;
}

// Writes everything in one call, then reads the tempo. The write takes a frame count, so the
// interleaved length is divided by the channel count, which must not be zero.
float tempoOf(const std::vector<float>& x, int channels, int32_t rate, int32_t minBpm,
              int32_t maxBpm) {
    Bpm2Detector d(channels, rate);
    d.write(x.data(), int32_t(x.size() / size_t(channels)));
    return d.value(minBpm, maxBpm);
}

} // namespace

TEST(BeatDetector, FindsTheTempoOfPulseTrains) {
    struct Case {
        int32_t rate;
        double bpm;
        int32_t minBpm, maxBpm;
        double expected, tolerance;
    };
    const Case cases[] = {
        {44100, 90, 60, 180, 90, 0.0}, // beats on whole hops: snapped exactly
        {44100, 128, 60, 180, 128, 0.2},  {48000, 140, 60, 180, 140, 0.0},
        {22050, 100, 60, 180, 100, 0.2},  {8000, 120, 60, 180, 120, 0.2},
        {44100, 60, 40, 70, 60, 0.2},     // tracked at 120, folded down by the range
        {44100, 120, 40, 70, 60, 0.1},    // folded down
        {48000, 174, 100, 200, 174, 0.3}, // tracked at 87, doubled into the range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.bpm << " BPM");
        const float bpm = tempoOf(pulseTrain(c.bpm, c.rate, 12.0), 1, c.rate, c.minBpm, c.maxBpm);
        // A tolerance of 0.0 demands exact equality, so those rows also check that the result is
        // snapped to a whole tempo.
        EXPECT_NEAR(bpm, c.expected, c.tolerance);
    }
}

TEST(BeatDetector, SilenceAndShortInputGiveNoTempo) {
    // Twelve seconds is more than enough blocks for tracking, so the 0 here comes from the missing
    // onsets and not from the length.
    EXPECT_EQ(tempoOf(std::vector<float>(44100 * 12, 0.0f), 1, 44100, 60, 180), 0.0f);
    // Seven seconds are 308700 samples, which make 601 full blocks of 1024 at a hop of 512 plus
    // one flushed block. That is 602, short of the 643 that tracking needs.
    EXPECT_EQ(tempoOf(pulseTrain(120, 44100, 7.0), 1, 44100, 60, 180), 0.0f);
    Bpm2Detector empty(1, 44100);
    EXPECT_EQ(empty.value(60, 180), 0.0f);
    EXPECT_TRUE(empty.analyser().onsetValues().empty()); // nothing held, nothing flushed
}

TEST(BeatDetector, NeedsSixHundredFortyThreeBlocks) {
    // Two onset values are dropped; period tracking needs 641 of the rest.
    const std::vector<float> x = testsupport::noise(1024, 0.5, 5);
    for (const auto& [blocks, beats] : {std::pair{642, false}, {643, true}}) {
        SCOPED_TRACE(blocks);
        BeatAnalyser a(44100);
        ASSERT_TRUE(a.configure(1, 512, 1024));
        for (int b = 0; b + 1 < blocks; ++b)
            a.pushBlock(x.data()); // the same block again: later values are 0
        // Different noise makes the last block differ from its predecessor, giving one nonzero
        // onset value. Without it all values kept for tracking would be 0, and the result would
        // not depend on the block count alone.
        const std::vector<float> y = testsupport::noise(1024, 0.5, 6);
        a.pushBlock(y.data()); // energy after the two dropped values
        EXPECT_EQ(!a.collectBeats().empty(), beats);
    }
}

TEST(BeatDetector, ConfigurationRules) {
    BeatAnalyser a(44100);
    EXPECT_TRUE(a.configure(6, 512, 1024));
    // Halving the block to get the hop is not enough: 511 and 1022 keep that ratio and are still
    // refused.
    EXPECT_FALSE(a.configure(1, 511, 1022)); // not the sizes of the rate
    EXPECT_FALSE(a.configure(1, 512, 1023));
    EXPECT_FALSE(a.configure(0, 512, 1024));
    EXPECT_FALSE(a.configure(7, 512, 1024));
    // The first configure succeeded, so this shows that a refused one also withdraws the earlier
    // configuration.
    EXPECT_FALSE(a.configured());
    const std::vector<float> x(1024, 0.5f);
    a.pushBlock(x.data()); // ignored
    EXPECT_TRUE(a.onsetValues().empty());

    // Only the first of the six interleaved channels carries pulses, so the right tempo comes out
    // only if the detector steps over the other five.
    const std::vector<float> music = pulseTrain(120, 44100, 12.0, 6);
    EXPECT_NEAR(tempoOf(music, 6, 44100, 60, 180), 120.0f, 0.1f) << "six channels of stride";
    for (int32_t channels : {0, 7, 8, -1}) {
        SCOPED_TRACE(channels);
        Bpm2Detector d(channels, 44100);
        // The buffer holds six channels. With 7 or 8 this frame count would run past its end, so
        // the call relies on the detector ignoring the pointer.
        d.write(music.data(), 44100 * 12); // never read by an unconfigured detector
        EXPECT_EQ(d.value(60, 180), 0.0f);
    }
    Bpm2Detector noRate(1, 0);
    noRate.write(music.data(), 1000);
    EXPECT_EQ(noRate.value(60, 180), 0.0f);
}

TEST(BeatDetector, FlushAnalysesOneZeroPaddedBlock) {
    const std::vector<float> x = testsupport::noise(1024 + 512 * 3 + 100, 0.5, 9);
    struct Case {
        size_t frames, blocks;
    };
    // A full block is available from 1024 frames and then after every further 512, and the flush
    // adds one more. For 2660 frames that is 1 + 3 full blocks plus the flushed one, 5 in all.
    for (const Case c : {Case{1, 1}, {1023, 1}, {1024, 2}, {1536, 3}, {x.size(), 5}}) {
        SCOPED_TRACE(c.frames);
        Bpm2Detector d(1, 44100);
        d.write(x.data(), int32_t(c.frames));
        d.value(60, 180);
        EXPECT_EQ(d.analyser().onsetValues().size(), c.blocks);
    }
    // The padded block is the held samples followed by zeros.
    Bpm2Detector d(1, 44100);
    // The first block uses samples 0 to 1023. The hop of 512 leaves samples 512 to 1199 held, 688
    // of them, so the flush has to add 336 zeros.
    d.write(x.data(), 1200);
    d.value(60, 180);
    velotone::OnsetFunction f(1024);
    std::vector<float> padded(x.begin() + 512, x.begin() + 1536);
    std::fill(padded.begin() + (1200 - 512), padded.end(), 0.0f);
    // The onset value depends on the frame before, so the first block must go through this
    // reference function before the padded one can be compared.
    f.processFrame(x.data());
    EXPECT_EQ(d.analyser().onsetValues().at(1), f.processFrame(padded.data()));
}

TEST(BeatDetector, BlockSplitsAndOtherChannelsChangeNothing) {
    std::vector<float> x = pulseTrain(128, 48000, 10.0, 2);
    Bpm2Detector whole(2, 48000);
    whole.write(x.data(), int32_t(x.size() / 2));
    const float expected = whole.value(60, 180);
    EXPECT_GT(expected, 0.0f);

    const std::vector<float> other = testsupport::noise(x.size() / 2, 0.5, 2);
    // Noise replaces the silent second channel, while the pulses in the first stay as they were;
    // the result must not move.
    for (size_t i = 0; i < other.size(); ++i)
        x[2 * i + 1] = other[i];
    Bpm2Detector split(2, 48000);
    // The sizes mix tiny, large and neighbouring counts with 0 and -3, which must be accepted and
    // consume nothing.
    const int32_t sizes[] = {1, 7, 0, 556, 557, 1113, 1114, 1115, 4096, -3, 30001};
    size_t pos = 0;
    for (size_t k = 0; pos < x.size() / 2; ++k) {
        const int32_t n =
            std::min<int32_t>(sizes[k % std::size(sizes)], int32_t(x.size() / 2 - pos));
        split.write(x.data() + 2 * pos, n);
        // A negative count leaves the position where it was, matching a write that takes no
        // frames; the positive sizes in the cycle still bring the loop to its end.
        pos += size_t(std::max(n, 0));
    }
    // Reading the value comes first because it flushes the last partial block; only then do the
    // onset lists of both detectors cover the same input.
    EXPECT_EQ(split.value(60, 180), expected);
    EXPECT_EQ(split.analyser().onsetValues(), whole.analyser().onsetValues());
    EXPECT_EQ(split.beats().size(), whole.beats().size());
}

TEST(BeatDetector, TheFirstValueEndsTheAnalysis) {
    const std::vector<float> x = pulseTrain(90, 44100, 12.0);
    Bpm2Detector d(1, 44100);
    d.write(x.data(), int32_t(x.size()));
    const float first = d.value(60, 180);
    EXPECT_EQ(first, 90.0f);
    const size_t onsets = d.analyser().onsetValues().size();
    d.write(x.data(), int32_t(x.size()));
    // The new range of 100 to 200 excludes 90, yet the answer stays 90: the first call fixes the
    // result, and later writes and ranges have no effect on it.
    EXPECT_EQ(d.value(100, 200), first);
    EXPECT_EQ(d.analyser().onsetValues().size(), onsets);
}

// The onset function runs on either RealFft engine; they agree to rounding level, and so does
// the tempo read from the onsets.
TEST(BeatDetector, PlainAndSse3EnginesAgree) {
    // Eight seconds are 352800 samples, or 688 full blocks plus the flushed one, just above the
    // 643 needed for a tempo.
    const std::vector<float> x = pulseTrain(128, 44100, 8.0);
    Bpm2Detector plain(1, 44100, velotone::CpuFeatures{true, false}),
        sse3(1, 44100, velotone::CpuFeatures{true, true});
    plain.write(x.data(), int32_t(x.size()));
    sse3.write(x.data(), int32_t(x.size()));
    const float a = plain.value(60, 180), b = sse3.value(60, 180);
    const std::vector<double>& p = plain.analyser().onsetValues();
    const std::vector<double>& s = sse3.analyser().onsetValues();
    // The loop below indexes both lists by the length of the first, so a mismatch has to stop the
    // test here.
    ASSERT_EQ(p.size(), s.size());
    ASSERT_GT(p.size(), 100u);
    // The tolerance grows with the value and keeps a floor of 1e-4, so onsets near zero are not
    // held to an impossible relative error.
    for (size_t i = 0; i < p.size(); ++i)
        ASSERT_NEAR(p[i], s[i], 1e-4 * (1.0 + p[i])) << i;
    EXPECT_NEAR(a, 128.0f, 0.5f);
    EXPECT_NEAR(a, b, 1e-3f);
}
