/*
 * Checks the look-ahead compressor against closed-form levels, against its own output when a
 * stream is cut differently, and against the plain model. A typical test sets parameters by slot
 * index, passes interleaved frames through one or more calls, then compares samples, meters and
 * the envelope in dB. The envelope and the delayed audio carry over from call to call, so the
 * pieces of a stream must be passed in order to the same object. With look-ahead on, process also
 * overwrites its input with the delayed audio, which is why several tests keep copies.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "dynamics/la_compressor.h"
#include "dynamics_models.h"
#include "support/signals.h"

using namespace velotone;
using dynamicsmodel::CompressorModel;
using testsupport::bitEqual;

namespace {

// Builds interleaved frames with the same value in all channels, starting at +1 and changing sign
// every period / 2 frames: with 100, frames 0 to 49 are +1 and 50 to 99 are -1. Every frame thus
// peaks at exactly 0 dB. period must be at least 2, or the inner division is by zero.
std::vector<float> square(size_t frames, int channels, size_t period = 100) {
    std::vector<float> v(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v[i * size_t(channels) + size_t(c)] = (i / (period / 2)) % 2 ? -1.0f : 1.0f;
    return v;
}

} // namespace

// A 0 dB input lies 10 dB over the default threshold of -10 dB. The default ratio leaves 2 dB of
// that, so the output settles at -8 dB, and with a 0 dB input the gain is -8 dB too.
TEST(LaCompressor, FullScaleSquareSettlesToMinus8Db) {
    LaCompressor c(44100, 2, 512);
    auto in = square(44100, 2);
    std::vector<float> out(in.size());
    // The share of the remaining distance covered per frame: 30 ms at 44100 Hz is 1323 frames, the
    // length of the first call.
    const float a = 1.0f - expf(-1.0f / (0.03f * 44100.0f));
    // One attack time constant in: 1 - 1/e of the way to -8 dB.
    c.process(in.data(), out.data(), 1323);
    // After n frames (1 - a)^n of the distance is left. For n = 1323 that is 1/e, which puts the
    // envelope near -5.06 dB.
    EXPECT_NEAR(c.envDb(), -8.0 * (1.0 - std::pow(1.0 - double(a), 1323.0)), 1e-3);
    EXPECT_NEAR(c.envDb(), -8.0 * (1.0 - std::exp(-1.0)), 0.01);
    c.process(in.data() + 2 * 1323, out.data() + 2 * 1323, 44100 - 1323);
    // Float steps below half an ulp of -8 stop the approach some 3e-4 dB short.
    EXPECT_NEAR(c.envDb(), -8.0f, 1e-3);
    EXPECT_EQ(c.inputPeakDb(), 0.0f);
    // The envelope falls throughout and look-ahead is off, so the last frame has the lowest gain.
    EXPECT_EQ(c.minGainDb(), c.envDb());
    // The last input sample is -1, so the magnitude of the last output sample is the gain itself.
    EXPECT_NEAR(20.0 * std::log10(std::fabs(double(out.back()))), -8.0, 1e-3);
}

TEST(LaCompressor, StaticCurve) {
    struct Case {
        const char* name;
        int index;
        float value, in;
        double out;
    };
    // Index -1 matches no slot and leaves the defaults. A 10 dB knee spans -15 to -5 dB; at the
    // threshold it takes off 0.8 * 5^2 / 20 = 1 dB, hence -11. Ratio 20 holds the level at the
    // threshold, where plain division would give -9.5.
    const Case cases[] = {
        {"defaults at the threshold", -1, 0, -10.0f, -10.0},
        {"defaults, 10 dB over", -1, 0, 0.0f, -8.0},
        {"defaults below the threshold", -1, 0, -40.0f, -40.0},
        {"silence", -1, 0, -std::numeric_limits<float>::infinity(),
         -std::numeric_limits<double>::infinity()},
        {"knee 10 at the threshold", VT_LACOMPRESSOR_KNEE_DB, 10.0f, -10.0f, -11.0},
        {"knee 10 below the knee", VT_LACOMPRESSOR_KNEE_DB, 10.0f, -15.0f, -15.0},
        {"knee 10 above the knee", VT_LACOMPRESSOR_KNEE_DB, 10.0f, 0.0f, -8.0},
        {"ratio 20 limits", VT_LACOMPRESSOR_RATIO, 20.0f, 0.0f, -10.0},
        {"ratio 1 does nothing", VT_LACOMPRESSOR_RATIO, 1.0f, 0.0f, 0.0},
        {"makeup 3", VT_LACOMPRESSOR_MAKEUP_DB, 3.0f, -20.0f, -17.0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LaCompressor c(44100, 1, 64);
        c.setParam(k.index, k.value);
        // Infinity minus infinity is NaN, so silence needs an exact comparison instead of a
        // tolerance.
        if (std::isinf(k.out))
            EXPECT_EQ(c.staticLevel(k.in), k.out);
        else
            EXPECT_NEAR(c.staticLevel(k.in), k.out, 1e-5);
    }
}

TEST(LaCompressor, BelowThresholdOutputIsInputTimesMakeup) {
    LaCompressor c(48000, 2, 256);
    c.setParam(VT_LACOMPRESSOR_MAKEUP_DB, 4.5f);
    const auto in = testsupport::sine(500, 48000, 2000, 0.2, 2); // -14 dB peaks
    auto work = in;
    std::vector<float> out(in.size());
    // The first call is exactly maxBlock long and the second, 1744 frames, is longer. Offsets
    // count samples: 256 stereo frames are 512.
    c.process(work.data(), out.data(), 256);
    c.process(work.data() + 512, out.data() + 512, 2000 - 256);
    EXPECT_EQ(c.envDb(), 0.0f);
    // 0.05 is 1 / 20, so 4.5 dB becomes 10^0.225, about 1.68. The loop compares exactly, so
    // rounding the gain differently in the compressor, even in its last bit, can break this test.
    const float g = powf(10.0f, 4.5f * 0.05f);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], in[i] * g) << i;
}

TEST(LaCompressor, LookAheadDelaysTheAudio) {
    struct Case {
        int rate, D, L;
    };
    // The audio delay is 5 ms rounded down to whole frames. The gain delay is one frame less when
    // 5 ms is a whole number of frames (8000 Hz: 40 and 39) and the same otherwise (44100 Hz:
    // 220.5 frames, so 220 and 220).
    const Case cases[] = {{8000, 40, 39},    {11025, 55, 55},   {16000, 80, 79},
                          {22050, 110, 110}, {32000, 160, 159}, {44100, 220, 220},
                          {48000, 240, 239}, {96000, 480, 479}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rate);
        LaCompressor c(k.rate, 2, 300);
        EXPECT_EQ(c.audioDelay(), k.D);
        EXPECT_EQ(c.gainDelay(), k.L);
        EXPECT_EQ(c.delay(), 0);
        c.setParam(VT_LACOMPRESSOR_LOOKAHEAD, 1.0f);
        EXPECT_EQ(c.delay(), k.D);
        const auto in = testsupport::sine(300, k.rate, 1000, 0.1, 2); // below the threshold
        auto work = in;
        std::vector<float> out(in.size());
        // Calls of 300, 300, 300 and 100 frames; at 48000 and 96000 Hz the longest, 240 and 480
        // frames of delay, need audio kept across calls.
        for (int at = 0; at < 1000; at += 300) {
            const int n = std::min(300, 1000 - at);
            c.process(work.data() + 2 * at, out.data() + 2 * at, n);
        }
        std::vector<float> expected(in.size(), 0.0f);
        // Input frame 0 comes out at frame k.D, after zeros, and the last k.D input frames have
        // not come out yet. The peaks are at -20 dB, so the gain stays at 1 and the match can be
        // exact.
        std::copy(in.begin(), in.end() - 2 * k.D, expected.begin() + 2 * k.D);
        EXPECT_TRUE(bitEqual(expected, out));
        EXPECT_TRUE(bitEqual(expected, work)); // the input buffer holds the delayed audio
    }
}

TEST(LaCompressor, LookAheadRampsTheGainDownBeforeATransient) {
    const int rate = 44100, L = 220, onset = 2000;
    LaCompressor c(rate, 1, 4096);
    c.setParam(VT_LACOMPRESSOR_LOOKAHEAD, 1.0f);
    c.setParam(VT_LACOMPRESSOR_ATTACK_MS,
               0.01f); // near-instant attack: the dip is -8 dB within a few frames
    std::vector<float> in(4000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = ((i / 50) % 2 ? -1.0f : 1.0f) * (i < onset ? 0.01f : 1.0f); // -40 dB, then 0 dB
    std::vector<float> out(in.size());
    c.process(in.data(), out.data(), 4000);
    // in now holds the delayed audio; the transient reaches the output at onset + 220.
    auto gainDb = [&](int t) {
        // Output over delayed input leaves just the gain. Both samples have the same sign, so the
        // ratio is positive, but t must be at least L: before that the delayed audio is zero.
        return 20.0 * std::log10(double(out[size_t(t)]) / double(in[size_t(t)]));
    };
    // The loud part arrives at frame 2220. Five frames later the full -8 dB is reached, and at
    // frame 1995, before the ramp, the gain is still 0 dB.
    const int arrive = onset + L;
    EXPECT_NEAR(gainDb(arrive + 5), -8.0, 0.01);
    EXPECT_NEAR(gainDb(arrive - L - 5), 0.0, 1e-6);
    // The output gain falls linearly over the L frames before: -8 * (1 - k / L) dB.
    for (int k : {55, 110, 165}) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(gainDb(arrive - k), -8.0 * (1.0 - double(k) / L), 0.15);
    }
}

// One call of 1357 frames must equal five calls of 256 and one of 77, in samples, meters and the
// state left behind.
TEST(LaCompressor, LongCallsEqualTheirMaxBlockPieces) {
    for (bool lookAhead : {false, true}) {
        SCOPED_TRACE(lookAhead);
        const int maxBlock = 256, frames = 5 * 256 + 77;
        auto in = testsupport::musicLike(48000, size_t(frames), 2, 9);
        for (float& v : in)
            v *= 3.0f;
        LaCompressor whole(48000, 2, maxBlock), pieces(48000, 2, maxBlock);
        for (LaCompressor* c : {&whole, &pieces}) {
            c->setParam(VT_LACOMPRESSOR_LOOKAHEAD, lookAhead ? 1.0f : 0.0f);
            c->setParam(VT_LACOMPRESSOR_ATTACK_MS, 2.0f);
            c->setParam(VT_LACOMPRESSOR_THRESHOLD_DB, -20.0f);
        }
        auto a = in, b = in;
        std::vector<float> outA(in.size()), outB(in.size());
        whole.process(a.data(), outA.data(), frames);
        for (int at = 0; at < frames; at += maxBlock)
            pieces.process(b.data() + 2 * at, outB.data() + 2 * at,
                           std::min(maxBlock, frames - at));
        EXPECT_TRUE(bitEqual(outB, outA));
        EXPECT_TRUE(bitEqual(b, a));
        EXPECT_EQ(whole.inputPeakDb(), pieces.inputPeakDb());
        EXPECT_EQ(whole.minGainDb(), pieces.minGainDb());
        // The next call continues from the same state.
        auto tail = testsupport::musicLike(48000, 100, 2, 10);
        auto tailB = tail;
        // Input and output are the same buffer here, so this call also covers in-place use.
        whole.process(tail.data(), tail.data(), 100);
        pieces.process(tailB.data(), tailB.data(), 100);
        EXPECT_TRUE(bitEqual(tailB, tail));
    }
}

TEST(LaCompressor, MatchesThePlainModelBitForBit) {
    struct Case {
        const char* name;
        int rate, channels, maxBlock;
        std::vector<std::pair<int, float>> params;
        std::vector<int> blocks;
    };
    // No block exceeds its case's maxBlock, so splitting plays no part here. At 44100 Hz the
    // 220-frame ramp spans more than four 50-frame blocks, so it has to continue across calls.
    const Case cases[] = {
        {"defaults stereo", 44100, 2, 512, {}, {512, 100, 1, 512, 77}},
        {"knee, makeup, fast attack",
         48000,
         2,
         300,
         {{VT_LACOMPRESSOR_KNEE_DB, 12.0f},
          {VT_LACOMPRESSOR_MAKEUP_DB, 2.0f},
          {VT_LACOMPRESSOR_ATTACK_MS, 1.0f},
          {VT_LACOMPRESSOR_THRESHOLD_DB, -25.0f}},
         {300, 299, 3}},
        {"look-ahead at 48 kHz",
         48000,
         3,
         128,
         {{VT_LACOMPRESSOR_LOOKAHEAD, 1.0f},
          {VT_LACOMPRESSOR_ATTACK_MS, 0.5f},
          {VT_LACOMPRESSOR_RELEASE_MS, 40.0f},
          {VT_LACOMPRESSOR_THRESHOLD_DB, -20.0f}},
         {128, 1, 64, 128, 17, 128}},
        {"look-ahead, blocks shorter than L",
         44100,
         1,
         50,
         {{VT_LACOMPRESSOR_LOOKAHEAD, 1.0f},
          {VT_LACOMPRESSOR_RATIO, 20.0f},
          {VT_LACOMPRESSOR_THRESHOLD_DB, -18.0f},
          {VT_LACOMPRESSOR_KNEE_DB, 6.0f}},
         {50, 50, 7, 50, 50, 50, 33}},
        {"ratio below 1 raises gains",
         22050,
         2,
         200,
         {{VT_LACOMPRESSOR_RATIO, 0.5f},
          {VT_LACOMPRESSOR_THRESHOLD_DB, -30.0f},
          {VT_LACOMPRESSOR_LOOKAHEAD, 1.0f}},
         {200, 200, 150}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LaCompressor c(k.rate, k.channels, k.maxBlock);
        CompressorModel m(k.rate, k.channels, k.maxBlock);
        for (auto [i, v] : k.params) {
            c.setParam(i, v);
            m.set(i, v);
        }
        // The buffers must hold exactly three rounds of the blocks; in the first case 512 + 100 +
        // 1 + 512 + 77 = 1202 frames, 3606 in all.
        int total = 0;
        for (int b : k.blocks)
            total += b;
        total *= 3;
        auto in = testsupport::musicLike(k.rate, size_t(total), k.channels, 21);
        // i counts samples, so the level changes every 3000 samples: 1500 frames in stereo, 1000
        // with three channels. The 32 dB between the two factors makes the gain move both ways.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] *= (i / 3000) % 2 ? 0.05f : 2.0f;
        auto a = in, b = in;
        std::vector<float> outA(in.size()), outB(in.size());
        size_t at = 0;
        for (int rep = 0; rep < 3; ++rep)
            for (int n : k.blocks) {
                const size_t o = at * size_t(k.channels);
                c.process(a.data() + o, outA.data() + o, n);
                m.process(b.data() + o, outB.data() + o, n);
                ASSERT_EQ(c.inputPeakDb(), m.inputPeak) << "block at " << at;
                ASSERT_EQ(c.minGainDb(), m.minGain) << "block at " << at;
                at += size_t(n);
            }
        EXPECT_TRUE(bitEqual(outB, outA));
        EXPECT_TRUE(bitEqual(b, a));
        EXPECT_EQ(c.envDb(), m.envDb);
    }
}

TEST(LaCompressor, NonFiniteInputMutesItsFrameOnly) {
    const auto clean = square(3000, 2);
    auto in = clean;
    // The index is channels * frame + channel: NaN goes to the left sample of frame 1000, infinity
    // to the right sample of frame 1500.
    in[2 * 1000] = std::numeric_limits<float>::quiet_NaN();
    in[2 * 1500 + 1] = std::numeric_limits<float>::infinity();
    LaCompressor c(44100, 2, 1024), reference(44100, 2, 1024);
    std::vector<float> out(in.size()), expected(in.size());
    c.process(in.data(), out.data(), 3000);
    auto cleanCopy = clean;
    reference.process(cleanCopy.data(), expected.data(), 3000);
    EXPECT_TRUE(std::isfinite(c.envDb()));
    EXPECT_EQ(out[2 * 1000], 0.0f);
    EXPECT_EQ(out[2 * 1500], 0.0f); // the infinite level takes the whole frame's gain to 0
    EXPECT_EQ(out[2 * 1500 + 1], 0.0f);
    EXPECT_TRUE(bitEqual(expected.data(), out.data(), 2 * 1000));
    // Later frames follow the envelope of the clean stream, one frame of movement behind.
    for (size_t i = 2 * 1001; i < out.size(); ++i) {
        if (i / 2 == 1500)
            continue;
        // At frame 1000 the envelope is some 3.8 dB from its target and moves 1/1323 of that per
        // frame. Missing one step costs about 0.003 dB, or 0.0002 on a sample near 0.61, well
        // within the tolerance.
        ASSERT_NEAR(out[i], expected[i], 1e-3) << i;
    }
}

TEST(LaCompressor, ResetClearsOnlyTheEnvelopeAndTheAudioRing) {
    LaCompressor c(44100, 1, 512);
    c.setParam(VT_LACOMPRESSOR_LOOKAHEAD, 1.0f);
    c.setParam(VT_LACOMPRESSOR_THRESHOLD_DB, -30.0f);
    auto in = square(512, 1);
    std::vector<float> out(512);
    c.process(in.data(), out.data(), 512);
    const float peak = c.inputPeakDb(), minGain = c.minGainDb();
    // Without a clearly lowered envelope, the zero after the reset would prove nothing. Here the
    // target is -24 dB and 512 frames reach about -7.7 dB.
    ASSERT_LT(c.envDb(), -1.0f);
    c.reset();
    EXPECT_EQ(c.envDb(), 0.0f);
    EXPECT_EQ(c.inputPeakDb(), peak);
    EXPECT_EQ(c.minGainDb(), minGain);
    EXPECT_EQ(c.delay(), 220);
    // Silence after the reset: the audio ring is empty, so the output is silent.
    std::vector<float> silence(512, 0.0f);
    // Had the ring kept its audio, the first 220 output frames would replay the end of the square
    // wave.
    c.process(silence.data(), out.data(), 512);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
}

TEST(LaCompressor, SetParamIgnoresIndexesOutsideTheSlots) {
    LaCompressor c(44100, 1, 64), plain(44100, 1, 64);
    // Covers the first index past the slots, a far larger one and both ends of the negative range.
    for (int32_t index :
         {int32_t(VT_LACOMPRESSOR_PARAMS), -1, 1000, std::numeric_limits<int32_t>::min()})
        c.setParam(index, 1.0f);
    auto a = square(64, 1), b = a;
    std::vector<float> oa(64), ob(64);
    c.process(a.data(), oa.data(), 64);
    plain.process(b.data(), ob.data(), 64);
    EXPECT_TRUE(bitEqual(ob, oa));
    // A 1.0 that had landed in the look-ahead slot would show here as a delay of 220 frames.
    EXPECT_EQ(c.delay(), 0);
    EXPECT_EQ(c.staticLevel(0.0f), plain.staticLevel(0.0f));
}

TEST(LaCompressor, RejectsUnusableConfigurations) {
    EXPECT_THROW(LaCompressor(0, 2, 64), std::invalid_argument);
    EXPECT_THROW(LaCompressor(-44100, 2, 64), std::invalid_argument);
    EXPECT_THROW(LaCompressor(44100, 0, 64), std::invalid_argument);
    EXPECT_THROW(LaCompressor(44100, 2, 0), std::invalid_argument);
    EXPECT_THROW(LaCompressor(44100, 2, std::numeric_limits<int32_t>::max()),
                 std::invalid_argument);
#ifndef __SANITIZE_ADDRESS__ // the sanitizer stops on impossible allocations instead of throwing
    // Each argument alone is in range, but 2^31 - 1 channels times 2^30 frames is about 2^61
    // samples, so it is the allocation that fails and the exception type differs from the cases
    // above.
    EXPECT_THROW(LaCompressor(44100, std::numeric_limits<int32_t>::max(), 1 << 30), std::bad_alloc);
#endif
    EXPECT_NO_THROW(LaCompressor(1, 1, 1)); // no look-ahead frames at all
}
