// The dynamics families through the public header: configurations, NULL handles, and the
// behaviours a host relies on.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/handle_ptr.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using LimiterPtr = testsupport::HandlePtr<&DeleteLimiter>;
using NGatePtr = testsupport::HandlePtr<&DeleteNGate>;
using LACompressorPtr = testsupport::HandlePtr<&DeleteLACompressor>;

// One set of configurations for both the limiter and the gate. The rate is unsigned here, so there
// is no negative rate to try; the compressor has its own cases with a signed one.
struct NewCase {
    const char* name;
    uint32_t rate;
    int32_t channels;
    bool handle;
};
const NewCase kEightChannelFamilies[] = {
    {"mono", 44100, 1, true},           {"eight channels", 48000, 8, true},
    {"no channels", 44100, 0, false},   {"negative channels", 44100, -2, false},
    {"nine channels", 44100, 9, false}, {"rate 0", 0, 2, false}};

} // namespace

TEST(DynamicsApi, NewLimiterAndNewNGateRejectUnusableConfigurations) {
    for (const NewCase& c : kEightChannelFamilies) {
        SCOPED_TRACE(c.name);
        LimiterPtr l(NewLimiter(c.rate, c.channels));
        EXPECT_EQ(l != nullptr, c.handle);
        NGatePtr g(NewNGate(c.rate, c.channels));
        EXPECT_EQ(g != nullptr, c.handle);
    }
}

TEST(DynamicsApi, NewLACompressorRejectsUnusableConfigurations) {
    struct Case {
        const char* name;
        int32_t rate, channels, maxBlock;
        bool handle;
    };
    // As maxBlock this leaves no room to add anything within int32_t; as the channel count with a
    // block of 1 << 30 it asks for more memory than can be had. Both must end in nullptr, and no
    // exception may reach the caller.
    const int32_t big = std::numeric_limits<int32_t>::max();
    const Case cases[] = {
        {"stereo", 44100, 2, 1024, true},
        {"sixteen channels", 96000, 16, 64, true},
        {"rate 0", 0, 2, 1024, false},
        {"negative rate", -48000, 2, 1024, false},
        {"no channels", 44100, 0, 1024, false},
        {"maxBlock 0", 44100, 2, 0, false},
        {"negative maxBlock", 44100, 2, -5, false},
        {"ring positions overflow", 44100, 1, big, false},
#ifndef __SANITIZE_ADDRESS__ // the sanitizer stops on impossible allocations instead of throwing
        {"more memory than exists", 44100, big, 1 << 30, false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LACompressorPtr h(NewLACompressor(c.rate, c.channels, c.maxBlock));
        EXPECT_EQ(h != nullptr, c.handle);
    }
}

TEST(DynamicsApi, NullHandlesDoNothing) {
    // Distinct fill values let the loops at the end show that no call with a null handle wrote to
    // the output or changed the input.
    std::vector<float> in(64, 0.5f), out(64, 7.0f);
    Limiter_setparam(nullptr, VT_LIMITER_CEILING_DB, -3.0f);
    Limiter_process(nullptr, in.data(), out.data(), 32);
    Limiter_reset(nullptr);
    EXPECT_EQ(Limiter_getdelay(nullptr), VT_LIMITER_DELAY_FRAMES); // the handle is not read
    DeleteLimiter(nullptr);
    NGate_setparam(nullptr, VT_NGATE_THRESHOLD_DB, -20.0f);
    NGate_process(nullptr, in.data(), out.data(), 32);
    NGate_reset(nullptr);
    DeleteNGate(nullptr);
    LACompressor_setparam(nullptr, VT_LACOMPRESSOR_LOOKAHEAD, 1.0f);
    LACompressor_process(nullptr, in.data(), out.data(), 32);
    LACompressor_reset(nullptr);
    // Unlike the limiter's fixed delay, this one belongs to the handle (240 frames at 48000 once
    // lookahead is on), so without a handle the answer is 0.
    EXPECT_EQ(LACompressor_getdelay(nullptr), 0);
    EXPECT_EQ(LACompressor_getsample(nullptr, -3.0f), 0.0);
    DeleteLACompressor(nullptr);
    for (float v : out)
        EXPECT_EQ(v, 7.0f);
    for (float v : in)
        EXPECT_EQ(v, 0.5f);
}

TEST(DynamicsApi, LimiterDelaysBy480Frames) {
    LimiterPtr l(NewLimiter(44100, 2));
    ASSERT_TRUE(l);
    EXPECT_EQ(Limiter_getdelay(l.get()), 480);
    // A peak of 0.3 is about -10.5 dB, below the limiter's fresh threshold of 0 dB, so the gain
    // stays at 1 and the output can be compared bit for bit.
    const auto in = testsupport::sine(1000, 44100, 1000, 0.3, 2);
    testsupport::GuardedBuffer<float> out(in.size());
    Limiter_process(l.get(), in.data(), out.data(), 1000);
    EXPECT_TRUE(out.intact());
    // 480 frames of two channels are 960 floats: that much silence comes first, then the input
    // without its last 960 floats, which are still inside the limiter.
    std::vector<float> expected(in.size(), 0.0f);
    std::copy(in.begin(), in.end() - 960, expected.begin() + 960);
    EXPECT_TRUE(testsupport::bitEqual(expected.data(), out.data(), in.size()));
}

TEST(DynamicsApi, LimiterGetparamReadsTheSettingsAndTheMeters) {
    EXPECT_EQ(Limiter_getparam(nullptr, VT_LIMITER_RELEASE_MS), 0.0f);
    LimiterPtr l(NewLimiter(44100, 1));
    ASSERT_TRUE(l);
    // Values by slot index before any processing. The output peak meter starts at -45, the value
    // it also returns to on reset, and not at the -160 that a processed silent frame gives.
    const float fresh[VT_LIMITER_PARAMS] = {25.0f, 0.0f, 0.0f, 0.0f, -45.0f};
    for (int32_t i = 0; i < VT_LIMITER_PARAMS; ++i)
        EXPECT_EQ(Limiter_getparam(l.get(), i), fresh[i]) << "slot " << i;
    // Reading outside the slots gives 0, on both sides of the range.
    EXPECT_EQ(Limiter_getparam(l.get(), VT_LIMITER_PARAMS), 0.0f);
    EXPECT_EQ(Limiter_getparam(l.get(), -1), 0.0f);
    Limiter_setparam(l.get(), VT_LIMITER_RELEASE_MS, 60.0f);
    EXPECT_EQ(Limiter_getparam(l.get(), VT_LIMITER_RELEASE_MS), 60.0f);

    // With ceiling = threshold the output is the delayed input times the frame's gain, so the
    // gain-reduction meter read after each one-frame call must match out / in of that frame.
    Limiter_setparam(l.get(), VT_LIMITER_THRESHOLD_DB, -12.0f);
    Limiter_setparam(l.get(), VT_LIMITER_CEILING_DB, -12.0f);
    const auto in = testsupport::sine(440, 44100, 4000, 0.9, 1);
    double largest = 0.0;
    for (size_t t = 0; t < in.size(); ++t) {
        // One frame per call makes the meter belong to exactly this output frame; a longer block
        // would mix several gains.
        float out = 0.0f;
        Limiter_process(l.get(), &in[t], &out, 1);
        const float gr = Limiter_getparam(l.get(), VT_LIMITER_GAIN_REDUCTION_DB);
        largest = std::max(largest, double(gr));
        // The first 480 outputs come from the empty delay line and have no input to compare with.
        // Inputs near zero are left out because the division would magnify rounding.
        if (t >= 480 && std::fabs(in[t - 480]) > 0.1f) {
            EXPECT_NEAR(gr, -20.0 * std::log10(double(out) / double(in[t - 480])), 1e-3)
                << "frame " << t;
        }
        // The first output frame is silence from the delay line, and the meter stops at -160 where
        // the logarithm would give minus infinity.
        if (t == 0) {
            EXPECT_EQ(Limiter_getparam(l.get(), VT_LIMITER_OUTPUT_PEAK_DB), -160.0f); // silent
        }
    }
    // 0.9 is about -0.9 dB, roughly 11 dB over the threshold, so a working limiter passes 6 dB
    // with room to spare.
    EXPECT_GT(largest, 6.0); // a 0.9 peak against a -12 dB threshold
    std::vector<float> block(in.begin(), in.begin() + 1000), out(1000);
    // The peak meter covers the whole of the latest call, so it must equal the largest magnitude
    // among these 1000 frames and owe nothing to the one-frame calls before.
    Limiter_process(l.get(), block.data(), out.data(), 1000);
    float peak = 0.0f;
    for (float v : out)
        peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(Limiter_getparam(l.get(), VT_LIMITER_OUTPUT_PEAK_DB),
                20.0 * std::log10(double(peak)), 1e-4);
    Limiter_reset(l.get());
    EXPECT_EQ(Limiter_getparam(l.get(), VT_LIMITER_GAIN_REDUCTION_DB), 0.0f);
    EXPECT_EQ(Limiter_getparam(l.get(), VT_LIMITER_OUTPUT_PEAK_DB), -45.0f);
    EXPECT_EQ(Limiter_getparam(l.get(), VT_LIMITER_THRESHOLD_DB), -12.0f); // settings kept
}

TEST(DynamicsApi, NGateRunsInPlace) {
    NGatePtr g(NewNGate(44100, 1));
    ASSERT_TRUE(g);
    NGate_setparam(g.get(), VT_NGATE_ATTACK_MS, 1.0f);
    std::vector<float> buf(200, 0.5f);
    NGate_process(g.get(), buf.data(), buf.data(), 200);
    // The gain rises by this much per frame: 1000 / 44100 = 0.0227 for an attack of 1 ms, so it
    // reaches 1 within 45 frames. The first frame already has one step, 0.5 * 0.0227 = 0.0113.
    // Plain float arithmetic is needed here because the result is compared exactly.
    const float step = 1000.0f / (1.0f * 44100.0f);
    EXPECT_EQ(buf[0], 0.5f * step);
    EXPECT_EQ(buf[199], 0.5f); // fully open after 1 ms
}

TEST(DynamicsApi, LACompressorLongCallsRunInMaxBlockPieces) {
    // Two handles with the same settings and a maxBlock of 100: one gets a single long call, the
    // other the same audio already cut up.
    LACompressorPtr a(NewLACompressor(48000, 2, 100)), b(NewLACompressor(48000, 2, 100));
    ASSERT_TRUE(a && b);
    for (VtLACompressor* h : {a.get(), b.get()}) {
        LACompressor_setparam(h, VT_LACOMPRESSOR_LOOKAHEAD, 1.0f);
        LACompressor_setparam(h, VT_LACOMPRESSOR_THRESHOLD_DB, -24.0f);
    }
    // 240 frames are 5 ms at 48000, and this is the delay only because lookahead was switched on
    // above.
    EXPECT_EQ(LACompressor_getdelay(a.get()), 240);
    auto in = testsupport::musicLike(48000, 1050, 2, 3);
    // The second handle reads its own copy, so nothing the first call might do to its input can
    // reach the comparison.
    auto inB = in;
    testsupport::GuardedBuffer<float> outA(in.size());
    std::vector<float> outB(in.size());
    LACompressor_process(a.get(), in.data(), outA.data(), 1050);
    EXPECT_TRUE(outA.intact());
    // Ten pieces of 100 frames and a last one of 50, the same cuts that the long call has to make
    // inside.
    for (int at = 0; at < 1050; at += 100)
        LACompressor_process(b.get(), inB.data() + 2 * at, outB.data() + 2 * at,
                             std::min(100, 1050 - at));
    EXPECT_TRUE(testsupport::bitEqual(outB.data(), outA.data(), outB.size()));
    LACompressor_process(a.get(), in.data(), outA.data(), 0);
    LACompressor_process(a.get(), in.data(), outA.data(), -3);
    EXPECT_TRUE(outA.intact());
    // An input at 0 dB is 24 dB above the threshold, and a fifth of that excess remains: -24 + 4.8
    // = -19.2 dB.
    EXPECT_NEAR(LACompressor_getsample(a.get(), 0.0f), -24.0 + 24.0 * 0.2, 1e-5);
}
