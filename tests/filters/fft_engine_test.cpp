/*
 * Tests FftEngine against double-precision transforms from fftref and against itself. Accuracy
 * tests feed noise through a forward transform, compare it with a reference in the same layout,
 * and then go backward; neither direction scales, so the round trip is divided by n. The remaining
 * tests demand identical bits however a transform is run: in place or not, with the caller's
 * scratch, from several threads, with or without AVX, or for a range of bins only. Real spectra
 * pack DC and Nyquist into the first two floats, which shapes most of the index arithmetic here.
 */
#include "filters/fft_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filters/fft_reference.h"
#include "support/signals.h"

using fftref::cd;
using velotone::FftDirection;
using velotone::FftEngine;
using velotone::FftKind;

namespace {

// Reference spectrum of a real signal in the ordered layout (DC, Nyquist, re/im pairs).
std::vector<double> orderedReference(const std::vector<float>& x) {
    // A real signal's upper bins are conjugates of the lower ones, and its DC and Nyquist bins
    // have no imaginary part, so n floats hold the whole spectrum. n must be even. For n = 32, bin
    // 3 sits at out[6] and out[7], and Nyquist, bin 16, at out[1].
    const size_t n = x.size();
    std::vector<cd> c(n);
    for (size_t i = 0; i < n; ++i)
        c[i] = double(x[i]);
    const std::vector<cd> X = fftref::dft(c, -1);
    std::vector<double> out(n);
    out[0] = X[0].real();
    out[1] = X[n / 2].real();
    for (size_t k = 1; k < n / 2; ++k) {
        out[2 * k] = X[k].real();
        out[2 * k + 1] = X[k].imag();
    }
    return out;
}

// x holds re/im pairs, so the transform length is half its size. A sign of -1 gives the forward
// transform and +1 the backward one; bins come out in natural order.
std::vector<double> complexReference(const std::vector<float>& x, int sign) {
    const size_t n = x.size() / 2;
    std::vector<cd> c(n);
    for (size_t i = 0; i < n; ++i)
        c[i] = cd(double(x[2 * i]), double(x[2 * i + 1]));
    const std::vector<cd> X = fftref::dft(c, sign);
    std::vector<double> out(2 * n);
    for (size_t k = 0; k < n; ++k) {
        out[2 * k] = X[k].real();
        out[2 * k + 1] = X[k].imag();
    }
    return out;
}

// A complex engine's size counts re/im pairs, so its buffers need two floats per point, while a
// real one needs one.
size_t floatsOf(const FftEngine& e) {
    return e.kind() == FftKind::Real ? size_t(e.size()) : 2 * size_t(e.size());
}

struct SizeCase {
    int32_t size;
    FftKind kind;
    bool accepted;
};

// The rows fit one rule: a positive multiple of 32 for real or 16 for complex, whose quotient has
// no prime factors but 2, 3 and 5. So 48 passes as complex (3 * 16) but not as real, and 7 * 32
// fails on the 7. 2147483616, close to the int32_t limit, is 32 * 67108863, and that quotient
// contains the prime 2731.
const SizeCase kSizes[] = {
    {32, FftKind::Real, true},          {64, FftKind::Real, true},
    {96, FftKind::Real, true},          {160, FftKind::Real, true},
    {1920, FftKind::Real, true},        {4096, FftKind::Real, true},
    {7 * 32, FftKind::Real, false},     {11 * 32, FftKind::Real, false},
    {16, FftKind::Real, false},         {48, FftKind::Real, false},
    {1000, FftKind::Real, false},       {0, FftKind::Real, false},
    {-32, FftKind::Real, false},        {2147483616, FftKind::Real, false},
    {16, FftKind::Complex, true},       {48, FftKind::Complex, true},
    {80, FftKind::Complex, true},       {1024, FftKind::Complex, true},
    {11 * 16, FftKind::Complex, false}, {8, FftKind::Complex, false},
    {24, FftKind::Complex, false},      {-16, FftKind::Complex, false},
};

TEST(FftEngine, CreateFollowsTheSizeRule) {
    for (const SizeCase& c : kSizes) {
        SCOPED_TRACE(testing::Message()
                     << c.size << (c.kind == FftKind::Real ? " real" : " complex"));
        auto e = FftEngine::create(c.size, c.kind);
        EXPECT_EQ(e != nullptr, c.accepted);
        EXPECT_EQ(FftEngine::accepts(c.size, c.kind), c.accepted);
        if (e) {
            EXPECT_EQ(e->size(), c.size);
            EXPECT_EQ(e->kind(), c.kind);
        }
    }
    // Any non-zero kind means complex.
    auto e = FftEngine::create(80, static_cast<FftKind>(7));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), FftKind::Complex);
}

// Every accepted shape of the factor list: powers of two, 3*2^k, 5*2^k, mixed 3/5 products,
// below and above the stack-scratch limit.
const int32_t kRealSizes[] = {32,   64,   96,   128,   160,   256,   288,  480,  512,
                              800,  864,  1024, 1536,  2048,  2400,  2560, 3072, 4096,
                              6144, 7200, 8192, 10240, 12288, 15360, 16384};
const int32_t kComplexSizes[] = {16,   32,   48,   64,   80,    144,   240,  256,  400,
                                 432,  512,  720,  1024, 1200,  1280,  2048, 3072, 3600,
                                 4096, 5120, 6144, 8192, 10240, 12288, 16384};

// Relative RMS error allowed for single precision. It grows with log2(n), as the number of passes
// does: 1e-6 at 32 points and 2e-6 at 1024.
double bound(int32_t n) {
    return 2e-7 * std::log2(double(n));
}

TEST(FftEngine, RealTransformMatchesDoubleDft) {
    for (int32_t n : kRealSizes) {
        SCOPED_TRACE(n);
        auto e = FftEngine::create(n, FftKind::Real);
        ASSERT_NE(e, nullptr);
        // The size is also the seed, so each length gets its own repeatable noise.
        const std::vector<float> x = testsupport::noise(size_t(n), 1.0, uint32_t(n));
        const std::vector<double> ref = orderedReference(x);
        std::vector<float> X(static_cast<size_t>(n)), back(static_cast<size_t>(n));
        e->transform(x.data(), X.data(), FftDirection::Forward);
        EXPECT_LE(fftref::relRms(X, ref, size_t(n)), bound(n));
        // Starts from the engine's own float spectrum, so the round trip carries the rounding of
        // both directions and still has to stay within the bound for one.
        e->transform(X.data(), back.data(), FftDirection::Backward);
        for (float& v : back)
            v /= float(n);
        EXPECT_LE(fftref::relRms(back, x, size_t(n)), bound(n));
    }
}

TEST(FftEngine, ComplexTransformMatchesDoubleDft) {
    for (int32_t n : kComplexSizes) {
        SCOPED_TRACE(n);
        auto e = FftEngine::create(n, FftKind::Complex);
        ASSERT_NE(e, nullptr);
        // Two floats per point; the division after the backward transform is still by n, the
        // number of complex points, not by the buffer length.
        const std::vector<float> x = testsupport::noise(2 * size_t(n), 1.0, uint32_t(n) + 7);
        std::vector<float> X(2 * size_t(n)), back(2 * size_t(n));
        e->transform(x.data(), X.data(), FftDirection::Forward);
        EXPECT_LE(fftref::relRms(X, complexReference(x, -1), 2 * size_t(n)), bound(n));
        e->transform(X.data(), back.data(), FftDirection::Backward);
        for (float& v : back)
            v /= float(n);
        EXPECT_LE(fftref::relRms(back, x, 2 * size_t(n)), bound(n));
    }
}

// Backward on its own, from an arbitrary spectrum, against the formulas with e^(+2 pi i kn/N).
TEST(FftEngine, BackwardMatchesInverseFormula) {
    // All five sizes are multiples of 32, so the same n can serve the real and the complex engine.
    for (int32_t n : {32, 96, 160, 1024, 1920}) {
        SCOPED_TRACE(n);
        auto real = FftEngine::create(n, FftKind::Real);
        const std::vector<float> spectrum = testsupport::noise(size_t(n), 1.0, 99);
        std::vector<float> x(static_cast<size_t>(n));
        real->transform(spectrum.data(), x.data(), FftDirection::Backward);
        std::vector<double> ref(static_cast<size_t>(n));
        for (int32_t j = 0; j < n; ++j) {
            // The two packed values come first: spectrum[0] is DC and adds equally to each sample,
            // spectrum[1] is Nyquist and alternates in sign with j.
            double acc = double(spectrum[0]) + double(spectrum[1]) * ((j % 2) ? -1.0 : 1.0);
            for (int32_t k = 1; k < n / 2; ++k) {
                const cd w = fftref::root((long long)k * j, n, 1);
                // Bins k and n - k are conjugates, so together they add twice the real part of
                // X[k] * w. Only k is stored, hence the factor 2 and the loop that ends before n /
                // 2.
                acc += 2.0 * (double(spectrum[size_t(2 * k)]) * w.real() -
                              double(spectrum[size_t(2 * k + 1)]) * w.imag());
            }
            ref[size_t(j)] = acc;
        }
        EXPECT_LE(fftref::relRms(x, ref, size_t(n)), bound(n));

        auto cplx = FftEngine::create(n, FftKind::Complex);
        const std::vector<float> cspec = testsupport::noise(2 * size_t(n), 1.0, 98);
        std::vector<float> cx(2 * size_t(n));
        cplx->transform(cspec.data(), cx.data(), FftDirection::Backward);
        EXPECT_LE(fftref::relRms(cx, complexReference(cspec, 1), 2 * size_t(n)), bound(n));
    }
}

// Guards the yardstick itself: the fast reference must agree with the plain sum, or errors
// reported by the other tests could come from fftref. The lengths include 30 and 100, which are no
// powers of two.
TEST(FftEngine, ReferenceFftAgreesWithDirectSum) {
    for (size_t n : {30u, 64u, 100u, 1536u}) {
        const std::vector<float> x = testsupport::noise(2 * n, 1.0, 5);
        std::vector<cd> c(n);
        for (size_t i = 0; i < n; ++i)
            c[i] = cd(double(x[2 * i]), double(x[2 * i + 1]));
        const auto a = fftref::fft(c, -1), b = fftref::directDft(c, -1);
        double err = 0;
        for (size_t i = 0; i < n; ++i)
            err = std::max(err, std::abs(a[i] - b[i]));
        EXPECT_LT(err, 1e-10) << n;
    }
}

TEST(FftEngine, KnownRealSpectra) {
    const int32_t n = 32;
    auto e = FftEngine::create(n, FftKind::Real);
    std::vector<float> out(n);

    const std::vector<float> imp = testsupport::impulse(n);
    e->transform(imp.data(), out.data(), FftDirection::Forward);
    // An impulse has 1 + 0i in each bin. Even indices hold real parts, or DC at 0, and so expect
    // 1, as does index 1, the real Nyquist value; the other odd indices hold imaginary parts and
    // expect 0.
    for (int32_t i = 0; i < n; ++i)
        EXPECT_NEAR(out[size_t(i)], (i % 2 == 0 || i == 1) ? 1.0f : 0.0f, 1e-6f) << i;

    // A constant signal is pure DC and must land in index 0 alone; one that alternates in sign is
    // pure Nyquist and must land in index 1 alone. Swapping the two packed slots would fail both.
    std::vector<float> ones(n, 1.0f), alt(n);
    for (int32_t i = 0; i < n; ++i)
        alt[size_t(i)] = (i % 2) ? -1.0f : 1.0f;
    e->transform(ones.data(), out.data(), FftDirection::Forward);
    for (int32_t i = 0; i < n; ++i)
        EXPECT_NEAR(out[size_t(i)], i == 0 ? float(n) : 0.0f, 1e-5f) << i;
    e->transform(alt.data(), out.data(), FftDirection::Forward);
    for (int32_t i = 0; i < n; ++i)
        EXPECT_NEAR(out[size_t(i)], i == 1 ? float(n) : 0.0f, 1e-5f) << i;

    // A cosine of 3 cycles lands in bin 3 only, real part N/2.
    for (int32_t i = 0; i < n; ++i)
        ones[size_t(i)] = float(std::cos(2 * M_PI * 3 * i / n));
    e->transform(ones.data(), out.data(), FftDirection::Forward);
    // Index 6 is the real part of bin 3. The value is 32 / 2 = 16 because the other half of the
    // cosine's energy belongs to the conjugate bin, which is not stored.
    for (int32_t i = 0; i < n; ++i)
        EXPECT_NEAR(out[size_t(i)], i == 6 ? n / 2.0f : 0.0f, 1e-5f) << i;
}

TEST(FftEngine, ComplexLayoutIsNaturalOrder) {
    // e^(2 pi i 5 n / N) puts N at bin 5; backward of a unit at bin 5 gives that exponential.
    const int32_t n = 48;
    auto e = FftEngine::create(n, FftKind::Complex);
    std::vector<float> x(2 * n), X(2 * n);
    for (int32_t i = 0; i < n; ++i) {
        x[size_t(2 * i)] = float(std::cos(2 * M_PI * 5 * i / n));
        x[size_t(2 * i + 1)] = float(std::sin(2 * M_PI * 5 * i / n));
    }
    e->transform(x.data(), X.data(), FftDirection::Forward);
    // A single complex exponential has no mirror image, so the full 48 appears at X[10] and all
    // else is zero. Output left in the order of the passes, or a flipped sign in the exponent,
    // would move the peak to another bin.
    for (int32_t k = 0; k < n; ++k) {
        EXPECT_NEAR(X[size_t(2 * k)], k == 5 ? float(n) : 0.0f, 2e-5f) << k;
        EXPECT_NEAR(X[size_t(2 * k + 1)], 0.0f, 2e-5f) << k;
    }
}

// In place, out of place, caller scratch and odd alignment all give the same bits; the input of
// an out-of-place call is untouched.
TEST(FftEngine, AllCallFormsGiveIdenticalResults) {
    for (const auto& [n, kind] : {std::pair{32, FftKind::Real},
                                  {256, FftKind::Real},
                                  {480, FftKind::Real},
                                  {2048, FftKind::Complex},
                                  {16384, FftKind::Real},
                                  {16, FftKind::Complex},
                                  {720, FftKind::Complex},
                                  {8192, FftKind::Complex}}) {
        SCOPED_TRACE(testing::Message() << n << (kind == FftKind::Real ? " real" : " complex"));
        auto e = FftEngine::create(n, kind);
        const size_t len = floatsOf(*e);
        const std::vector<float> x = testsupport::noise(len, 1.0, 3);
        for (FftDirection dir : {FftDirection::Forward, FftDirection::Backward}) {
            std::vector<float> in = x, out(len);
            e->transform(in.data(), out.data(), dir);
            EXPECT_TRUE(testsupport::bitEqual(x, in));

            std::vector<float> inplace = x;
            e->transform(inplace.data(), inplace.data(), dir);
            EXPECT_TRUE(testsupport::bitEqual(out, inplace));

            // Both the scratch here and the signal below start one float into their vectors, so
            // that the engine cannot count on 16-byte alignment from the caller. The extra element
            // makes room for the shift.
            std::vector<float> scratch(e->scratchSize() + 1), viaScratch(len);
            e->transform(x.data(), viaScratch.data(), dir, scratch.data() + 1);
            EXPECT_TRUE(testsupport::bitEqual(out, viaScratch));

            std::vector<float> shifted(len + 1);
            std::memcpy(shifted.data() + 1, x.data(), len * sizeof(float));
            e->transform(shifted.data() + 1, shifted.data() + 1, dir);
            EXPECT_TRUE(testsupport::bitEqual(out.data(), shifted.data() + 1, len));
        }
    }
}

TEST(FftEngine, OneEngineServesSeveralThreads) {
    auto e = FftEngine::create(1024, FftKind::Real);
    const std::vector<float> x = testsupport::noise(1024, 1.0, 11);
    std::vector<float> expected(1024);
    e->transform(x.data(), expected.data(), FftDirection::Forward);
    // One int per thread, because neighbouring ints are separate memory locations; the packed bits
    // of a vector<bool> would make the threads' writes race.
    std::vector<int> ok(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<float> buf(1024);
            bool same = true;
            for (int i = 0; i < 200; ++i) {
                // The transform overwrites buf, so the input is copied in again for each of the
                // 200 rounds.
                buf = x;
                e->transform(buf.data(), buf.data(), FftDirection::Forward);
                same = same && std::memcmp(buf.data(), expected.data(), 1024 * sizeof(float)) == 0;
            }
            ok[size_t(t)] = same;
        });
    // The results are read only after every thread has been joined, which is what makes their
    // writes to ok visible here.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_TRUE(ok[size_t(t)]) << t;
}

} // namespace

namespace {

// With AVX the passes run VEX-encoded; they must give the SSE bits.
TEST(FftEngine, VexEncodedPassesGiveTheSseBits) {
    const velotone::CpuFeatures host = velotone::queryCpuFeatures();
    // Without AVX both engines would be built from the same features and the comparison would
    // prove nothing.
    if (!host.avx)
        GTEST_SKIP() << "the processor or the operating system lacks AVX";
    // A copy of the host's features with only AVX cleared, so the two engines differ in nothing
    // else.
    velotone::CpuFeatures sseOnly = host;
    sseOnly.avx = false;
    for (const auto& [n, kind] : {std::pair{32, FftKind::Real},
                                  {96, FftKind::Real},
                                  {160, FftKind::Real},
                                  {4096, FftKind::Real},
                                  {7200, FftKind::Real},
                                  {16, FftKind::Complex},
                                  {240, FftKind::Complex},
                                  {2000, FftKind::Complex}}) {
        SCOPED_TRACE(testing::Message() << n << (kind == FftKind::Real ? " real" : " complex"));
        auto sse = FftEngine::create(n, kind, sseOnly), vex = FftEngine::create(n, kind, host);
        ASSERT_NE(sse, nullptr);
        ASSERT_NE(vex, nullptr);
        const size_t len = floatsOf(*sse);
        const std::vector<float> x = testsupport::noise(len, 1.0, 17);
        for (FftDirection dir : {FftDirection::Forward, FftDirection::Backward}) {
            std::vector<float> a(len), b(len);
            sse->transform(x.data(), a.data(), dir);
            vex->transform(x.data(), b.data(), dir);
            // Exact equality means both paths must do the same float operations in the same order;
            // a fused multiply-add in one of them would round differently and show up here.
            EXPECT_TRUE(testsupport::bitEqual(a, b));
        }
    }
}

} // namespace

namespace {

// Large sizes: a few bins of the forward transform against their direct sums in double, and the
// round trip over the whole signal.
TEST(FftEngine, LargeSizesSpotChecked) {
    for (const auto& [n, kind] :
         {std::pair{3 * 131072, FftKind::Real}, {5 * 65536, FftKind::Complex}}) {
        SCOPED_TRACE(n);
        auto e = FftEngine::create(n, kind);
        ASSERT_NE(e, nullptr);
        const size_t len = floatsOf(*e);
        const std::vector<float> x = testsupport::noise(len, 1.0, 23);
        std::vector<float> X(len), back(len);
        e->transform(x.data(), X.data(), FftDirection::Forward);
        const bool real = kind == FftKind::Real;
        double errSq = 0, refSq = 0;
        // A full direct transform would cost n * n steps, so only six bins are summed. All of them
        // lie from 1 to n / 2 - 1, clear of the packed first pair, so the same indexing works for
        // real and complex output.
        for (long long k :
             {1LL, 2LL, 777LL, (long long)n / 3, (long long)n / 2 - 1, (long long)n / 2 - 5}) {
            cd acc = 0;
            for (long long j = 0; j < n; ++j) {
                const cd v = real ? cd(double(x[size_t(j)]), 0.0)
                                  : cd(double(x[size_t(2 * j)]), double(x[size_t(2 * j + 1)]));
                // j * k can reach about 7.7e10 here, far beyond 32 bits, hence the long long
                // counters. The root repeats every n steps, so reducing the product modulo n
                // leaves it unchanged and keeps the angle small.
                acc += v * fftref::root(j * k % n, n, -1);
            }
            const cd got{double(X[size_t(2 * k)]), double(X[size_t(2 * k + 1)])};
            // Errors are pooled over the six bins before dividing, so a bin that happens to be
            // almost empty cannot blow up the ratio.
            errSq += std::norm(got - acc);
            refSq += std::norm(acc);
        }
        EXPECT_LE(std::sqrt(errSq / refSq), 2e-7 * std::log2(double(n)));
        e->transform(X.data(), back.data(), FftDirection::Backward);
        for (float& v : back)
            v /= float(n);
        EXPECT_LE(fftref::relRms(back, x, len), 2e-7 * std::log2(double(n)));
    }
}

} // namespace

namespace {

// transformPairs keeps transform()'s bits in the pairs asked for, with and without the folded
// radix-2 join (4096 folds, 2048 and 8192 do not), for both instruction sets, in place too.
TEST(FftEngine, PairRangeMatchesTheWholeTransformBitForBit) {
    const velotone::CpuFeatures host = velotone::queryCpuFeatures();
    velotone::CpuFeatures sseOnly = host;
    sseOnly.avx = false;
    for (const velotone::CpuFeatures& cpu : {sseOnly, host}) {
        for (int n : {64, 96, 2048, 4096, 8192}) {
            auto e = FftEngine::create(n, FftKind::Real, cpu);
            ASSERT_NE(e, nullptr);
            std::vector<float> x = testsupport::noise(size_t(n), 1.0, 5);
            std::fill(x.begin() + n / 2, x.end(), 0.0f); // a zero-padded frame, as bands use
            std::vector<float> whole(static_cast<size_t>(n));
            e->transform(x.data(), whole.data(), FftDirection::Forward);
            const int h = n / 2;
            // Half-open ranges of pairs, where pair k is floats 2k and 2k + 1 and pair 0 holds DC
            // and Nyquist. They cover both ends, the middle around h / 2, a single pair and the
            // empty range.
            for (const auto& [lo, hi] : {std::pair{0, 1},
                                         {0, 29},
                                         {26, 121},
                                         {115, 252},
                                         {h / 2 - 3, h / 2 + 4},
                                         {h / 2 - 20, h / 2 + 30},
                                         {h - 30, h - 10},
                                         {235, h},
                                         {h - 1, h},
                                         {7, 7}}) {
                // The list is shared by all sizes, so ranges that do not fit are dropped. At n =
                // 64, h is 32: {26, 121} ends too late, {235, h} is reversed, and {h / 2 - 20, h /
                // 2 + 30} becomes {-4, 46}, so its negative start is never passed on.
                if (hi > h || lo > hi)
                    continue;
                SCOPED_TRACE(testing::Message() << (cpu.avx ? "avx " : "sse ") << n << " [" << lo
                                                << ", " << hi << ")");
                // Prefilled with NaN, so a float inside the range that the call fails to write
                // cannot match the whole transform. What happens to floats outside the range is
                // not checked.
                std::vector<float> part(size_t(n), std::nanf("")), inPlace = x;
                e->transformPairs(x.data(), part.data(), lo, hi);
                e->transformPairs(inPlace.data(), inPlace.data(), lo, hi);
                const std::vector<float> want(whole.begin() + 2 * lo, whole.begin() + 2 * hi);
                EXPECT_TRUE(testsupport::bitEqual(
                    std::vector<float>(part.begin() + 2 * lo, part.begin() + 2 * hi), want));
                EXPECT_TRUE(testsupport::bitEqual(
                    std::vector<float>(inPlace.begin() + 2 * lo, inPlace.begin() + 2 * hi), want));
            }
        }
    }
}

} // namespace
