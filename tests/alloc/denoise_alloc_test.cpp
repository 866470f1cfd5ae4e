// The denoiser allocates at creation and when a call is longer than any before, never per
// block; a failed allocation during creation or growth leaves no object, no leak and no escape.
#include <vector>

#include <gtest/gtest.h>

#include "frame/c_api.h"
#include "restore/denoise_handle.h"
#include "support/alloc_counter.h"
#include "support/signals.h"

using namespace velotone;
using testsupport::AllocScope;
using testsupport::AllocStats;

namespace {
struct VtDenoiseHandle;
}

TEST(DenoiseAlloc, ProcessingAllocatesNothingInAnyMode) {
    std::vector<unsigned char> profile(NoiseProfileRecord::kBufferBytes, 0);
    auto in = testsupport::noise(2 * 4096, 0.1, 1);
    std::vector<float> out(in.size()), tail(2 * 2048);
    DenoiseHandle d(44100, 2, profile.data());
    d.setParam(kLearnProfile, 1.0f);
    d.process(in.data(), out.data(), 4096); // warm-up, and a profile to reduce with
    d.setParam(kLearnProfile, 0.0f);
    AllocScope scope;
    // Masking model, transients, residual shaping, adaptive tracking, bypass, reset and flush.
    const float settings[][3] = {{kMaxOversubtraction, 5.0f, 0}, {kTransientSensitivity, 3.0f, 0},
                                 {kResidualShaping, 50.0f, 0},   {kAdaptive, 1.0f, 0},
                                 {kNoiseOnly, 1.0f, 0},          {kEnabled, 0.0f, 0},
                                 {kResetProfile, 1.0f, 0}};
    for (const auto& s : settings) {
        d.setParam(int32_t(s[0]), s[1]);
        d.process(in.data(), out.data(), 4096);
        d.process(in.data(), out.data(), 333);
    }
    d.flush(tail.data());
    d.reset();
    d.process(in.data(), out.data(), 4096);
    EXPECT_EQ(scope.count(), 0);
}

TEST(DenoiseAlloc, CreationSurvivesEveryFailedAllocation) {
    std::vector<unsigned char> profile(NoiseProfileRecord::kBufferBytes, 0);
    const long allocations = testsupport::failEachCreationAllocation(
        [&] { return capi::create<VtDenoiseHandle, DenoiseHandle>(44100, 2, profile.data()); },
        [](auto* h) { capi::destroy<DenoiseHandle>(h); });
    EXPECT_GE(allocations, 5);
}

TEST(DenoiseAlloc, FailedGrowthLeavesTheHandleWorking) {
    DenoiseHandle d(44100, 1, nullptr);
    std::vector<float> in = testsupport::noise(20000, 0.1, 2), out(20000);
    AllocStats::failAt.store(1); // the second scratch buffer
    const int32_t n = capi::callOr<DenoiseHandle>(
        reinterpret_cast<VtDenoiseHandle*>(&d), int32_t{-1},
        [&](DenoiseHandle& h) { return h.process(in.data(), out.data(), 20000); });
    AllocStats::failAt.store(-1);
    EXPECT_EQ(n, -1);                      // the exception stayed inside the guard
    EXPECT_EQ(d.latencyRemaining(), 2048); // and nothing was consumed
    EXPECT_EQ(d.process(in.data(), out.data(), 20000), 20000 - 2048);
}
