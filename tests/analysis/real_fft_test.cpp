/*
 * Checks the real-input FFT engines in both directions against references worked out in long
 * double, and against each other. Seeded noise goes through spectrumL for the reference and
 * through an engine for the result, and relErr reduces the pair to one relative error. An engine
 * needs prepare(n) before it transforms, and a spectrum is n / 2 + 1 bins held in separate real
 * and imaginary arrays. Where a result is exact by construction, or two paths must round alike,
 * the comparison is for equality instead of a tolerance.
 */
#include "analysis/fft/real_fft.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/fft/real_fft_engines.h"
#include "support/signals.h"

using velotone::CpuFeatures;
using velotone::RealFft;

namespace {

using cl = std::complex<long double>;
const long double kPi = 3.141592653589793238462643383279502884L;

// Returns exp(sign * 2 * pi * i * k / n). Taking k modulo n first keeps the angle within one turn,
// so large products such as j * k cost no precision: k = 10, n = 8 uses the angle of 2/8 turn.
cl rootL(uint64_t k, uint64_t n, int sign) {
    const long double a = 2 * kPi * (long double)(k % n) / (long double)n;
    return {cosl(a), sign * sinl(a)};
}

// Long-double spectrum X[0 .. n/2] of a real signal: direct sum up to 1024 points, a radix-2
// long-double FFT above (checked against the direct sum below).
void fftL(std::vector<cl>& a, int sign) {
    // Works in place and without scaling. The size must be a power of two, because each level
    // halves it until one point is left.
    const size_t n = a.size();
    if (n == 1)
        return;
    std::vector<cl> even(n / 2), odd(n / 2);
    for (size_t i = 0; i < n / 2; ++i) {
        even[i] = a[2 * i];
        odd[i] = a[2 * i + 1];
    }
    fftL(even, sign);
    fftL(odd, sign);
    for (size_t k = 0; k < n / 2; ++k) {
        // The root for k + n / 2 is the negative of the root for k, so one product serves both
        // outputs. With n = 2, {a, b} becomes {a + b, a - b}.
        const cl t = rootL(k, n, sign) * odd[k];
        a[k] = even[k] + t;
        a[k + n / 2] = even[k] - t;
    }
}

// Bins above n / 2 are left out because for real input they are the conjugates of the lower ones.
// The direct sum costs n * n steps but shares no recursion with fftL, so it can vouch for it.
std::vector<cl> spectrumL(const std::vector<double>& x, bool direct) {
    const size_t n = x.size();
    std::vector<cl> X(n / 2 + 1);
    if (direct) {
        for (size_t k = 0; k <= n / 2; ++k) {
            cl acc = 0;
            for (size_t j = 0; j < n; ++j)
                acc += (long double)x[j] * rootL(j * k, n, -1);
            X[k] = acc;
        }
        return X;
    }
    std::vector<cl> a(x.begin(), x.end());
    fftL(a, -1);
    for (size_t k = 0; k <= n / 2; ++k)
        X[k] = a[k];
    return X;
}

// A float carries 24 significant bits, so the second sample, scaled by 1e-9, fills the lower bits
// of the double. Without it, rounding of the input to float inside an engine could go unnoticed.
std::vector<double> signal(uint32_t n, uint32_t seed) {
    const std::vector<float> f = testsupport::noise(n, 1.0, seed);
    std::vector<double> x(n);
    // Full double mantissas, not just float values.
    for (uint32_t i = 0; i < n; ++i)
        x[i] = double(f[i]) + 1e-9 * double(f[(i * 7 + 3) % n]);
    return x;
}

// Root of the summed squared error over the summed squared reference: a single bin of 3 where 4 is
// expected gives 1/4. X sets the length, so re and im must hold at least as many bins, and X must
// not be all zero.
double relErr(const std::vector<double>& re, const std::vector<double>& im,
              const std::vector<cl>& X) {
    long double num = 0, den = 0;
    for (size_t k = 0; k < X.size(); ++k) {
        num +=
            std::norm(cl(static_cast<long double>(re[k]), static_cast<long double>(im[k])) - X[k]);
        den += std::norm(X[k]);
    }
    return double(sqrtl(num / den));
}

// The same measure for real samples. The second argument is the reference that the error is
// divided by.
double relErr(const std::vector<double>& a, const std::vector<double>& b) {
    long double num = 0, den = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        num += ((long double)a[i] - static_cast<long double>(b[i])) *
               ((long double)a[i] - static_cast<long double>(b[i]));
        den += (long double)b[i] * static_cast<long double>(b[i]);
    }
    return double(sqrtl(num / den));
}

struct Engine {
    const char* name;
    bool sse3;
};
// Tests that hold both engines at once index this array, so plain must stay first and sse3 second.
const Engine kEngines[] = {{"plain", false}, {"sse3", true}};

// The flags are set by hand, not queried, so both engines get tested on one machine. That machine
// must therefore support SSE3.
std::unique_ptr<RealFft> make(const Engine& e) {
    return velotone::createRealFft(CpuFeatures{true, e.sse3});
}

TEST(RealFft, FactoryPicksEngineByProcessor) {
    EXPECT_NE(dynamic_cast<velotone::RealFftSse3*>(
                  velotone::createRealFft(CpuFeatures{true, true}).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<velotone::RealFftPlain*>(
                  velotone::createRealFft(CpuFeatures{true, false}).get()),
              nullptr);
    const bool sse3 = velotone::queryCpuFeatures().sse3;
    auto f = velotone::createRealFft();
    EXPECT_EQ(dynamic_cast<velotone::RealFftSse3*>(f.get()) != nullptr, sse3);
    // An engine reports size 0 until its first prepare.
    EXPECT_EQ(f->size(), 0u);
}

TEST(RealFft, LongDoubleReferenceFftAgreesWithDirectSum) {
    const std::vector<double> x = signal(512, 4);
    const auto a = spectrumL(x, true), b = spectrumL(x, false);
    long double err = 0;
    for (size_t k = 0; k < a.size(); ++k)
        err = std::max(err, std::abs(a[k] - b[k]));
    // This is an absolute bound. Doubles of 8 and above lie at least 1.8e-15 apart, so it counts
    // on a long double wider than double.
    EXPECT_LT(double(err), 1e-15);
}

TEST(RealFft, ForwardAndInverseMeetErrorBoundForEverySize) {
    auto plain = make(kEngines[0]), sse3 = make(kEngines[1]);
    // The same two engine objects go through all 16 sizes, so each prepare after the first also
    // tests growing.
    for (uint32_t n = 2; n <= 65536; n *= 2) {
        const std::vector<double> x = signal(n, n);
        const std::vector<cl> ref = spectrumL(x, n <= 512);
        // Rounding error builds up with the number of passes, log2(n): the bound is 1e-14 for n =
        // 2 and 1e-13 for n = 1024.
        const double bound = 1e-14 * std::log2(double(n));
        for (RealFft* f : {plain.get(), sse3.get()}) {
            SCOPED_TRACE(testing::Message() << (f == plain.get() ? "plain" : "sse3") << " n=" << n);
            f->prepare(n);
            ASSERT_EQ(f->size(), n);
            // The filler 7.0 makes a bin that the transform fails to write show up as an error.
            std::vector<double> re(n / 2 + 1, 7.0), im(n / 2 + 1, 7.0), back(n);
            f->forwardDouble(x.data(), re.data(), im.data());
            EXPECT_LE(relErr(re, im, ref), bound);
            // The first and last bins of a real signal are purely real, so exact zeros are
            // required here, not small values.
            EXPECT_EQ(im[0], 0.0);
            EXPECT_EQ(im[n / 2], 0.0);
            // Feeding the engine its own spectrum must give x back, which holds only if the
            // inverse includes the factor 1 / n.
            f->inverse(back.data(), re.data(), im.data());
            EXPECT_LE(relErr(back, x), bound);
        }
    }
}

// The inverse on its own, from arbitrary re/im, against its formula; the imaginary parts at DC
// and Nyquist are ignored.
TEST(RealFft, InverseMatchesFormulaAndIgnoresEdgeImaginaryParts) {
    for (uint32_t n : {2u, 4u, 8u, 64u, 512u}) {
        const std::vector<double> re = signal(n / 2 + 1, 21);
        std::vector<double> im = signal(n / 2 + 1, 22);
        std::vector<double> ref(n);
        for (uint32_t j = 0; j < n; ++j) {
            // Bins 0 and n / 2 count once, while each bin between stands for itself and its
            // conjugate, hence the factor 2 below. With n = 2 the inner loop does not run and the
            // samples are (re[0] + re[1]) / 2 and (re[0] - re[1]) / 2.
            long double acc = (long double)re[0] + (long double)re[n / 2] * ((j % 2) ? -1 : 1);
            for (uint32_t k = 1; k < n / 2; ++k) {
                const cl w = rootL(uint64_t(j) * k, n, 1);
                acc += 2 * (static_cast<long double>(re[k]) * w.real() -
                            static_cast<long double>(im[k]) * w.imag());
            }
            ref[j] = double(acc / n);
        }
        for (const Engine& eng : kEngines) {
            SCOPED_TRACE(testing::Message() << eng.name << " n=" << n);
            auto f = make(eng);
            f->prepare(n);
            std::vector<double> out(n), again(n), edited = im;
            f->inverse(out.data(), re.data(), im.data());
            EXPECT_LE(relErr(out, ref), 1e-14 * std::log2(double(n)) + 1e-16);
            // Values this large would visibly change the output if they entered the sum at all,
            // and the results must match exactly.
            edited[0] = 1e6;
            edited[n / 2] = -1e6;
            f->inverse(again.data(), re.data(), edited.data());
            EXPECT_EQ(out, again);
        }
    }
}

TEST(RealFft, KnownSpectra) {
    const uint32_t n = 4096;
    for (const Engine& eng : kEngines) {
        SCOPED_TRACE(eng.name);
        auto f = make(eng);
        f->prepare(n);
        std::vector<double> x(n, 0.0), re(n / 2 + 1), im(n / 2 + 1);
        // A unit impulse at sample 0 has the value 1 in every bin.
        x[0] = 1.0;
        f->forwardDouble(x.data(), re.data(), im.data());
        for (uint32_t k = 0; k <= n / 2; ++k) {
            ASSERT_EQ(re[k], 1.0) << k;
            ASSERT_EQ(im[k], 0.0) << k;
        }
        // A whole number of cycles fits in n samples, so all the energy falls in bin m: 2048 in
        // the real part for a cosine, -2048 in the imaginary part for a sine, as the forward
        // transform uses the negative exponent.
        const uint32_t m = 37;
        for (bool sine : {false, true}) {
            for (uint32_t j = 0; j < n; ++j) {
                const cl w = rootL(uint64_t(m) * j, n, 1);
                x[j] = double(sine ? w.imag() : w.real());
            }
            f->forwardDouble(x.data(), re.data(), im.data());
            for (uint32_t k = 0; k <= n / 2; ++k) {
                const double wantRe = (!sine && k == m) ? n / 2.0 : 0.0;
                const double wantIm = (sine && k == m) ? -(n / 2.0) : 0.0;
                ASSERT_NEAR(re[k], wantRe, 1e-11) << k;
                ASSERT_NEAR(im[k], wantIm, 1e-11) << k;
            }
        }
    }
}

TEST(RealFft, FloatEntryIsTheDoubleTransformRounded) {
    for (const Engine& eng : kEngines) {
        SCOPED_TRACE(eng.name);
        auto f = make(eng);
        f->prepare(2048);
        const std::vector<float> x = testsupport::noise(2048, 1.0, 8);
        const std::vector<double> xd(x.begin(), x.end());
        std::vector<float> re(1025), im(1025);
        std::vector<double> red(1025), imd(1025);
        f->forwardFloat(x.data(), re.data(), im.data());
        f->forwardDouble(xd.data(), red.data(), imd.data());
        // Equality holds only if the float entry computes in double and rounds once at the end.
        for (size_t k = 0; k < 1025; ++k) {
            ASSERT_EQ(re[k], float(red[k])) << k;
            ASSERT_EQ(im[k], float(imd[k])) << k;
        }
    }
}

TEST(RealFft, EnginesAgreeToRoundingLevel) {
    auto plain = make(kEngines[0]), sse3 = make(kEngines[1]);
    for (uint32_t n : {2u, 16u, 256u, 8192u}) {
        SCOPED_TRACE(n);
        plain->prepare(n);
        sse3->prepare(n);
        const std::vector<double> x = signal(n, 3);
        std::vector<double> r1(n / 2 + 1), i1(n / 2 + 1), r2(n / 2 + 1), i2(n / 2 + 1), b1(n),
            b2(n);
        plain->forwardDouble(x.data(), r1.data(), i1.data());
        sse3->forwardDouble(x.data(), r2.data(), i2.data());
        for (uint32_t k = 0; k <= n / 2; ++k) {
            // The tolerance is absolute and grows with sqrt(n), as noise bins do: 1.6e-12 for n =
            // 256.
            EXPECT_NEAR(r1[k], r2[k], 1e-13 * std::sqrt(double(n))) << k;
            EXPECT_NEAR(i1[k], i2[k], 1e-13 * std::sqrt(double(n))) << k;
        }
        plain->inverse(b1.data(), r1.data(), i1.data());
        // Both inverses take the plain engine's spectrum, so forward differences cannot enter this
        // comparison.
        sse3->inverse(b2.data(), r1.data(), i1.data());
        EXPECT_LE(relErr(b1, b2), 1e-15);
    }
}

TEST(RealFft, PrepareSwitchesSizesAndRejectsNonPowersOfTwo) {
    for (const Engine& eng : kEngines) {
        SCOPED_TRACE(eng.name);
        auto f = make(eng);
        f->prepare(1024);
        // 1 is refused although it is a power of two, so the smallest size is 2.
        for (uint32_t bad : {0u, 1u, 3u, 96u, 1000u})
            EXPECT_THROW(f->prepare(bad), std::invalid_argument) << bad;
        // A refused size must leave the earlier one in force.
        EXPECT_EQ(f->size(), 1024u);
        // Down to a smaller size and back: each gives its own correct transform.
        for (uint32_t n : {64u, 256u, 64u}) {
            // Coming back to 64 after 256 shows whether anything from the larger size lingers.
            f->prepare(n);
            const std::vector<double> x = signal(n, 9);
            std::vector<double> re(n / 2 + 1), im(n / 2 + 1);
            f->forwardDouble(x.data(), re.data(), im.data());
            EXPECT_LE(relErr(re, im, spectrumL(x, true)), 1e-14 * std::log2(double(n)));
        }
    }
}

} // namespace

namespace {

// With AVX the SSE3 engine's passes run VEX-encoded; they must give the same bits.
TEST(RealFft, VexEncodedPassesGiveTheSse3Bits) {
    // Running the AVX passes without this support would stop the program on an illegal
    // instruction.
    if (!velotone::queryCpuFeatures().avx)
        GTEST_SKIP() << "the processor or the operating system lacks AVX";
    // Both objects are the same engine class and differ only in the kernels passed in, so the
    // factory is bypassed.
    velotone::RealFftSse3 sse3(velotone::realFftKernelsSse3()), vex(velotone::realFftKernelsAvx());
    for (uint32_t n : {16u, 32u, 1024u, 8192u}) {
        SCOPED_TRACE(n);
        sse3.prepare(n);
        vex.prepare(n);
        const std::vector<double> x = signal(n, 12);
        std::vector<double> r1(n / 2 + 1), i1(n / 2 + 1), r2(n / 2 + 1), i2(n / 2 + 1), b1(n),
            b2(n);
        sse3.forwardDouble(x.data(), r1.data(), i1.data());
        vex.forwardDouble(x.data(), r2.data(), i2.data());
        // Comparing bytes is stricter than ==, since it also tells 0.0 from -0.0.
        EXPECT_EQ(0, std::memcmp(r1.data(), r2.data(), r1.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(i1.data(), i2.data(), i1.size() * sizeof(double)));
        sse3.inverse(b1.data(), r1.data(), i1.data());
        vex.inverse(b2.data(), r1.data(), i1.data());
        EXPECT_EQ(0, std::memcmp(b1.data(), b2.data(), n * sizeof(double)));
        const std::vector<float> xf = testsupport::noise(n, 1.0, 13);
        std::vector<float> f1(n / 2 + 1), g1(n / 2 + 1), f2(n / 2 + 1), g2(n / 2 + 1);
        sse3.forwardFloat(xf.data(), f1.data(), g1.data());
        vex.forwardFloat(xf.data(), f2.data(), g2.data());
        EXPECT_TRUE(testsupport::bitEqual(f1, f2));
        EXPECT_TRUE(testsupport::bitEqual(g1, g2));
    }
}

} // namespace
