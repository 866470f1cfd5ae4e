// Call sequences that once crashed, overflowed their output or allocated gigabytes in the
// resamplers.
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "api/robustness_limits.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using robustness::heapGrowthSince;
using robustness::heapInUse;
using robustness::kOneSecond;
using robustness::returnsWithin;

namespace {

// Also used for handles from NewSRC2, which DeleteSRC accepts as well.
struct SrcDeleter {
    void operator()(VtSrc* h) const { DeleteSRC(h); }
};
using SrcPtr = std::unique_ptr<VtSrc, SrcDeleter>;
struct SrcmDeleter {
    void operator()(VtSrcm* h) const { DeleteSRCM(h); }
};
using SrcmPtr = std::unique_ptr<VtSrcm, SrcmDeleter>;

// Feeds 4096 bytes of mid-scale input and flushes, into guarded outputs; true when nothing was
// written and *outputBytes stayed 0 both times.
bool writesNothing(VtSrc* h) {
    // Every byte is 0x40, so the input is not silence in any of the formats: a 16-bit sample reads
    // 16448 and a float about 3.0.
    std::vector<uint8_t> in(4096, 0x40);
    // Only 16 bytes, since an inert handle needs no room. A converter that really ran would
    // produce far more from 4096 bytes and hit the guards.
    testsupport::GuardedBuffer<uint8_t> out(16);
    uint32_t bytes = 99;
    SRC_process(h, in.data(), uint32_t(in.size()), out.data(), &bytes);
    bool nothing = bytes == 0;
    // Set again so that the flush has to write its own zero instead of inheriting the one from
    // process.
    bytes = 99;
    SRC_flush(h, out.data(), &bytes);
    return nothing && bytes == 0 && out.intact();
}

} // namespace

TEST(SrcmRobustness, NonFiniteSettingsGiveAHandleThatDoesNothing) {
    // Without the ready flag NewSRCM returns null for good settings too, and the checks below
    // would say nothing about bad ones.
    init_SRCM();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        double phase, bandwidth;
    } cases[] = {{"NaN bandwidth", 50, nan},      {"NaN phase", nan, 95},
                 {"infinite bandwidth", 50, inf}, {"-inf phase", -inf, 95},
                 {"phase above 100", 101, 95},    {"bandwidth 100", 50, 100}};
    std::vector<float> in(2 * 4096, 0.25f), out(2 * 8192);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t lowPrecision : {0u, 1u}) {
            // Taken per handle and before creation, so the growth checked below includes
            // everything NewSRCM allocated for these settings.
            const size_t before = heapInUse();
            // Declared outside the lambda because creation runs on another thread. If it does not
            // return in time m stays null, and the ASSERT stops the test before the handle is
            // used.
            VtSrcm* m = nullptr;
            EXPECT_TRUE(returnsWithin(kOneSecond, [&] {
                m = NewSRCM(44100, 48000, 2, c.phase, c.bandwidth, 0, lowPrecision);
            }));
            ASSERT_NE(m, nullptr);
            // A limit of 1 MiB: a setting that is not a usable number must not end up as the size
            // of a filter.
            EXPECT_LT(heapGrowthSince(before), size_t(1) << 20);
            uint32_t inDone = 9, outDone = 9;
            EXPECT_EQ(SRCM_process(m, in.data(), out.data(), 4096, 8192, &inDone, &outDone),
                      VT_SRCM_OK);
            // The handle is not null and the call returns VT_SRCM_OK, so the zero counts are the
            // only sign that the settings were rejected.
            EXPECT_EQ(inDone, 0u);
            EXPECT_EQ(outDone, 0u);
            EXPECT_EQ(SRCM_flush(m), VT_SRCM_OK);
            DeleteSRCM(m);
        }
    }
}

TEST(SrcmRobustness, NoPlanarInputDoesNotEndTheStream) {
    init_SRCM();
    const std::vector<float> x = testsupport::musicLike(48000, 4096, 2, 5);
    std::vector<float> left(4096), right(4096);
    // Splits the interleaved stream into planes, so that the planar call is given the same audio
    // the interleaved calls use.
    for (size_t i = 0; i < 4096; ++i) {
        left[i] = x[2 * i];
        right[i] = x[2 * i + 1];
    }
    // The same stream through a handle that first got 0 planar frames and through a fresh one.
    auto run = [&](bool zeroFirst) {
        // A 3 to 1 reduction: the 4096 input frames amount to roughly 1365 output frames.
        SrcmPtr m(NewSRCM(48000, 16000, 2, 50, 95, 0, 0));
        std::vector<float> outL(4096), outR(4096), out(2 * 4096), all;
        uint32_t inDone = 0, done = 0;
        if (zeroFirst) {
            // The plane pointers are real and only the count is 0. A caller with no audio ready
            // yet makes this call, and the stream must stay open after it.
            const float* ins[2] = {left.data(), right.data()};
            float* outs[2] = {outL.data(), outR.data()};
            EXPECT_EQ(SRCM_process_planar(m.get(), ins, outs, 0, 4096, nullptr, &done), VT_SRCM_OK);
            EXPECT_EQ(done, 0u);
        }
        // Pieces of 100 frames; 4096 is not a multiple, so the last one has 96.
        for (size_t pos = 0; pos < 4096; pos += 100) {
            const uint32_t n = uint32_t(std::min<size_t>(100, 4096 - pos));
            EXPECT_EQ(
                SRCM_process(m.get(), x.data() + 2 * pos, out.data(), n, 4096, &inDone, &done),
                VT_SRCM_OK);
            EXPECT_EQ(inDone, n);
            // out is reused by each call, and only its first 2 * done floats belong to this piece.
            all.insert(all.end(), out.begin(), out.begin() + 2 * done);
        }
        return all;
    };
    const std::vector<float> fresh = run(false), afterZero = run(true);
    // Without a flush the output falls somewhat short of 2 * 1365 samples. The bound makes sure
    // that the comparison below is not between two empty or tiny results.
    ASSERT_GT(fresh.size(), 2000u);
    EXPECT_EQ(afterZero, fresh);
}

TEST(SrcRobustness, EveryHandleTheHeaderCallsInertWritesNothing) {
    // Equal rates use no filter settings, so only rates, channels and formats make them inert.
    const struct {
        const char* name;
        // The stop-band attenuation is not listed because it is the same 140 for every case.
        int32_t inRate, outRate, inCh, outCh, inFmt, outFmt, transition, base;
    } cases[] = {
        {"no transition width", 44100, 48000, 2, 2, VT_FORMAT_INT16, VT_FORMAT_INT16, 0, 1023},
        {"no base length", 48000, 44100, 2, 2, VT_FORMAT_INT16, VT_FORMAT_INT16, 2000, 0},
        {"0 -> 0 Hz", 0, 0, 2, 2, VT_FORMAT_INT16, VT_FORMAT_FLOAT32, 2000, 1023},
        {"0 -> 2 channels", 44100, 44100, 0, 2, VT_FORMAT_INT16, VT_FORMAT_FLOAT32, 2000, 1023},
        {"2 -> 0 channels", 44100, 44100, 2, 0, VT_FORMAT_INT16, VT_FORMAT_FLOAT32, 2000, 1023},
        {"negative rates", -8000, -8000, 1, 1, VT_FORMAT_INT16, VT_FORMAT_INT16, 2000, 1023},
        {"unknown format", 44100, 44100, 1, 1, 3, VT_FORMAT_INT16, 2000, 1023},
        {"unsupported ratio", 45000, 44100, 2, 2, VT_FORMAT_INT16, VT_FORMAT_INT16, 2000, 1023},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SrcPtr h(NewSRC(c.inRate, c.outRate, c.inCh, c.outCh, c.inFmt, c.outFmt, 140, c.transition,
                        c.base));
        // An unusable configuration still yields a handle, so callers must not take a non-null
        // result to mean that it converts.
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(writesNothing(h.get()));
    }
    // SRC2 handles: rates and channels below 1 and unknown formats, equal rates or not.
    for (int32_t inRate : {0, 44100}) {
        // With 0 channels the output format is valid, with 1 channel it is the unknown 5. From
        // 44100 Hz each round therefore has a single fault; from 0 Hz the rate is wrong as well.
        for (int32_t inCh : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "SRC2 from " << inRate << " Hz, " << inCh << " ch");
            SrcPtr h(NewSRC2(inRate, inRate == 0 ? 0 : 48000, inCh, 2, VT_FORMAT_INT16,
                             inCh == 0 ? VT_FORMAT_FLOAT32 : 5, 0));
            ASSERT_NE(h, nullptr);
            EXPECT_TRUE(writesNothing(h.get()));
        }
    }
}

TEST(SrcRobustness, APlanBeyondTheSizeLimitGivesAnInertHandle) {
    const size_t before = heapInUse();
    VtSrc* h = nullptr;
    EXPECT_TRUE(returnsWithin(kOneSecond, [&] {
        // A reduction of 192000 to 1 with ordinary channels and formats, so it is the size of the
        // plan that rules it out. The time limit and the heap check show that it is refused before
        // it is built.
        h = NewSRC(192000, 1, 3, 3, VT_FORMAT_INT24, VT_FORMAT_INT24, 21, 100, 255);
    }));
    ASSERT_NE(h, nullptr);
    EXPECT_LT(heapGrowthSince(before), size_t(VT_SRC_MAX_PLAN_BYTES));
    EXPECT_TRUE(writesNothing(h));
    // Deleted by hand, since the lambda above needed a plain pointer to assign to.
    DeleteSRC(h);
}

TEST(SrcRobustness, LargePlansWithinTheLimitStayUnderIt) {
    const struct {
        int32_t inRate, outRate, channels, attenuation, transition, base;
    } cases[] = {{192000, 1000, 2, 140, 100, 1023},
                 {192000, 100, 1, 21, 100, 255},
                 {8000, 192000, 8, 200, 10, 1023},
                 {1000, 192000, 2, 140, 10, 1023}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inRate << " -> " << c.outRate);
        const size_t before = heapInUse();
        SrcPtr h(NewSRC(c.inRate, c.outRate, c.channels, c.channels, VT_FORMAT_FLOAT32,
                        VT_FORMAT_FLOAT32, c.attenuation, c.transition, c.base));
        ASSERT_NE(h, nullptr);
        // Read before the test's own buffers exist, so it measures the handle alone.
        const size_t used = heapGrowthSince(before);
        EXPECT_GT(used, size_t(4) << 20); // a real resampler was built
        EXPECT_LT(used, size_t(VT_SRC_MAX_PLAN_BYTES));
        // One block of input then the flush: the block buffers are all in place.
        std::vector<float> in(size_t(c.channels) * 8192, 0.1f);
        // Integer division plus 1 gives a factor that is never too small: 25 for 8000 -> 192000,
        // and 1 for every reduction.
        const size_t ratio = size_t(c.outRate / c.inRate) + 1;
        // The extra 65536 frames are room for the tail the flush adds. At 8000 -> 192000 with 8
        // channels this makes 8 * 270336 floats.
        std::vector<float> out(size_t(c.channels) * (8192 * ratio + 65536));
        uint32_t bytes = 0;
        SRC_process(h.get(), in.data(), uint32_t(in.size() * 4), out.data(), &bytes);
        SRC_flush(h.get(), out.data(), &bytes);
        // out was allocated after the first heap reading, so its bytes are added to the bound. The
        // much smaller in is counted against the plan limit itself.
        EXPECT_LT(heapGrowthSince(before), size_t(VT_SRC_MAX_PLAN_BYTES) + out.size() * 4);
    }
}
