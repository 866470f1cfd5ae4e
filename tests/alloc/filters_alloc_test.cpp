// Biquad and EQ allocate only in New: per-block calls, redesigns included, make no allocation, and
// a failed allocation in New gives NULL without leaking.
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_counter.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using testsupport::AllocScope;
using testsupport::AllocStats;

TEST(FiltersAlloc, BiquadBlocksAllocateNothing) {
    VtBiquad* h = NewBiquad(64);
    ASSERT_NE(h, nullptr);
    std::vector<float> x = testsupport::noise(64 * 512, 0.5, 1);
    std::vector<float*> planes(64);
    for (size_t c = 0; c < 64; ++c)
        planes[c] = x.data() + c * 512;
    AllocScope scope;
    for (int i = 0; i < 20; ++i) {
        Biquad_set(h, i % 7, 0.01 + 0.02 * i, 0.8, i % 2 ? -3.0 : 3.0);
        Biquad_processinterleaved(h, x.data(), 512);
        Biquad_process(h, planes.data(), 512);
        if (i % 5 == 0)
            Biquad_flush(h);
        (void)Biquad_getchannels(h);
    }
    EXPECT_EQ(scope.count(), 0);
    DeleteBiquad(h);
}

TEST(FiltersAlloc, EqBlocksAndRedesignsAllocateNothing) {
    VtEQ* h = NewEQ(48000, 8);
    ASSERT_NE(h, nullptr);
    std::vector<float> in = testsupport::noise(8 * 1000, 0.5, 2), out(in.size());
    AllocScope scope;
    for (int i = 0; i < 10; ++i) {
        for (int k = 0; k < 31; ++k)
            EQ_setparam(h, VT_EQ_BAND_FIRST + k, float((i + k) % 7 - 3));
        EQ_setparam(h, VT_EQ_OUTPUT_GAIN_DB, -1.0f);
        EQ_process(h, in.data(), out.data(), 1000);
    }
    EXPECT_EQ(scope.count(), 0);
    DeleteEQ(h);
}

TEST(FiltersAlloc, FailedAllocationInNewGivesNull) {
    for (long k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        AllocStats::failAt = k;
        VtBiquad* b = NewBiquad(2);
        AllocStats::failAt = k;
        VtEQ* e = NewEQ(44100, 2);
        AllocStats::failAt = -1;
        // Each object is one allocation: the first failure gives NULL, later ones are not reached.
        EXPECT_EQ(b == nullptr, k == 0);
        EXPECT_EQ(e == nullptr, k == 0);
        DeleteBiquad(b);
        DeleteEQ(e);
    }
}
