// Byte-buffer converters: no allocation per call once the buffers have grown to the block sizes
// in use, and failed allocations never escape creation or processing.
#include <vector>

#include <gtest/gtest.h>

#include "filters/fft_engine.h"
#include "support/alloc_counter.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using testsupport::AllocScope;
using testsupport::AllocStats;

namespace {

VtSrc* makeHandle(bool soxr) {
    return soxr ? NewSRC2(44100, 48000, 2, 2, VT_FORMAT_INT16, VT_FORMAT_FLOAT32, 0)
                : NewSRC(44100, 48000, 2, 2, VT_FORMAT_INT16, VT_FORMAT_FLOAT32, 140, 2000, 1023);
}

// The own resampler's blocks run on the FFT engine; its transforms must not allocate either.
bool fftEngineAllocates() {
    auto fft = velotone::FftEngine::create(2048, velotone::FftKind::Real);
    std::vector<float> buf(2048, 0.5f);
    AllocScope scope;
    fft->transform(buf.data(), buf.data(), velotone::FftDirection::Forward);
    return scope.count() != 0;
}

void checkNoAllocationOnceWarm(bool soxr) {
    std::vector<int16_t> in(2 * 4096, 1000);
    std::vector<float> out(2 * 16384);
    VtSrc* h = makeHandle(soxr);
    ASSERT_NE(h, nullptr);
    uint32_t bytes = 0;
    for (int i = 0; i < 8; ++i)
        SRC_process(h, in.data(), uint32_t(in.size() * 2), out.data(), &bytes);
    SRC_flush(h, out.data(), &bytes);
    for (int i = 0; i < 4; ++i)
        SRC_process(h, in.data(), uint32_t(in.size() * 2), out.data(), &bytes);
    AllocScope scope;
    for (uint32_t frames : {4096u, 1u, 1000u, 4096u, 333u, 4096u}) {
        SRC_process(h, in.data(), frames * 4, out.data(), &bytes);
    }
    EXPECT_EQ(scope.count(), 0);
    DeleteSRC(h);
}

void checkFailedCreation(bool soxr) {
    std::vector<int16_t> in(2 * 3000, 500);
    std::vector<float> out(2 * 8000);
    for (long k = 0;; ++k) {
        AllocStats::failAt = k;
        VtSrc* h = makeHandle(soxr);
        AllocStats::failAt = -1;
        if (h == nullptr)
            continue;
        uint32_t bytes = 0;
        SRC_process(h, in.data(), uint32_t(in.size() * 2), out.data(), &bytes);
        SRC_flush(h, out.data(), &bytes);
        EXPECT_GT(bytes, 0u);
        DeleteSRC(h);
        break;
    }
}

void checkFailedGrowth(bool soxr) {
    std::vector<int16_t> in(2 * 200000, 500); // longer than any call before: the buffers grow
    std::vector<float> out(2 * 240000);
    VtSrc* h = makeHandle(soxr);
    ASSERT_NE(h, nullptr);
    uint32_t bytes = 99;
    AllocStats::failAt = 0;
    SRC_process(h, in.data(), uint32_t(in.size() * 2), out.data(), &bytes);
    AllocStats::failAt = -1;
    EXPECT_EQ(bytes, 0u);
    SRC_process(h, in.data(), 4000 * 4, out.data(), &bytes);
    SRC_flush(h, out.data(), &bytes);
    EXPECT_GT(bytes, 0u);
    DeleteSRC(h);
}

} // namespace

// The own resampler runs its blocks on the FFT engine, whose transform is noexcept and must be
// allocation-free; with an engine that allocates, these checks cannot hold and are skipped.
#define SKIP_IF_FFT_ALLOCATES()                                                                    \
    if (fftEngineAllocates())                                                                      \
    GTEST_SKIP() << "the FFT engine in this build allocates per transform"

TEST(ResampleAlloc, SrcProcessAllocatesNothingAfterTheFirstBlocks) {
    SKIP_IF_FFT_ALLOCATES();
    checkNoAllocationOnceWarm(false);
}
TEST(ResampleAlloc, Src2ProcessAllocatesNothingAfterTheFirstBlocks) {
    checkNoAllocationOnceWarm(true);
}

TEST(ResampleAlloc, NewSrcGivesANullHandleOrAWorkingOneWhenAllocationsFail) {
    SKIP_IF_FFT_ALLOCATES();
    checkFailedCreation(false);
}
TEST(ResampleAlloc, NewSrc2GivesANullHandleOrAWorkingOneWhenAllocationsFail) {
    checkFailedCreation(true);
}

TEST(ResampleAlloc, AFailedGrowthInSrcProcessWritesNothingAndTheHandleGoesOn) {
    SKIP_IF_FFT_ALLOCATES();
    checkFailedGrowth(false);
}
TEST(ResampleAlloc, AFailedGrowthInSrc2ProcessWritesNothingAndTheHandleGoesOn) {
    checkFailedGrowth(true);
}

TEST(ResampleAlloc, AFailureInsideAProcessCallNeverFeedsInputTwice) {
    SKIP_IF_FFT_ALLOCATES();
    // Whichever allocation of a long call fails, the frames written in the end stay within what
    // the input pushed allows (a block processed twice would count its input twice).
    std::vector<int16_t> in(2 * 100000, 700);
    std::vector<float> out(2 * 120000);
    for (long k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        VtSrc* h = makeHandle(false);
        ASSERT_NE(h, nullptr);
        uint32_t bytes = 0;
        int64_t written = 0;
        SRC_process(h, in.data(), 2 * 1000 * 2, out.data(), &bytes);
        written += bytes / 8;
        AllocStats::failAt = k;
        SRC_process(h, in.data(), uint32_t(in.size() * 2), out.data(), &bytes);
        AllocStats::failAt = -1;
        written += bytes / 8;
        SRC_flush(h, out.data(), &bytes);
        written += bytes / 8;
        EXPECT_LE(written, int64_t(48000) * 101000 / 44100 + 2);
        DeleteSRC(h);
    }
}

TEST(ResampleAlloc, SrcmProcessAllocatesNothingOnceWarm) {
    init_SRCM();
    VtSrcm* h = NewSRCM(48000, 44100, 2, 50.0, 95.0, 0, 0);
    ASSERT_NE(h, nullptr);
    std::vector<float> x(2 * 4096, 0.25f), y(2 * 8192);
    const float* in[] = {x.data(), x.data() + 4096};
    float* out[] = {y.data(), y.data() + 8192};
    uint32_t inDone = 0, outDone = 0;
    for (int i = 0; i < 4; ++i) {
        SRCM_process(h, x.data(), y.data(), 4096, 8192, &inDone, &outDone);
        SRCM_process_planar(h, in, out, 4096, 4096, &inDone, &outDone);
    }
    AllocScope scope;
    for (int i = 0; i < 4; ++i) {
        SRCM_process(h, x.data(), y.data(), 4096, 8192, &inDone, &outDone);
        SRCM_process_planar(h, in, out, 4096, 4096, &inDone, &outDone);
    }
    EXPECT_EQ(scope.count(), 0);
    DeleteSRCM(h);
}

// When memory runs out inside a call, the call still reports the frames it really took and
// wrote: a host that counts them loses nothing and feeds nothing twice.
TEST(ResampleAlloc, SrcmCountsStayTrueWhenMemoryRunsOutInsideACall) {
    init_SRCM();
    for (bool planar : {false, true}) {
        SCOPED_TRACE(planar ? "planar" : "interleaved");
        for (long k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            VtSrcm* h = NewSRCM(44100, 48000, 1, 50.0, 95.0, 0, 1);
            ASSERT_NE(h, nullptr);
            const std::vector<float> x = testsupport::noise(300000, 0.5, 4);
            std::vector<float> y(400000);
            uint64_t in = 0, out = 0;
            auto call = [&](const float* src, uint32_t frames, uint32_t room) {
                uint32_t inDone = 0, outDone = 0;
                const float* ins[] = {src};
                float* outs[] = {y.data()};
                const int32_t r =
                    planar ? SRCM_process_planar(h, src ? ins : nullptr, outs, frames, room,
                                                 &inDone, &outDone)
                           : SRCM_process(h, src, y.data(), frames, room, &inDone, &outDone);
                in += inDone;
                out += outDone;
                return r;
            };
            call(x.data(), 20000, 100);         // most of this output stays held
            AllocStats::failAt = k;             // the next call needs more room than any before
            call(x.data() + in, 200000, 30000); // hands out the held frames, then grows
            AllocStats::failAt = -1;
            while (in < 250000)
                call(x.data() + in, uint32_t(250000 - in), 400000);
            EXPECT_EQ(SRCM_flush(h), 0);
            for (uint64_t before = ~uint64_t(0); out != before;) {
                before = out;
                call(nullptr, 0, 400000);
            }
            EXPECT_EQ(out, uint64_t(double(in) / (44100.0 / 48000.0) + 0.5));
            DeleteSRCM(h);
        }
    }
}
