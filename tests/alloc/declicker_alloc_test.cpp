// The declicker allocates when it is built or rebuilt, never per block; a failed allocation
// leaves no object, or keeps the running build.
#include <vector>

#include <gtest/gtest.h>

#include "frame/c_api.h"
#include "restore/declicker.h"
#include "support/alloc_counter.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using namespace velotone;
using testsupport::AllocScope;
using testsupport::AllocStats;

namespace {
// Only names the handle type for capi::create; it needs no definition.
struct VtDeclickerHandle;
}

TEST(DeclickerAlloc, ProcessingAllocatesNothingAfterABuild) {
    auto in = testsupport::musicLike(44100, 2000, 2, 1);
    // The step is odd, so the clicks alternate between the two interleaved channels: 300 is in the
    // first, 697 in the second.
    for (size_t i = 300; i < in.size(); i += 397)
        in[i] += 0.8f; // clicks, so the interpolation runs
    std::vector<float> out((2000 + 512) * 2);
    Declicker d(44100, 2);
    // The new order takes effect in the next process call, so the call with 0 frames below must
    // come before the scope opens.
    d.setParam(VT_DECLICKER_ORDER, 10.0f);
    (void)d.process(in.data(), out.data(), 0); // the rebuild allocates
    AllocScope scope;
    // The second pass runs the same calls on the state that flush and reset leave behind.
    for (int pass = 0; pass < 2; ++pass) {
        int n = d.process(in.data(), out.data(), 1000);
        // Offset 2000 is 1000 stereo frames into the input; the output continues after the n
        // frames the first call returned.
        n += d.process(in.data() + 2000, out.data() + 2 * n, 1000);
        (void)d.flush(nullptr, out.data());
        d.reset();
        d.setParam(VT_DECLICKER_ORDER, 10.0f); // unchanged: no rebuild
        (void)d.delay();
    }
    EXPECT_EQ(scope.count(), 0);
}

TEST(DeclickerAlloc, CreationSurvivesEveryFailedAllocation) {
    testsupport::failEachCreationAllocation(
        [] { return capi::create<VtDeclickerHandle, Declicker>(44100, 2); },
        [](auto* h) { capi::destroy<Declicker>(h); });
}

// Compares a declicker whose change of order fails with a reference that was never asked to
// change. Each k uses a new object, so one failure cannot affect the next round.
TEST(DeclickerAlloc, AFailedRebuildKeepsTheRunningSettings) {
    const auto in = testsupport::musicLike(44100, 1200, 1, 2);
    Declicker ref(44100, 1);
    // This parameter is not the order itself: 2 gives order 8 and delay 64, and 5 gives order 17.
    ref.setParam(VT_DECLICKER_ORDER, 2.0f); // P 8, N 64
    std::vector<float> want(1200 + 64), got(1200 + 64);
    (void)ref.process(in.data(), want.data(), 0);
    const int wantN = ref.process(in.data(), want.data(), 1200);
    for (long k = 0;; ++k) {
        SCOPED_TRACE(k);
        Declicker d(44100, 1);
        d.setParam(VT_DECLICKER_ORDER, 2.0f);
        (void)d.process(in.data(), got.data(), 0);
        // Still pending when the failure is armed, so the rebuild inside the next process call is
        // what fails.
        d.setParam(VT_DECLICKER_ORDER, 5.0f);
        AllocStats::failAt.store(k);
        const int n = d.process(in.data(), got.data(), 1200);
        const bool failed = AllocStats::failAt.load() == -1;
        AllocStats::failAt.store(-1);
        // Allocation k was never reached, so the rebuild succeeded and every earlier one has been
        // tried.
        if (!failed) {
            EXPECT_EQ(d.order(), 17);
            break;
        }
        EXPECT_EQ(d.order(), 8); // dropped; the old build ran
        EXPECT_EQ(d.delay(), 64);
        ASSERT_EQ(n, wantN);
        // Identical bits show that the failed rebuild disturbed neither the coefficients nor the
        // signal state.
        EXPECT_TRUE(testsupport::bitEqual(want.data(), got.data(), size_t(n)));
    }
}
