// Transforms allocate nothing; creation under allocation failure gives null or a working engine.
#include <vector>

#include <gtest/gtest.h>

#include "analysis/fft/real_fft.h"
#include "filters/fft_engine.h"
#include "support/alloc_counter.h"
#include "velotone/velotone.h"

using testsupport::AllocScope;
using testsupport::AllocStats;
using velotone::FftDirection;
using velotone::FftEngine;
using velotone::FftKind;

// Each test sets up its engine and buffers first and then counts allocations across the
// transforms, or arms a failure and checks what is left behind. The engine and the C API are
// covered for real and complex sizes, and the double and float RealFft on both settings of its
// second CPU flag. Where a failure is injected, the outcome must be a null handle, a usable
// engine, or the previous size kept intact.
TEST(FftAlloc, EngineTransformsAllocateNothing) {
    // 16384 real and 8192 complex use the engine's own scratch, the others the stack.
    for (const auto& [n, kind] : {std::pair{32, FftKind::Real},
                                  {1920, FftKind::Real},
                                  {16384, FftKind::Real},
                                  {48, FftKind::Complex},
                                  {8192, FftKind::Complex}}) {
        SCOPED_TRACE(n);
        auto e = FftEngine::create(n, kind);
        ASSERT_NE(e, nullptr);
        // A complex transform of n points needs 2n floats, so both kinds get that much room; 48
        // complex points fill 96 floats.
        std::vector<float> a(2 * size_t(n), 0.25f), b(2 * size_t(n));
        std::vector<float> scratch(e->scratchSize());
        AllocScope scope;
        for (FftDirection d : {FftDirection::Forward, FftDirection::Backward}) {
            e->transform(a.data(), b.data(), d);
            // Input and output are the same buffer here, which the engine has to handle without
            // allocating a temporary copy.
            e->transform(b.data(), b.data(), d);
            e->transform(a.data(), b.data(), d, scratch.data());
        }
        EXPECT_EQ(scope.count(), 0);
    }
}

TEST(FftAlloc, ApiProcessAndMagnitudesAllocateNothing) {
    VtFFT* h = NewFFT(1024, VT_FFT_REAL);
    ASSERT_NE(h, nullptr);
    std::vector<float> x(1024, 0.5f), m(512);
    AllocScope scope;
    FFT_process(h, x.data(), x.data(), VT_FFT_FORWARD);
    FFT_magnitude(x.data(), m.data(), 1024);
    FFT_magnitude_sse2(x.data(), m.data(), 1024);
    EXPECT_EQ(scope.count(), 0);
    DeleteFFT(h);
}

TEST(FftAlloc, RealFftAllocatesOnlyWhenTheSizeChanges) {
    for (bool sse3 : {false, true}) {
        SCOPED_TRACE(sse3);
        auto f = velotone::createRealFft(velotone::CpuFeatures{true, sse3});
        f->prepare(4096);
        // A real transform of 4096 points has 4096 / 2 + 1 = 2049 bins, counting both DC and
        // Nyquist.
        std::vector<double> x(4096, 0.5), re(2049), im(2049);
        std::vector<float> xf(4096, 0.5f), ref(2049), imf(2049);
        AllocScope scope;
        // Preparing the size already in use must keep the existing tables, so it sits inside the
        // counted scope.
        f->prepare(4096);
        f->forwardDouble(x.data(), re.data(), im.data());
        f->forwardFloat(xf.data(), ref.data(), imf.data());
        f->inverse(x.data(), re.data(), im.data());
        EXPECT_EQ(scope.count(), 0);
    }
}

TEST(FftAlloc, CreateUnderAllocationFailureGivesNullOrAWorkingEngine) {
    testsupport::failEachAllocation([] { return NewFFT(16384, VT_FFT_REAL); },
                                    [](VtFFT* h, bool injected) {
                                        if (h == nullptr) {
                                            // A null handle is accepted only if a failure was
                                            // really injected; without one, creation has to
                                            // succeed.
                                            EXPECT_TRUE(injected);
                                            return;
                                        }
                                        std::vector<float> x(16384, 0.0f);
                                        // A unit impulse at index 0 has a flat spectrum, so the
                                        // unscaled forward transform gives a real part of 1 at
                                        // x[2].
                                        x[0] = 1.0f;
                                        FFT_process(h, x.data(), x.data(), VT_FFT_FORWARD);
                                        EXPECT_FLOAT_EQ(x[2], 1.0f);
                                        DeleteFFT(h);
                                    });
    // One counter drives two choices: parity picks the CPU flag and k / 2 picks the failing
    // allocation, so k = 5 runs with the flag off and fails allocation 2.
    for (long k = 0; k < 8; ++k) {
        auto f = velotone::createRealFft(velotone::CpuFeatures{true, k % 2 == 0});
        // This runs before the failure is armed, so the object holds a valid size to fall back on.
        f->prepare(64);
        AllocStats::failAt.store(k / 2);
        bool threw = false;
        try {
            f->prepare(128);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        // Disarmed before the check, so that no later allocation, the test framework's included,
        // can be made to fail.
        AllocStats::failAt.store(-1);
        // A throwing prepare must leave the old size of 64 in force. If the armed allocation is
        // never reached, the call succeeds and the size is 128.
        EXPECT_EQ(f->size(), threw ? 64u : 128u);
    }
}
