// The limiter, the gate and the compressor against their plain frame-by-frame models on long
// streams with loud and silent passages, spikes, non-finite samples, odd block sizes, parameter
// changes between calls and resets. Every output sample, meter and state value must match bit
// for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "dynamics/la_compressor.h"
#include "dynamics/limiter.h"
#include "dynamics/noise_gate.h"
#include "dynamics_models.h"
#include "support/signals.h"

using namespace velotone;
using dynamicsmodel::CompressorModel;
using dynamicsmodel::GateModel;
using dynamicsmodel::LimiterModel;
using testsupport::bitEqual;

namespace {

// Passages of different loudness (silence to far above full scale), single-sample spikes,
// denormals, signed zeros and, when asked, NaN and infinities.
std::vector<float> variedStream(size_t frames, int C, uint32_t seed, bool nonFinite) {
    // All choices below draw from this one generator, so the seed fixes them. frames and C must be
    // above zero, because the index draws further down take gen() modulo the sample count.
    std::mt19937 gen(seed);
    auto base = testsupport::musicLike(44100, frames, C, seed);
    const auto hiss = testsupport::noise(frames * size_t(C), 1.0, seed + 7);
    const float levels[] = {0.0f, 1e-4f, 0.01f, 0.2f, 0.7f, 1.0f, 3.0f, 40.0f};
    size_t at = 0;
    while (at < frames) {
        // Passages last 200 to 2699 frames, and the last one is cut to what remains. The bounds
        // count whole frames, so all channels of a frame get the same level and noise share.
        const size_t len = std::min(frames - at, size_t(200 + gen() % 2500));
        const float level = levels[gen() % 8];
        const float noiseMix = float(gen() % 3) * 0.3f;
        for (size_t i = at * size_t(C); i < (at + len) * size_t(C); ++i)
            base[i] = level * (base[i] + noiseMix * hiss[i]);
        at += len;
    }
    // The spikes go in after the scaling, so a silent passage cannot shrink them. Each is a whole
    // number from 1 to 20 with either sign, and a later write may land on an earlier one.
    const size_t n = base.size();
    for (int k = 0; k < 40; ++k)
        base[gen() % n] = (gen() % 2 ? 1.0f : -1.0f) * float(1 + gen() % 20);
    for (int k = 0; k < 10; ++k) {
        // 1e-40 lies below the smallest normal float, about 1.18e-38, so it is stored as a
        // denormal.
        base[gen() % n] = 1e-40f;
        base[gen() % n] = -0.0f;
    }
    if (nonFinite) {
        // These go in last, so no spike or denormal can overwrite them. Over 24 writes k % 4 uses
        // each value six times. The largest float is finite, yet doubling it already overflows to
        // infinity.
        const float odd[] = {
            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()};
        for (int k = 0; k < 24; ++k)
            base[gen() % n] = odd[k % 4];
    }
    return base;
}

// Block sizes: empty, one, two and three frames, and longer odd lengths.
size_t nextBlock(std::mt19937& gen, size_t left) {
    const size_t sizes[] = {0, 1, 2, 3, 479, 480, 481};
    // About one call in three takes a fixed length and the others take 0 to 1499 frames. Zero is a
    // valid result, so the caller's loop may stay at the same position for a turn; the limit to
    // left keeps it from running past the stream.
    const size_t n = gen() % 3 == 0 ? sizes[gen() % 7] : size_t(gen() % 1500);
    return std::min(n, left);
}

// Sends one change to both sides, so that a later difference comes from the processing and not
// from the settings.
void setBoth(Limiter& l, LimiterModel& m, int32_t index, float v) {
    l.setParam(index, v);
    m.set(index, v);
}

} // namespace

// Feeds the same blocks to the limiter and its model and compares the two after every block,
// before the next change or reset. A mismatch therefore stops the test at the first block where
// they part, which the message names.
TEST(FrameByFrame, LimiterEqualsThePlainModelOnLongVariedStreams) {
    struct Case {
        uint32_t rate;
        int channels;
        bool inPlace;
    };
    const Case cases[] = {{44100, 1, false}, {48000, 2, true}, {22050, 3, false},
                          {96000, 5, true},  {8000, 8, false}, {44100, 7, true}};
    // A release of 0.02 ms is 0.16 frame at 8000 Hz and 1.92 frames at 96000 Hz, so the list also
    // covers releases shorter than one frame.
    const float release[] = {25.0f, 1.0f, 0.02f, 300.0f, 5.0f};
    const float ceiling[] = {0.0f, -1.0f, -6.0f, 3.0f};
    const float threshold[] = {0.0f, -3.0f, -12.0f, -30.0f, 6.0f};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << k.channels << " channels at " << k.rate << (k.inPlace ? ", in place" : ""));
        const size_t frames = 24000, C = size_t(k.channels);
        const auto in = variedStream(frames, k.channels, k.rate + C, true);
        // Block sizes and parameter changes have their own generator, with a seed unlike the
        // stream's.
        std::mt19937 gen(k.rate * 3 + C);
        Limiter l(k.rate, k.channels);
        LimiterModel m(k.rate, k.channels);
        int limited = 0;
        // The two fills differ, so a sample that neither side writes fails the comparison.
        std::vector<float> got(in.size(), -3.0f), want(in.size(), -5.0f);
        if (k.inPlace)
            got = in;
        for (size_t at = 0; at < frames;) {
            const size_t n = nextBlock(gen, frames - at);
            // In place, got from at onwards must still hold unprocessed input, which is so as long
            // as each call writes only its own n frames. The model always reads the untouched in.
            const float* src = k.inPlace ? got.data() + at * C : in.data() + at * C;
            l.process(src, got.data() + at * C, uint32_t(n));
            m.process(in.data() + at * C, want.data() + at * C, n);
            ASSERT_TRUE(bitEqual(want.data() + at * C, got.data() + at * C, n * C))
                << "block at " << at << " of " << n;
            // Settings and meters are compared alike. ASSERT_EQ uses ==, under which NaN is
            // unequal to itself, so a NaN slot fails even when both sides hold one.
            for (int s = 0; s < VT_LIMITER_PARAMS; ++s)
                ASSERT_EQ(l.param(s), m.slot[s]) << "slot " << s << ", block at " << at;
            ASSERT_EQ(l.envelope(), m.E) << "block at " << at;
            ASSERT_EQ(l.smoothed(), m.S) << "block at " << at;
            // Counts blocks reduced by more than 3 dB. The n > 0 test keeps out empty blocks,
            // whose meter value no frame of theirs produced; it could be the 7.0 stored by case 3
            // below.
            limited += n > 0 && m.slot[VT_LIMITER_GAIN_REDUCTION_DB] > 3.0f;
            at += n;
            // Of twelve outcomes, 0 to 3 set a value, 4 resets on one draw in three (1 in 36
            // overall) and 5 to 11 change nothing, so state also builds up over several blocks.
            switch (gen() % 12) {
            case 0:
                setBoth(l, m, VT_LIMITER_RELEASE_MS, release[gen() % 5]);
                break;
            case 1:
                setBoth(l, m, VT_LIMITER_CEILING_DB, ceiling[gen() % 4]);
                break;
            case 2:
                setBoth(l, m, VT_LIMITER_THRESHOLD_DB, threshold[gen() % 5]);
                break;
            case 3:
                // A meter slot: the next call overwrites it.
                setBoth(l, m, gen() % 2 ? VT_LIMITER_OUTPUT_PEAK_DB : VT_LIMITER_GAIN_REDUCTION_DB,
                        7.0f);
                break;
            case 4:
                if (gen() % 3 == 0) {
                    l.reset();
                    m.reset();
                }
                break;
            default:
                break;
            }
        }
        // The stream carried NaN and infinities; none of them may have stayed in the state.
        EXPECT_TRUE(l.stateIsFinite());
        EXPECT_GT(limited, 3); // the stream drives the gain well below 1
    }
}

// Makes the same block-by-block comparison for the gate and also records whether its gain moved,
// since a gate that stayed open throughout would match its model without proving much.
TEST(FrameByFrame, GateEqualsThePlainModelOnLongVariedStreams) {
    struct Case {
        uint32_t rate;
        int channels;
        bool inPlace;
    };
    const Case cases[] = {{44100, 1, true},  {48000, 2, false}, {16000, 3, true},
                          {96000, 4, false}, {22050, 6, true},  {8000, 8, false}};
    int bothWays = 0; // cases whose gate both opened fully and closed
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << k.channels << " channels at " << k.rate << (k.inPlace ? ", in place" : ""));
        const size_t frames = 20000, C = size_t(k.channels);
        // The false keeps NaN and infinities out of this stream; loud passages and spikes remain.
        const auto in = variedStream(frames, k.channels, k.rate + 17 * C, false);
        std::mt19937 gen(k.rate + C);
        NoiseGate g(k.rate, k.channels);
        GateModel m(k.rate, k.channels);
        bool sawOpen = false, sawClosed = false;
        std::vector<float> got(in.size(), -3.0f), want(in.size(), -5.0f);
        if (k.inPlace)
            got = in;
        // Values for each setting slot, in the order of kSettings.
        const int32_t kSettings[6] = {VT_NGATE_ATTACK_MS,    VT_NGATE_RELEASE_MS,
                                      VT_NGATE_THRESHOLD_DB, VT_NGATE_OUTPUT_GAIN_DB,
                                      VT_NGATE_RANGE_DB,     VT_NGATE_INVERT};
        // One draw indexes both tables, so a new setting needs an entry above, a row here and a
        // higher limit in the what < 6 test.
        const float choices[6][4] = {{50.0f, 0.5f, 5.0f, 400.0f},     {100.0f, 1.0f, 20.0f, 0.0f},
                                     {-60.0f, -30.0f, -12.0f, 0.0f},  {0.0f, 6.0f, -3.0f, 0.5f},
                                     {-50.0f, -40.0f, -6.0f, -80.0f}, {0.0f, 1.0f, 0.5f, 0.49f}};
        for (size_t at = 0; at < frames;) {
            const size_t n = nextBlock(gen, frames - at);
            const float* src = k.inPlace ? got.data() + at * C : in.data() + at * C;
            g.process(src, got.data() + at * C, uint32_t(n));
            m.process(in.data() + at * C, want.data() + at * C, n);
            ASSERT_TRUE(bitEqual(want.data() + at * C, got.data() + at * C, n * C))
                << "block at " << at << " of " << n;
            for (int s = 0; s < VT_NGATE_PARAMS; ++s)
                ASSERT_EQ(g.param(s), m.slot[s]) << "slot " << s << ", block at " << at;
            ASSERT_EQ(g.gain(), m.gain) << "block at " << at;
            // The gain is sampled at block ends only. 0.02 is about -34 dB, so a gain of -40 dB
            // (0.01) counts as closed and one of -6 dB (about 0.5) does not.
            sawOpen = sawOpen || m.gain == 1.0f;
            sawClosed = sawClosed || m.gain < 0.02f;
            at += n;
            // Six of ten outcomes change a setting; 6 resets on one draw in three, 1 in 30
            // overall.
            const unsigned what = gen() % 10;
            if (what < 6) {
                const float v = choices[what][gen() % 4];
                g.setParam(kSettings[what], v);
                m.set(kSettings[what], v);
            } else if (what == 6 && gen() % 3 == 0) {
                g.reset();
                m.reset();
            }
        }
        bothWays += sawOpen && sawClosed;
    }
    EXPECT_GE(bothWays, 4);
}

TEST(FrameByFrame, CompressorEqualsThePlainModelOnLongVariedStreams) {
    struct Case {
        int rate, channels, maxBlock;
        bool inPlace;
    };
    // With maxBlock 1, a call of two or three frames already has to be split.
    const Case cases[] = {{44100, 1, 512, false},
                          {48000, 2, 300, true},
                          {8000, 3, 37, false},
                          {96000, 6, 1024, true},
                          {22050, 2, 1, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.channels << " channels at " << k.rate << ", maxBlock "
                                        << k.maxBlock << (k.inPlace ? ", in place" : ""));
        const size_t frames = 20000, C = size_t(k.channels);
        const auto in = variedStream(frames, k.channels, uint32_t(k.rate) + 5 * C, true);
        std::mt19937 gen(uint32_t(k.rate) + 11 * C);
        LaCompressor c(k.rate, k.channels, k.maxBlock);
        CompressorModel m(k.rate, k.channels, k.maxBlock);
        float deepest = 0.0f;
        // The compressor may write to its input buffer, so it and the model each get a copy of
        // their own.
        auto work = in, refIn = in;
        std::vector<float> got(in.size(), -3.0f), want(in.size(), -5.0f);
        // Values for each slot, in the order of kSlots.
        const int32_t kSlots[7] = {VT_LACOMPRESSOR_THRESHOLD_DB, VT_LACOMPRESSOR_KNEE_DB,
                                   VT_LACOMPRESSOR_ATTACK_MS,    VT_LACOMPRESSOR_RELEASE_MS,
                                   VT_LACOMPRESSOR_RATIO,        VT_LACOMPRESSOR_MAKEUP_DB,
                                   VT_LACOMPRESSOR_LOOKAHEAD};
        const float choices[7][4] = {{-10.0f, -30.0f, 0.0f, -50.0f}, {0.0f, 6.0f, 12.0f, 30.0f},
                                     {30.0f, 0.5f, 0.01f, 200.0f},   {150.0f, 5.0f, 1000.0f, 0.1f},
                                     {5.0f, 1.0f, 20.0f, 0.5f},      {0.0f, 3.0f, -6.0f, 12.0f},
                                     {0.0f, 1.0f, 0.6f, 0.5f}};
        for (size_t at = 0; at < frames;) {
            // Calls up to three times maxBlock frames: longer ones run in pieces.
            const size_t n = std::min(frames - at, size_t(gen() % (3 * unsigned(k.maxBlock) + 1)));
            float* out = k.inPlace ? work.data() + at * C : got.data() + at * C;
            c.process(work.data() + at * C, out, int32_t(n));
            m.process(refIn.data() + at * C, want.data() + at * C, int(n));
            ASSERT_TRUE(bitEqual(want.data() + at * C, out, n * C))
                << "call at " << at << " of " << n;
            // The input buffer must end up like the model's, delayed audio included. In place it
            // is also the output buffer, which the check above has covered.
            if (!k.inPlace) {
                ASSERT_TRUE(bitEqual(refIn.data() + at * C, work.data() + at * C, n * C));
            }
            // An empty call has no frames to measure, so the two meters are compared only when n >
            // 0; the envelope is compared after every call.
            if (n > 0) {
                ASSERT_EQ(c.inputPeakDb(), m.inputPeak) << "call at " << at;
                ASSERT_EQ(c.minGainDb(), m.minGain) << "call at " << at;
            }
            ASSERT_EQ(c.envDb(), m.envDb) << "call at " << at;
            deepest = std::min(deepest, m.envDb);
            at += n;
            // Seven of fourteen outcomes change a slot, 7 resets on every second draw (1 in 28
            // overall), and the rest leave the state to run on.
            const unsigned what = gen() % 14;
            if (what < 7) {
                const float v = choices[what][gen() % 4];
                c.setParam(kSlots[what], v);
                m.set(kSlots[what], v);
            } else if (what == 7 && gen() % 2 == 0) {
                c.reset();
                m.reset();
            }
        }
        EXPECT_LT(deepest, -6.0f); // the stream is compressed hard at times
    }
}
