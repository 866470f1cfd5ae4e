// The dynamics families allocate only at creation: nothing per block, and a failed allocation
// during creation leaves no object and no escaping exception.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dynamics/la_compressor.h"
#include "dynamics/limiter.h"
#include "dynamics/noise_gate.h"
#include "frame/c_api.h"
#include "support/alloc_counter.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using namespace velotone;
using testsupport::AllocScope;
using testsupport::AllocStats;

namespace {
// The processors and buffers are built before an AllocScope opens, so the scope counts only the
// allocations of the parameter, process, reset and query calls that follow. A second test hands a
// create and a destroy callback to a helper that makes creation fail at one allocation after
// another. The handle type is only declared here, because the C API layer passes it around as a
// pointer.
struct VtCompressorHandle;
}

TEST(DynamicsAlloc, ProcessingAllocatesNothingAfterCreation) {
    auto in = testsupport::musicLike(44100, 3000, 2, 1);
    for (float& v : in)
        v *= 3.0f;
    std::vector<float> out(in.size()), work(in.size());
    auto limiter = std::make_unique<Limiter>(44100, 2);
    auto gate = std::make_unique<NoiseGate>(44100, 2);
    auto compressor = std::make_unique<LaCompressor>(44100, 2, 512);
    AllocScope scope;
    // The second pass runs on processors that have already been used and reset, and it moves the
    // lookahead from 0 to 1, so a buffer allocated lazily on either path would show up in the
    // count.
    for (int pass = 0; pass < 2; ++pass) {
        limiter->setParam(VT_LIMITER_THRESHOLD_DB, -10.0f);
        limiter->process(in.data(), out.data(), 3000);
        limiter->reset();
        gate->setParam(VT_NGATE_THRESHOLD_DB, -30.0f);
        gate->process(in.data(), out.data(), 3000);
        gate->reset();
        compressor->setParam(VT_LACOMPRESSOR_LOOKAHEAD, pass ? 1.0f : 0.0f);
        compressor->setParam(VT_LACOMPRESSOR_ATTACK_MS, 5.0f);
        work = in;                                          // same size: no allocation
        compressor->process(work.data(), out.data(), 3000); // longer than maxBlock
        compressor->reset();
        (void)compressor->staticLevel(-3.0f);
        (void)compressor->delay();
    }
    EXPECT_EQ(scope.count(), 0);
}

TEST(DynamicsAlloc, CompressorCreationSurvivesEveryFailedAllocation) {
    // The object type is named again in the destroy call because the incomplete handle type says
    // nothing about what it points to.
    const long allocations = testsupport::failEachCreationAllocation(
        [] { return capi::create<VtCompressorHandle, LaCompressor>(48000, 2, 1024); },
        [](auto* h) { capi::destroy<LaCompressor>(h); });
    EXPECT_GE(allocations, 5); // the object and its four buffers
}
