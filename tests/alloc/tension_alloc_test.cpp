// TensionDSP allocates at creation only: the pull loop allocates nothing after the first block,
// and running out of memory during creation gives NULL or an inert object, never an exception.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "filters/fft_engine.h"
#include "support/alloc_counter.h"
#include "support/read_source.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using Source = testsupport::ReadSource;

void onPosition(int32_t, void*) {}

// Allocations of one forward plus one backward transform: none from an engine that allocates at
// creation only. The expected count scales with it, so the test measures the stretch itself
// whichever FFT engine is built in.
long allocationsPerTransformPair(int32_t size) {
    auto fft = velotone::FftEngine::create(size, velotone::FftKind::Real);
    std::vector<float> x(size_t(size), 0.25f);
    testsupport::AllocScope scope;
    fft->transform(x.data(), x.data(), velotone::FftDirection::Forward);
    fft->transform(x.data(), x.data(), velotone::FftDirection::Backward);
    return scope.count();
}

void countBlock(int32_t, void* user) {
    ++*static_cast<long*>(user);
}

TEST(TensionAlloc, ProcessAllocatesNothingAfterWarmUp) {
    struct Case {
        int mode;
        double pitch, duration, formant;
        int32_t fftSize;
        long transformPairsPerChannelBlock; // band filter and vocoder transforms
    };
    const Case cases[] = {{VT_TENSION_MODE_ONE_BAND, 1.3, 1.2, 1.0, 2048, 0},
                          {VT_TENSION_MODE_ONE_BAND, 0.8, 1.0, 1.0, 2048, 0},
                          {VT_TENSION_MODE_ONE_BAND, 1.0, 1.0, 1.4, 2048, 1},
                          {VT_TENSION_MODE_FOUR_BANDS, 1.2, 1.25, 1.0, 4096, 8},
                          {VT_TENSION_MODE_VOCODER, 1.5, 0.8, 1.0, 4096, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << c.mode << " pitch " << c.pitch << " formant " << c.formant);
        const long perPair = allocationsPerTransformPair(c.fftSize);
        Source s;
        s.channels = 2;
        s.data = testsupport::musicLike(44100, 10000, 2);
        VtTensionDSP* h =
            NewTensionDSP(2, 44100, c.mode, VT_TENSION_QUALITY_NORMAL, &Source::read, &s);
        ASSERT_NE(h, nullptr);
        TensionDSP_set(h, VT_TENSION_PITCH, c.pitch);
        TensionDSP_set(h, VT_TENSION_DURATION, c.duration);
        TensionDSP_set(h, VT_TENSION_FORMANT, c.formant);
        long blocks = 0;
        TensionDSP_setevent(h, &countBlock, &blocks);
        TensionDSP_setpostproc(h, &onPosition, nullptr);
        std::vector<float> out(2 * 512);
        ASSERT_EQ(TensionDSP_process(h, out.data(), 512), 512); // warm-up: first blocks
        blocks = 0;
        testsupport::AllocScope scope;
        int32_t calls = 0;
        while (TensionDSP_process(h, out.data(), 512) == 512)
            ++calls;
        const long allocations = scope.count();
        EXPECT_GT(calls, 10);
        // Whatever the engine's transforms allocate, the stretch itself adds nothing.
        EXPECT_EQ(allocations, blocks * 2 * c.transformPairsPerChannelBlock * perPair);
        DeleteTensionDSP(h);
    }
}

TEST(TensionAlloc, CreationSurvivesEveryFailedAllocation) {
    Source s;
    s.channels = 2;
    s.data = testsupport::musicLike(44100, 4096, 2);
    bool created = false;
    long k = -1; // the failing allocation of the current attempt
    testsupport::failEachAllocation(
        [&] {
            ++k;
            return NewTensionDSP(2, 44100, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL,
                                 &Source::read, &s);
        },
        [&](VtTensionDSP* h, bool failureHit) {
            if (h == nullptr) {
                EXPECT_EQ(k, 0) << "only the object itself gives NULL";
                return;
            }
            std::vector<float> out(2 * 256);
            if (failureHit) {
                // Inert: reports -5, delivers nothing, never calls the host.
                EXPECT_EQ(TensionDSP_set(h, VT_TENSION_PITCH, 1.5), VT_TENSION_NO_OBJECT);
                EXPECT_EQ(TensionDSP_process(h, out.data(), 256), 0);
                EXPECT_EQ(s.pos, 0u);
            } else {
                created = true;
                EXPECT_EQ(TensionDSP_set(h, VT_TENSION_PITCH, 1.5), VT_TENSION_OK);
                EXPECT_EQ(TensionDSP_process(h, out.data(), 256), 256);
            }
            DeleteTensionDSP(h);
        },
        1000);
    EXPECT_TRUE(created);
}

} // namespace
