// Allocation behaviour of the Loudness, Matrix, DSP and BPM families: nothing per block, growth
// only for longer calls, and creation that survives a failing allocation at any point.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_counter.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using testsupport::AllocScope;
using testsupport::AllocStats;

TEST(DepsAlloc, LoudnessWritesAllocateNothing) {
    VtLoudness* h = NewLoudness(2, 48000);
    const std::vector<float> x = testsupport::musicLike(48000, 131072 + 5000, 2, 1);
    // Comes before the scope, so anything a first write might allocate is not counted.
    ASSERT_TRUE(Loudness_write(h, x.data(), 4800));
    {
        AllocScope scope;
        EXPECT_TRUE(Loudness_write(h, x.data(), uint32_t(x.size()))); // longer than one buffer
        // Inside the scope too, so reading the value must not allocate either.
        EXPECT_NE(Loudness_value(h), VT_LOUDNESS_NO_RESULT);
        EXPECT_EQ(scope.count(), 0);
    }
    DeleteLoudness(h);
}

TEST(DepsAlloc, MatrixPlanesGrowOnceForALongerCall) {
    VtMatrix* h = NewMatrix(6, 2, 0, 0, nullptr, 0);
    const std::vector<float> in = testsupport::noise(6 * 10000, 1.0, 3);
    std::vector<float> out(2 * 10000), again(2 * 10000);
    const struct {
        int frames;
        long allocations;
    } calls[] = {{100, 0}, {8192, 0}, {10000, 8}, {100, 0}, {10000, 0}};
    // The order of the table matters: 100 and 8192 frames fit the planes made at creation, 10000
    // makes all eight grow, and the last two rows show that the larger planes are kept. Ending on
    // 10000 frames leaves a full mix in out for the comparison below.
    for (const auto& c : calls) {
        // Placed ahead of the scope because building the trace message may allocate.
        SCOPED_TRACE(c.frames);
        AllocScope scope;
        Matrix_process(h, out.data(), in.data(), c.frames);
        EXPECT_EQ(scope.count(), c.allocations); // 6 input and 2 output planes
    }
    // When growing fails the call still mixes everything, in pieces of the planes it has.
    VtMatrix* tight = NewMatrix(6, 2, 0, 0, nullptr, 0);
    // Fails the very first growth; set after NewMatrix so that creation itself is not hit.
    AllocStats::failAt = 0;
    Matrix_process(tight, again.data(), in.data(), 10000);
    // Disarmed before the comparison, so that a failure left over cannot strike the test
    // framework.
    AllocStats::failAt = -1;
    EXPECT_TRUE(testsupport::bitEqual(out, again));
    DeleteMatrix(tight);
    DeleteMatrix(h);
}

// For each family, k rises until creation returns a handle. If creation makes n allocations, k = n
// lets it finish with the counter at 0, so the next allocation, in the calls that use the handle,
// is the one that fails.
TEST(DepsAlloc, CreationSurvivesAFailedAllocationAnywhere) {
    const std::vector<float> x = testsupport::musicLike(44100, 4410, 2, 2);
    // Sized for the largest output here, 2205 frames of the six-channel matrix.
    std::vector<float> out(6 * 2205); // the test itself allocates nothing while failures are armed
    struct Family {
        const char* name;
        std::function<bool()> createUseDestroy; // false: creation gave NULL
    };
    // The closures are stored before any failure is armed, because std::function may allocate when
    // it is built.
    const Family families[] = {
        {"Loudness",
         [&] {
             VtLoudness* h = NewLoudness(2, 44100);
             if (h == nullptr)
                 return false;
             EXPECT_TRUE(Loudness_write(h, x.data(), uint32_t(x.size())));
             DeleteLoudness(h);
             return true;
         }},
        {"Matrix",
         [&] {
             VtMatrix* h = NewMatrix(2, 6, 0, 0, nullptr, 0);
             if (h == nullptr)
                 return false;
             Matrix_process(h, out.data(), x.data(), 2205);
             DeleteMatrix(h);
             return true;
         }},
        {"DSP",
         [&] {
             VtDSP* h = NewDSP();
             if (h == nullptr)
                 return false;
             // Runs while the failure may still be armed, so an allocation made here or in
             // DSP_putsamples can be the one that fails.
             DSP_init(h, 44100, 2, 10, 0, 0, false, true);
             DSP_putsamples(h, x.data(), 2205);
             DeleteDSP(h);
             return true;
         }},
        {"BPM",
         [&] {
             VtBPM* h = NewBPM(2, 44100);
             if (h == nullptr)
                 return false;
             BPM_write(h, x.data(), 2205);
             DeleteBPM(h);
             return true;
         }},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        bool created = false;
        // The limit of 200 keeps a family whose creation never succeeds from looping for ever; the
        // check after the loop then reports it.
        for (long k = 0; k < 200 && !created; ++k) {
            AllocStats::failAt = k;
            created = f.createUseDestroy();
            AllocStats::failAt = -1;
        }
        EXPECT_TRUE(created);
    }
}
