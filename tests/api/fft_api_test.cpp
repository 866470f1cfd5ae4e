// The FFT family through the public header.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/handle_ptr.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using FftPtr = testsupport::HandlePtr<&DeleteFFT>;

// One row of the creation table. The flag says whether NewFFT must return a handle for that size
// and kind.
struct NewCase {
    int32_t size, kind;
    bool handle;
};
// The accepted real sizes are multiples of 32 and the accepted complex ones multiples of 16, with
// what remains built from 2, 3 and 5: 3840 = 32 * 2^3 * 3 * 5. A factor of 7 or 11 is refused.
// Size 48 appears twice: refused as real, accepted with kind -3, so an unknown kind does not
// follow the real rule.
const NewCase kNew[] = {{32, VT_FFT_REAL, true},
                        {3 * 32, VT_FFT_REAL, true},
                        {7 * 32, VT_FFT_REAL, false},
                        {48, VT_FFT_REAL, false},
                        {16, VT_FFT_REAL, false},
                        {0, VT_FFT_REAL, false},
                        {-64, VT_FFT_REAL, false},
                        {5 * 16, VT_FFT_COMPLEX, true},
                        {11 * 16, VT_FFT_COMPLEX, false},
                        {8, VT_FFT_COMPLEX, false},
                        {48, -3, true},
                        {3840, VT_FFT_REAL, true}};

TEST(FftApi, NewReturnsNullForUnusableSizes) {
    for (const NewCase& c : kNew) {
        SCOPED_TRACE(testing::Message() << c.size << " kind " << c.kind);
        FftPtr h(NewFFT(c.size, c.kind));
        EXPECT_EQ(h != nullptr, c.handle);
    }
    // Deleting null has no result to compare, so the check is that the call returns.
    DeleteFFT(nullptr);
    FFT_process(nullptr, nullptr, nullptr, VT_FFT_FORWARD); // no handle: nothing happens
}

TEST(FftApi, RealImpulseAndRoundTrip) {
    FftPtr h(NewFFT(32, VT_FFT_REAL));
    ASSERT_NE(h, nullptr);
    std::vector<float> x = testsupport::impulse(32), X(32);
    FFT_process(h.get(), x.data(), X.data(), VT_FFT_FORWARD);
    // A unit impulse has real part 1 and imaginary part 0 in every bin. The 17 bins of a 32-point
    // real transform fit 32 floats because DC and Nyquist are purely real and share the first
    // pair. Slot 1 is therefore Nyquist and reads 1, while the other odd slots are imaginary parts
    // and read 0.
    for (int i = 0; i < 32; ++i)
        EXPECT_NEAR(X[size_t(i)], (i % 2 == 0 || i == 1) ? 1.0f : 0.0f, 1e-6f) << i;

    // Any non-zero direction is backward; in place gives N x.
    const std::vector<float> sig = testsupport::noise(96, 0.5, 2);
    FftPtr h96(NewFFT(96, VT_FFT_REAL));
    std::vector<float> buf = sig;
    FFT_process(h96.get(), buf.data(), buf.data(), VT_FFT_FORWARD);
    // Neither direction divides by N, so a sample of 0.25 comes back as 24.
    FFT_process(h96.get(), buf.data(), buf.data(), 5);
    for (size_t i = 0; i < 96; ++i)
        EXPECT_NEAR(buf[i], 96.0f * sig[i], 1e-4f) << i;
}

TEST(FftApi, ComplexKindIsInterleavedNaturalOrder) {
    FftPtr h(NewFFT(80, VT_FFT_COMPLEX));
    ASSERT_NE(h, nullptr);
    std::vector<float> X(160, 0.0f), x(160);
    X[2 * 3] = 1.0f; // unit at bin 3
    // The backward transform uses the positive exponent and no scaling, so bin 3 becomes cos + i
    // sin of 3n/80 turns. At n = 20 that is three quarters of a turn, giving (0, -1); the opposite
    // sign convention would give (0, 1).
    FFT_process(h.get(), X.data(), x.data(), VT_FFT_BACKWARD);
    for (int n = 0; n < 80; ++n) {
        EXPECT_NEAR(x[size_t(2 * n)], std::cos(2 * M_PI * 3 * n / 80), 1e-6) << n;
        EXPECT_NEAR(x[size_t(2 * n + 1)], std::sin(2 * M_PI * 3 * n / 80), 1e-6) << n;
    }
}

using MagnitudeFn = void (*)(const float*, float*, int32_t);
// Pairs a function with its name, so that one loop can run the same checks on the scalar and the
// SSE2 export and a failure tells which one broke.
struct MagnitudeVariant {
    const char* name;
    MagnitudeFn fn;
};
const MagnitudeVariant kMagnitudes[] = {{"FFT_magnitude", FFT_magnitude},
                                        {"FFT_magnitude_sse2", FFT_magnitude_sse2}};

// Input in an exactly sized heap block (the sanitizer build sees any read past it), output in a
// guarded buffer (sentinels see any write past n/2).
TEST(FftApi, MagnitudesTouchExactlyTheirRange) {
    for (const MagnitudeVariant& v : kMagnitudes) {
        for (int32_t n : {-5, 0, 1, 2, 3, 8, 9, 10, 14, 16, 19, 22, 37}) {
            SCOPED_TRACE(testing::Message() << v.name << " n=" << n);
            // The guard keeps -5 from becoming a huge size_t: -5 / 2 is -2, which would wrap. Odd
            // lengths round down, so n = 9 means 4 pairs and the ninth float must not be read.
            const size_t h = n > 1 ? size_t(n / 2) : 0;
            std::unique_ptr<float[]> spectrum(new float[2 * h]);
            for (size_t i = 0; i < 2 * h; ++i)
                spectrum[i] = float(i % 7) - 3.0f;
            testsupport::GuardedBuffer<float> out(h);
            v.fn(spectrum.get(), out.data(), n);
            EXPECT_TRUE(out.intact());
            // The inputs are whole numbers from -3 to 3, so the squares and their sums are exact
            // in float and the results can be compared without a tolerance.
            for (size_t k = 0; k < h; ++k)
                EXPECT_EQ(out.data()[k], std::sqrt(spectrum[2 * k] * spectrum[2 * k] +
                                                   spectrum[2 * k + 1] * spectrum[2 * k + 1]))
                    << k;
        }
    }
}

TEST(FftApi, FirstMagnitudeCombinesDcAndNyquist) {
    // Pairs chosen for exact roots: (3, 4) gives 5, (1, 0) gives 1, (0, -2) gives 2 and (6, 8)
    // gives 10. The first pair holds DC and Nyquist, yet goes through the same formula as the
    // others.
    const float spectrum[8] = {3.0f, 4.0f, 1.0f, 0.0f, 0.0f, -2.0f, 6.0f, 8.0f};
    for (const MagnitudeVariant& v : kMagnitudes) {
        SCOPED_TRACE(v.name);
        float m[4];
        v.fn(spectrum, m, 8);
        EXPECT_EQ(m[0], 5.0f);
        EXPECT_EQ(m[1], 1.0f);
        EXPECT_EQ(m[2], 2.0f);
        EXPECT_EQ(m[3], 10.0f);
    }
}

// Every length 0 .. 4*4+3 pairs and one long odd one, start offsets 0..3 floats, edge values:
// the vector path gives the scalar bits.
TEST(FftApi, VectorMagnitudesEqualScalar) {
    const float inf = std::numeric_limits<float>::infinity();
    // Besides signed zeros, infinities and NaN, the list has values whose squares leave the normal
    // float range: 3e19 squared overflows to infinity, 1e-20 squared is subnormal and 0x1p-149
    // squared underflows to zero.
    const float edge[] = {0.0f,      -0.0f,
                          0x1p-149f, -1.0f,
                          1.0f,      inf,
                          -inf,      std::numeric_limits<float>::quiet_NaN(),
                          3e19f,     0x1.fffffep127f,
                          0.5f,      1e-20f};
    const size_t edges = sizeof(edge) / sizeof(edge[0]);
    std::vector<int32_t> lengths;
    // Odd pair counts also get an odd n: h = 3 gives 7, h = 4 gives 8. Both kinds of length thus
    // pass through the loop remainders.
    for (int32_t h = 0; h <= 19; ++h)
        lengths.push_back(2 * h + (h % 2));
    lengths.push_back(2 * 1001 + 1);
    for (int32_t n : lengths)
        for (size_t offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " offset " << offset);
            const size_t h = size_t(n / 2);
            std::vector<float> spectrum(2 * h + offset);
            const std::vector<float> noise = testsupport::noise(2 * h + 1, 2.0, uint32_t(n));
            // Every fifth float is an edge value. Five is odd, so they fall on real and imaginary
            // slots in turn. The short lengths reach only the first eight entries (i = 35 is the
            // last hit below 38); the last four need the 2003 length.
            for (size_t i = 0; i < 2 * h; ++i)
                spectrum[offset + i] = (i % 5 == 0) ? edge[(i / 5) % edges] : noise[i];
            // The extra element holds 9 in both buffers, so a write past the end by one function
            // alone shows up in the comparison. It also keeps the vectors non-empty for n = 0.
            std::vector<float> a(h + 1, 9.0f), b(h + 1, 9.0f);
            FFT_magnitude(spectrum.data() + offset, a.data(), n);
            FFT_magnitude_sse2(spectrum.data() + offset, b.data(), n);
            // Bits are compared because NaN never equals itself and 0.0 == -0.0 would hide a lost
            // sign.
            EXPECT_TRUE(testsupport::bitEqual(a, b));
        }
}

} // namespace
