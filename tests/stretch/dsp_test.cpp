/*
 * Configures Dsp objects through init or the single setters, then checks the settings that reached
 * the SoundTouch processor or the audio that comes out. The audio tests send synthetic signals
 * through runThrough, which alternates putSamples and getSamples and flushes at the end, and then
 * judge the result by its length and, for tones, by counting zero crossings. A Dsp ignores samples
 * until init has given it a rate and a channel count, and a refused value leaves the previous one
 * in force.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "stretch/dsp.h"
#include "support/signals.h"

using velotone::Dsp;

namespace {

// Pushes the whole input, flushes and collects every output frame.
std::vector<float> runThrough(Dsp& d, const std::vector<float>& in, int channels) {
    // Dsp counts in frames while the vectors hold interleaved samples, so each frame count is
    // multiplied by channels before it is used as an offset or size.
    std::vector<float> out, block(4096 * size_t(channels));
    auto drain = [&] {
        // One call returns at most 4096 frames, so the loop repeats until nothing is ready;
        // stretched output can exceed one block.
        for (int32_t n; (n = d.getSamples(block.data(), 4096)) > 0;)
            out.insert(out.end(), block.begin(), block.begin() + n * channels);
    };
    const int32_t frames = int32_t(in.size()) / channels;
    for (int32_t pos = 0; pos < frames; pos += 1000) {
        // The last chunk may be shorter: 4410 frames go in as four chunks of 1000 and one of 410.
        d.putSamples(in.data() + size_t(pos) * size_t(channels), std::min(1000, frames - pos));
        drain();
    }
    // Frames still held inside the processor come out only after a flush, so a second drain has to
    // follow it; otherwise the length checks would miss the tail.
    d.flush();
    drain();
    return out;
}

// Frequency of a mono signal from its zero crossings, away from the ends.
double crossingHz(const std::vector<float>& x, double rate) {
    // Only the middle half is measured, which keeps start-up and flush effects at the ends out of
    // the count.
    const size_t from = x.size() / 4, to = 3 * x.size() / 4;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
        if ((x[i - 1] < 0) != (x[i] < 0))
            ++crossings;
    // A sine crosses zero twice per period. For 44100 samples at 44.1 kHz the window is 22050
    // samples or 0.5 s; 440 crossings give 440 / 2 / 0.5 = 440 Hz.
    return crossings / 2.0 / (double(to - from) / rate);
}

} // namespace

// Tempo and rate are percentage changes, 1 + p / 100, while pitch is in semitones, 2^(p / 12).
TEST(Dsp, FactorsFollowTheHostsUnits) {
    EXPECT_EQ(Dsp::tempoFactor(0.0f), 1.0);
    EXPECT_EQ(Dsp::rateFactor(0.0f), 1.0);
    EXPECT_EQ(Dsp::pitchFactor(0.0f), 1.0);
    EXPECT_EQ(Dsp::tempoFactor(-50.0f), 0.5);
    EXPECT_EQ(Dsp::rateFactor(25.0f), 1.25);
    EXPECT_NEAR(Dsp::pitchFactor(12.0f), 2.0, 1e-12);
    EXPECT_NEAR(Dsp::pitchFactor(-7.0f), std::pow(2.0, -7.0 / 12.0), 1e-12);
}

TEST(Dsp, InitAppliesEverySettingWithNeutralFactors) {
    Dsp d;
    d.init(44100, 2, 0, 0, 0, false, true);
    EXPECT_EQ(d.settings().sampleRate, 44100);
    EXPECT_EQ(d.processorChannels(), 2u);
    EXPECT_EQ(d.processorTempo(), 1.0);
    EXPECT_EQ(d.processorRate(), 1.0);
    EXPECT_FALSE(d.processorQuickSeek());
    EXPECT_TRUE(d.processorAntiAlias());
    // The arguments after the channels are tempo, pitch and rate, giving factors 1.1, 2.0 and 1.2.
    // Effective tempo is then 1.1 / 2.0 = 0.55 and effective rate 2.0 * 1.2 = 2.4.
    d.init(48000, 1, 10, 12, 20, true, false);
    EXPECT_EQ(d.settings().sampleRate, 48000);
    EXPECT_EQ(d.processorChannels(), 1u);
    // SoundTouch folds pitch into its effective tempo and rate.
    EXPECT_NEAR(d.processorTempo(), 1.1 / 2.0, 1e-12);
    EXPECT_NEAR(d.processorRate(), 2.0 * 1.2, 1e-12);
    EXPECT_TRUE(d.processorQuickSeek());
    EXPECT_FALSE(d.processorAntiAlias());
}

// The settings show how far init got: sample rate first, then channels, then tempo, with quick
// seek after them. A rate of 0 is the exception, as it keeps the old rate and lets the later steps
// run.
TEST(Dsp, ARefusedStepEndsInitThere) {
    struct Case {
        const char* name;
        int32_t rate, channels;
        float tempo;
        int32_t expectRate;
        uint32_t expectChannels;
        double expectTempo;
        bool expectQuickSeek;
    };
    // Starting from 22050 Hz, 1 channel, tempo 1, quick seek off.
    const Case cases[] = {
        {"all accepted", 44100, 2, 100, 44100, 2, 2.0, true},
        {"rate 0 keeps the rate", 0, 2, 100, 22050, 2, 2.0, true},
        {"excessive rate changes nothing", 200000, 2, 100, 22050, 1, 1.0, false},
        {"17 channels: only the rate", 44100, 17, 100, 44100, 1, 1.0, false},
        {"0 channels: only the rate", 44100, 0, 100, 44100, 1, 1.0, false},
        {"tempo -100 stops before pitch", 44100, 2, -100, 44100, 2, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dsp d;
        d.init(22050, 1, 0, 0, 0, false, true);
        d.init(c.rate, c.channels, c.tempo, 0, 0, true, true);
        EXPECT_EQ(d.settings().sampleRate, c.expectRate);
        EXPECT_EQ(d.processorChannels(), c.expectChannels);
        EXPECT_EQ(d.processorTempo(), c.expectTempo);
        EXPECT_EQ(d.processorQuickSeek(), c.expectQuickSeek);
    }
}

TEST(Dsp, FactorsThatWouldHangOrCrashSoundTouchAreRefused) {
    Dsp d;
    d.init(44100, 1, 10, 0, 0, false, true);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // As factors, -100 gives 0 and -150 gives -0.5, neither of which is a usable speed.
    for (float tempo : {-100.0f, -150.0f, nan, std::numeric_limits<float>::infinity()})
        d.setTempo(tempo);
    for (float rate : {-100.0f, nan})
        d.setRate(rate);
    // 20000 semitones are about 1667 octaves, and 2^1667 overflows a double to infinity; -20000
    // underflows to 0.
    for (float pitch : {nan, 20000.0f, -20000.0f})
        d.setPitch(pitch);
    EXPECT_NEAR(d.processorTempo(), 1.1, 1e-12);
    EXPECT_EQ(d.processorRate(), 1.0);
    const std::vector<float> x = testsupport::sine(440, 44100, 4410, 0.5);
    // At tempo 1.1, 4410 frames shrink to about 4009, so 3000 leaves a margin for processing
    // effects.
    EXPECT_GT(runThrough(d, x, 1).size(), 3000u); // still processing normally
}

TEST(Dsp, TempoPitchAndRateChangeTheSignalAsNamed) {
    const double rate = 44100;
    const std::vector<float> x = testsupport::sine(440, rate, 44100, 0.5);
    struct Case {
        const char* name;
        float tempo, pitch, speed;
        // Expected output relative to the input. Tempo changes only the length, pitch only the
        // frequency, and rate both: +100 doubles the speed, so half the length at twice the
        // frequency.
        double lengthRatio, hzRatio;
    };
    const Case cases[] = {{"tempo -50", -50, 0, 0, 2.0, 1.0},
                          {"pitch +12", 0, 12, 0, 1.0, 2.0},
                          {"rate +100", 0, 0, 100, 0.5, 2.0},
                          {"neutral", 0, 0, 0, 1.0, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dsp d;
        d.init(int32_t(rate), 1, c.tempo, c.pitch, c.speed, false, true);
        const std::vector<float> y = runThrough(d, x, 1);
        EXPECT_NEAR(double(y.size()) / double(x.size()), c.lengthRatio, 0.05 * c.lengthRatio);
        EXPECT_NEAR(crossingHz(y, rate) / 440.0, c.hzRatio, 0.02 * c.hzRatio);
    }
}

TEST(Dsp, RefusedInputAndEmptyOutput) {
    Dsp d;
    const std::vector<float> x = testsupport::sine(440, 44100, 1000, 0.5, 2);
    // Room for 32 stereo frames, the largest request made below.
    float out[64];
    d.putSamples(x.data(), 500); // no rate or channels yet: ignored
    EXPECT_EQ(d.getSamples(out, 32), 0);
    d.init(44100, 2, 0, 0, 0, false, true);
    EXPECT_EQ(d.getSamples(out, 32), 0);
    d.putSamples(x.data(), -5);
    d.putSamples(x.data(), 0);
    EXPECT_EQ(d.getSamples(out, -1), 0);
    // clear discards what was buffered.
    d.putSamples(x.data(), 500);
    // The flush after clear would push out any input still buffered, so an empty result shows that
    // it was really dropped.
    d.clear();
    d.flush();
    EXPECT_EQ(d.getSamples(out, 32), 0);
}

TEST(Dsp, SixteenChannelsRunWithoutTheAntiAliasFilter) {
    // SoundTouch accepts 16 channels, but its anti-alias filter stops the process on an
    // assertion for 16: the filter stays off for them, however init ends.
    const struct {
        const char* name;
        float tempo, pitch;
        double lengthRatio;
    } cases[] = {
        {"neutral", 0, 0, 1.0}, {"pitch +3", 0, 3, 1.0}, {"tempo -100 refused", -100, 0, 1.0}};
    const std::vector<float> x = testsupport::musicLike(44100, 8820, 16, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dsp d;
        d.init(44100, 2, 0, 0, 0, false, true); // the filter on before
        // The refused tempo ends this init early, so the filter has to go off no later than the
        // change to 16 channels. The neutral tempo from the first init stays, hence the length
        // ratio of 1.0 in that case.
        d.init(44100, 16, c.tempo, c.pitch, 0, false, true);
        EXPECT_EQ(d.processorChannels(), 16u);
        EXPECT_FALSE(d.processorAntiAlias());
        const std::vector<float> y = runThrough(d, x, 16);
        EXPECT_NEAR(double(y.size()) / double(x.size()), c.lengthRatio, 0.05);
        // Back to fewer channels, the host's choice holds again.
        d.init(44100, 15, 0, 0, 0, false, true);
        EXPECT_TRUE(d.processorAntiAlias());
    }
}
