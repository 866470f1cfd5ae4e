// The beat tracker allocates at creation only while it writes; a failed allocation anywhere
// leaves no escaping exception.
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_counter.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using testsupport::AllocScope;
using testsupport::AllocStats;

TEST(Bpm2Alloc, WritingAllocatesNothingAfterCreation) {
    for (int32_t rate : {44100, 48000}) {
        SCOPED_TRACE(rate);
        const std::vector<float> x = testsupport::musicLike(rate, size_t(rate) * 3, 2, 1);
        VtBPM2* h = NewBPM2(2, rate);
        ASSERT_NE(h, nullptr);
        // Opened after the signal and the tracker exist, so their allocations stay out of the
        // count.
        AllocScope scope;
        // pos counts interleaved samples and the write takes frames, hence the step of 2 * 777 and
        // the division by 2; the minimum shortens the last block.
        for (size_t pos = 0; pos < x.size(); pos += 2 * 777)
            BPM2_write(h, x.data() + pos, int32_t(std::min<size_t>(777, (x.size() - pos) / 2)));
        EXPECT_EQ(scope.count(), 0);
        DeleteBPM2(h);
    }
}

// Takes a tempo from an undisturbed run, then repeats the query on a fresh tracker with allocation
// k failing, for k = 0, 1, 2 and so on, until a query finishes without reaching the failure.
TEST(Bpm2Alloc, EveryFailedAllocationIsContained) {
    const std::vector<float> x = testsupport::musicLike(22050, 22050 * 9, 1, 2);
    float expected = 0.0f;
    {
        VtBPM2* h = NewBPM2(1, 22050);
        BPM2_write(h, x.data(), int32_t(x.size()));
        expected = BPM2_value(h, 60, 180);
        DeleteBPM2(h);
    }
    // The reference must be positive, or a failed query, which returns 0, would look like a good
    // one.
    ASSERT_GT(expected, 0.0f);
    // Creation: NULL or a working handle.
    testsupport::failEachCreationAllocation([] { return NewBPM2(1, 22050); },
                                            [](auto* h) { DeleteBPM2(h); });
    // The value: 0 (nothing found) or the tempo, never a crash.
    for (long k = 0;; ++k) {
        SCOPED_TRACE(k);
        VtBPM2* h = NewBPM2(1, 22050);
        BPM2_write(h, x.data(), int32_t(x.size()));
        // Armed only after creation and writing, so the failure can hit nothing but the query.
        AllocStats::failAt.store(k);
        const float bpm = BPM2_value(h, 60, 180);
        // Has to be read before the reset below, which stores the same -1. If the query makes n
        // allocations, k = n leaves 0 here and ends the loop.
        const bool failed = AllocStats::failAt.load() == -1;
        AllocStats::failAt.store(-1);
        DeleteBPM2(h);
        if (failed) {
            EXPECT_EQ(bpm, 0.0f);
            continue;
        }
        EXPECT_EQ(bpm, expected);
        break;
    }
}
