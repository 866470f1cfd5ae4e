// Framing and onset values of the beat tracker against an independent long-double DFT.
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/beat/bpm2_detector.h"
#include "analysis/beat/onset_function.h"
#include "support/signals.h"

using velotone::Bpm2Detector;
using velotone::OnsetFunction;

namespace {

// |X[k]| of the periodic-Hann-windowed first n samples, k < n/2, in long double.
std::vector<long double> referenceMagnitudes(const std::vector<float>& x, uint32_t N, uint32_t n) {
    const long double pi = 3.141592653589793238462643383279502884L;
    std::vector<std::complex<long double>> turn(n);
    std::vector<long double> xw(n);
    for (uint32_t j = 0; j < n; ++j) {
        // The n unit roots are tabulated once. The sum below looks them up by j * k modulo n,
        // which avoids the cosine of large angles.
        turn[j] = std::polar(1.0L, -2 * pi * j / n);
        // The window has length N although only n samples enter the sum: for N = 1114 it is cut
        // off at sample 1024, before it has returned to zero.
        xw[j] = (0.5L - 0.5L * std::cos(2 * pi * j / N)) * static_cast<long double>(x[j]);
    }
    std::vector<long double> mag(n / 2);
    for (uint32_t k = 0; k < n / 2; ++k) {
        std::complex<long double> s = 0;
        for (uint32_t j = 0; j < n; ++j)
            s += xw[j] * turn[(uint64_t(j) * k) % n];
        mag[k] = std::abs(s);
    }
    return mag;
}

} // namespace

TEST(BeatFraming, HopAndBlockFollowTheRate) {
    struct Case {
        int32_t rate;
        uint32_t step, transform;
    };
    // The expected steps equal 512 * rate / 44100 truncated, but at least 1: 48000 gives 557.3, so
    // 557. The transform is the largest power of two within two steps, 1024 out of 1114.
    const Case cases[] = {
        {44100, 512, 1024}, {48000, 557, 1024}, {22050, 256, 512}, {96000, 1114, 2048},
        {8000, 92, 128},    {11025, 128, 256},  {1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Bpm2Detector d(1, c.rate);
        EXPECT_EQ(d.stepSize(), c.step);
        EXPECT_EQ(d.blockSize(), 2 * c.step);
        OnsetFunction f(2 * c.step);
        EXPECT_EQ(f.transformSize(), c.transform);
        EXPECT_EQ(f.halfLength(), c.step);
    }
}

TEST(BeatOnset, ValuesAreSpectralDifferencesOfWindowedBlocks) {
    for (uint32_t N : {1024u, 1114u}) { // 44100 and 48000 Hz: power of two and not
        SCOPED_TRACE(N);
        OnsetFunction f(N);
        const uint32_t n = f.transformSize();
        ASSERT_EQ(n, 1024u);
        const std::vector<float> a = testsupport::noise(N, 0.5, 7);
        const std::vector<float> b = testsupport::noise(N, 0.25, 8);
        const std::vector<long double> ma = referenceMagnitudes(a, N, n);
        const std::vector<long double> mb = referenceMagnitudes(b, N, n);

        // Against the empty history the value is the sum of the magnitudes.
        long double sum = 0;
        for (long double m : ma)
            sum += m;
        EXPECT_NEAR(f.processFrame(a.data()), double(sum), double(sum) * 1e-5);
        // For N = 1114 the half length is 557 but the transform yields only 512 bins; the other 45
        // must stay zero so that they add nothing to the value.
        for (uint32_t k = n / 2; k < f.halfLength(); ++k)
            ASSERT_EQ(f.magnitude()[k], 0.0f) << k;

        long double diff = 0;
        for (size_t k = 0; k < mb.size(); ++k)
            diff += std::sqrt(std::fabs(mb[k] * mb[k] - ma[k] * ma[k]));
        // The tolerance is wider than above because subtracting nearly equal squares magnifies the
        // float rounding.
        EXPECT_NEAR(f.processFrame(b.data()), double(diff), double(diff) * 1e-4);

        // The same spectrum again, and silence after silence, differ by exactly nothing.
        EXPECT_EQ(f.processFrame(b.data()), 0.0);
        const std::vector<float> silence(N, 0.0f);
        // Going from noise to silence still gives a positive value, as the difference is taken
        // without its sign. Only the second silent block meets a silent history.
        EXPECT_GT(f.processFrame(silence.data()), 0.0);
        EXPECT_EQ(f.processFrame(silence.data()), 0.0);
    }
}

TEST(BeatOnset, VectorMagnitudesMatchTheScalarLoop) {
    std::vector<float> re = testsupport::noise(600, 1.0, 3), im = testsupport::noise(600, 1.0, 4);
    // Signed zeros, the smallest subnormal, values whose squares overflow to infinity, and 3e-20,
    // whose square is subnormal in float.
    const float edge[] = {0.0f, -0.0f, 0x1p-149f, 1e30f, -1e30f, 1.0f, 0x1.fffffep-1f, 3e-20f};
    for (size_t i = 0; i < std::size(edge); ++i) {
        re[i] = edge[i];
        // Shifted by three places so that the special values meet each other in different pairs,
        // such as 1e30 with 0.
        im[i + 3] = edge[i];
    }
    // An SSE register holds four floats, so these counts cover no work at all, full groups only,
    // and groups with leftovers.
    for (uint32_t count : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 15u, 19u, 517u}) {
        SCOPED_TRACE(count);
        // One extra element filled with -1, a value no magnitude can have, shows a write past the
        // end.
        std::vector<float> s(count + 1, -1.0f), v(count + 1, -1.0f);
        velotone::magnitudeScalar(re.data(), im.data(), s.data(), count);
        velotone::magnitudeSse2(re.data(), im.data(), v.data(), count);
        EXPECT_TRUE(testsupport::bitEqual(s, v));
        EXPECT_EQ(v[count], -1.0f); // nothing past count
    }
}
