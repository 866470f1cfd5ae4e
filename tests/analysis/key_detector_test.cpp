// Decimation and chromagram of the key detector, against values worked out by hand and against
// independent plain models computed here.
#include "analysis/key/key_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/key/key_scorer.h"
#include "support/signals.h"

using velotone::CpuFeatures;
using velotone::KeyDetector;
using velotone::kKeyBands;

namespace {

const long double kPiL = 3.141592653589793238462643383279502884L;

bool bitEqualDoubles(const std::vector<double>& a, const std::vector<double>& b) {
    // The sizes are compared first because this form of std::equal reads as many elements from b
    // as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; });
}

} // namespace

TEST(KeyDetector, DecimationFactorAndRatePerInputRate) {
    // factor = trunc(rate / (2 x 2173.0865 Hz)), decimated rate = trunc(rate / factor).
    struct Case {
        int32_t rate;
        uint32_t factor, fs;
    };
    // Both divisions drop the fraction: 48000 gives factor 11 and 48000 / 11 = 4363.6, so a
    // decimated rate of 4363.
    const Case cases[] = {{44100, 10, 4410}, {48000, 11, 4363}, {96000, 22, 4363}, {32000, 7, 4571},
                          {22050, 5, 4410},  {16000, 3, 5333},  {8000, 1, 8000},   {4348, 1, 4348}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        KeyDetector k(1, c.rate);
        EXPECT_EQ(k.factor(), c.factor);
        EXPECT_EQ(k.decimatedRate(), c.fs);
    }
    // The free function reports an unusable rate as factor 0; the constructor turns the same rate
    // into an exception, as the next test shows.
    EXPECT_EQ(velotone::keyDecimationFactor(4347), 0u);
}

TEST(KeyDetector, RejectsConfigurationsWithoutADecimationFactorOrChannels) {
    EXPECT_THROW(KeyDetector(1, 4347), std::invalid_argument);
    EXPECT_THROW(KeyDetector(1, 0), std::invalid_argument);
    EXPECT_THROW(KeyDetector(1, -44100), std::invalid_argument);
    EXPECT_THROW(KeyDetector(0, 44100), std::invalid_argument);
    EXPECT_THROW(KeyDetector(-2, 44100), std::invalid_argument);
    EXPECT_NO_THROW(KeyDetector(1, INT32_MAX));
}

TEST(KeyDetector, BandFrequenciesAreEqualTemperedFromC1ToB6) {
    const auto& f = velotone::bandFrequencies();
    EXPECT_NEAR(f[0], 32.7031956625748, 1e-12);
    // Band 45 is the reference pitch, so it is compared exactly; the other bands are powers of the
    // twelfth root of 2 away from it and allow for rounding.
    EXPECT_EQ(f[45], 440.0);
    EXPECT_NEAR(f[71], 1975.5332050245, 1e-9);
    for (int b = 1; b < kKeyBands; ++b)
        EXPECT_NEAR(f[size_t(b)] / f[size_t(b - 1)], std::pow(2.0, 1.0 / 12.0), 1e-14);
}

TEST(KeyDetector, BandKernelsCoverHandComputedBinsAndSumToTheirFrequency) {
    const velotone::BandKernels k44(4410);
    // By hand: 32.703 * 4096 / 4410 puts the centre at bin 30.37. The width of 0.7 semitone is
    // 1.26 bins, so the band runs from 29.74 to 31.007 and holds bins 30 and 31.
    EXPECT_EQ(k44.start[0], 30);
    EXPECT_EQ(k44.kernel[0].size(), 2u);
    EXPECT_EQ(k44.start[71], 1797);
    EXPECT_EQ(k44.kernel[71].size(), 1873u - 1797u + 1u);
    // Every band stays inside the 2049 bins of a 4096-point spectrum, whatever the rate.
    for (uint32_t fs : {4346u, 4348u, 4363u, 4410u, 5333u, 8000u, 8693u}) {
        SCOPED_TRACE(fs);
        const velotone::BandKernels k(fs);
        for (int b = 0; b < kKeyBands; ++b) {
            const auto& kern = k.kernel[size_t(b)];
            EXPECT_LT(size_t(k.start[size_t(b)]) + kern.size(), 2048u) << "band " << b;
            // At a decimated rate of 8693 the lowest band spans about 15.09 to 15.73 and contains
            // no whole bin.
            if (kern.empty())
                continue; // a band narrower than a bin holds nothing
            double sum = 0.0;
            for (double v : kern) {
                EXPECT_GE(v, 0.0);
                sum += v;
            }
            // Each kernel is scaled to sum to its band's frequency instead of 1, so higher bands
            // weigh more in the chroma.
            EXPECT_NEAR(sum, velotone::bandFrequencies()[size_t(b)], 1e-9 * sum) << "band " << b;
        }
    }
}

TEST(KeyDetector, FilterIsTheHammingWindowedIdealLowpassAt44100) {
    KeyDetector k(1, 44100);
    const velotone::DecimationFilter& f = k.filter();
    // Independent model in long double: the inverse transform of the ideal 2048-bin response.
    const long double rel = 1999.2396034847939L / 44100.0L;
    auto H = [&](int i) -> long double {
        // The upper half mirrors the lower one around 1023.5, so bin 1024 takes the value of bin
        // 1023.
        const int m = i < 1024 ? i : 2047 - i;
        return (long double)m / 2048.0L <= rel ? 0.5L / rel : 0.0L;
    };
    double sum = 0.0;
    for (int t = 0; t < 41; ++t) {
        // Tap 20 is time zero of the impulse response. Earlier taps are negative times and wrap
        // around to the end: tap 0 reads position 2028.
        const int j = (t - 20 + 2048) % 2048;
        // The response is real and symmetric, so the inverse transform reduces to cosines: the
        // constant term, the alternating term of bin 1024, and twice each bin between them.
        long double ir = H(0) + H(1024) * ((j & 1) ? -1 : 1);
        for (int q = 1; q < 1024; ++q)
            ir += 2.0L * H(q) * cosl(2.0L * kPiL * (long double)j * q / 2048.0L);
        ir /= 2048.0L;
        const long double w = 0.54L - 0.46L * cosl(2.0L * kPiL * t / 40.0L);
        // The second division by 2048 only scales the coefficients. It cancels out in the output
        // because the samples are divided by the gain, the sum of these same coefficients.
        const long double c = w * ir / 2048.0L;
        // The largest tap is about 4.9e-4, where neighbouring floats are 2.9e-11 apart; the
        // tolerance of 2.5e-11 is less than one such step.
        EXPECT_NEAR(double(f.coefficients[size_t(t)]), double(c), 1e-7 * 2.5e-4) << "tap " << t;
        EXPECT_NEAR(f.coefficients[size_t(t)], f.coefficients[size_t(40 - t)],
                    std::fabs(f.coefficients[size_t(t)]) * 1.2e-7f);
        sum += double(f.coefficients[size_t(t)]);
    }
    EXPECT_NEAR(f.gain, sum, 1e-6 * f.gain);
    const auto largest = std::max_element(f.coefficients.begin(), f.coefficients.end());
    EXPECT_EQ(largest - f.coefficients.begin(), 20);
}

TEST(KeyDetector, DecimatedSignalMatchesAPlainConvolution) {
    // Model: every sample divided by the gain and rounded, each output the 41-term float
    // products summed in double over the last 41 inputs (zeros before the start), one output
    // per `factor` inputs starting with the first.
    for (int32_t rate : {44100, 8000, 16000}) {
        SCOPED_TRACE(rate);
        KeyDetector k(1, rate);
        const std::vector<float> x = testsupport::noise(size_t(rate / 4) + 7, 0.5, 3);
        k.write(x.data(), int32_t(x.size()));
        const uint32_t factor = k.factor();
        const auto& f = k.filter();
        std::vector<float> scaled(x.size());
        // Each sample is scaled in double and rounded to float before filtering. Scaling the
        // finished output instead would give different bits.
        for (size_t j = 0; j < x.size(); ++j)
            scaled[j] = float(double(x[j]) / f.gain);
        std::vector<float> model;
        const size_t whole = x.size() - x.size() % factor;
        for (size_t j = 0; j < whole; j += factor) {
            double acc = 0.0;
            for (int t = 0; t < 41; ++t) {
                // The newest input meets the last coefficient: t = 40 reads sample j itself, t = 0
                // the sample 40 before it.
                const long idx = long(j) - 40 + t;
                // The product is rounded to float before it is added in double; a product formed
                // in double would not match bit for bit.
                acc += double(f.coefficients[size_t(t)] * (idx < 0 ? 0.0f : scaled[size_t(idx)]));
            }
            model.push_back(float(acc));
        }
        // Inputs short of a full decimation step are held back: at 44100 Hz, 11032 samples give
        // 1103 outputs and leave 2.
        EXPECT_EQ(k.remainderSize(), x.size() % factor);
        // Below 4096 outputs nothing has been consumed by frames yet.
        ASSERT_LT(model.size(), 4096u);
        EXPECT_TRUE(testsupport::bitEqual(model, k.decimated()));
    }
}

TEST(KeyDetector, FilterPassesTheBandsAndStopsAboveTheDecimatedNyquist) {
    struct Case {
        double hz, minGain, maxGain;
    };
    // DC exactly normalised by the gain; the bands pass; what would alias is damped (41 taps
    // leave a wide transition).
    const Case cases[] = {{0.0, 0.9999, 1.0001}, {440.0, 0.97, 1.01},  {1975.5, 0.4, 1.1},
                          {3000.0, 0.0, 0.15},   {5000.0, 0.0, 0.005}, {9000.0, 0.0, 0.005}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        KeyDetector k(1, 44100);
        std::vector<float> x = c.hz == 0.0 ? std::vector<float>(30000, 0.5f)
                                           : testsupport::sine(c.hz, 44100, 30000, 0.5);
        // 30000 inputs give 3000 decimated samples, too few for a frame, so the buffer still holds
        // the whole output.
        k.write(x.data(), int32_t(x.size()));
        const auto& d = k.decimated();
        ASSERT_GT(d.size(), 1000u);
        double peak = 0.0;
        // The filter starts on zeros, and its 41 taps span about 5 outputs at factor 10. Skipping
        // 100 leaves only the settled signal.
        for (size_t i = 100; i < d.size(); ++i)
            peak = std::max(peak, std::fabs(double(d[i])));
        EXPECT_GE(peak / 0.5, c.minGain);
        EXPECT_LE(peak / 0.5, c.maxGain);
    }
}

TEST(KeyDetector, FramesStartAt4096DecimatedSamplesWithHalfOverlap) {
    // 44100 Hz: one decimated sample per 10 inputs, frames every 2048 decimated samples.
    KeyDetector k(1, 44100);
    // 61440 inputs make 6144 decimated samples, exactly enough for two overlapping frames: 4096
    // for the first and 2048 more for the second.
    const std::vector<float> x = testsupport::sine(440.0, 44100, 40960 + 20480, 0.5);
    k.write(x.data(), 40950); // 4095 decimated samples
    EXPECT_EQ(k.frameCount(), 0u);
    EXPECT_EQ(k.decimated().size(), 4095u);
    k.write(x.data() + 40950, 10);
    EXPECT_EQ(k.frameCount(), 1u);
    // The frame consumes only its first half; the second half stays in the buffer as the start of
    // the next frame.
    EXPECT_EQ(k.decimated().size(), 2048u);
    k.write(x.data() + 40960, 20479);
    // 20479 more inputs give 2047 outputs and 9 left over, so 4095 samples are held, one short of
    // a frame. The single input below completes both the step and the frame.
    EXPECT_EQ(k.frameCount(), 1u);
    EXPECT_EQ(k.remainderSize(), 9u);
    k.write(x.data() + 61439, 1);
    EXPECT_EQ(k.frameCount(), 2u);
    EXPECT_EQ(k.decimated().size(), 2048u);
}

TEST(KeyDetector, ChromaFrameIsTheKernelWeightedMagnitudeSpectrum) {
    // One frame against a long-double DFT of the Blackman-windowed decimated samples.
    KeyDetector k(1, 44100);
    const std::vector<float> x = testsupport::musicLike(44100, 40960, 1, 2);
    k.write(x.data(), 40950);
    // Copied before the frame is complete, since computing it drops the first 2048 samples from
    // the buffer.
    const std::vector<float> frameInput = k.decimated(); // 4095 samples: the frame's start
    k.write(x.data() + 40950, 10);
    ASSERT_EQ(k.frameCount(), 1u);
    std::vector<double> in(4096);
    for (size_t i = 0; i < 4096; ++i) {
        // Only sample 4095 is missing from the copy. After the frame the buffer begins at sample
        // 2048, so it is found at index 2047.
        const float s = i < frameInput.size() ? frameInput[i] : k.decimated()[i - 2048];
        in[i] = double(s) * velotone::windowValue(0, 4096, uint32_t(i));
    }
    const auto& kernels = k.kernels();
    // Every seventh band is enough here, because each bin costs a direct sum over 4096 samples.
    for (int b = 0; b < kKeyBands; b += 7) {
        long double v = 0.0L;
        const auto& kern = kernels.kernel[size_t(b)];
        for (size_t j = 0; j < kern.size(); ++j) {
            const long bin = kernels.start[size_t(b)] + long(j);
            long double re = 0.0L, im = 0.0L;
            for (size_t t = 0; t < 4096; ++t) {
                // Reducing bin * t modulo 4096 keeps the angle within one turn, where the
                // long-double cosine loses no precision to large arguments.
                const long double a =
                    2.0L * kPiL * (long double)((size_t(bin) * t) % 4096) / 4096.0L;
                re += static_cast<long double>(in[t]) * cosl(a);
                im -= static_cast<long double>(in[t]) * sinl(a);
            }
            v += sqrtl(re * re + im * im) * static_cast<long double>(kern[j]);
        }
        EXPECT_NEAR(k.chroma()[size_t(b)], double(v), 1e-9 * double(v) + 1e-12) << "band " << b;
    }
}

TEST(KeyDetector, SineAt440PeaksInBandA4InEveryFrame) {
    for (int32_t rate : {44100, 48000, 8000}) {
        SCOPED_TRACE(rate);
        KeyDetector k(1, rate);
        // Three seconds give 10 frames at 8000 Hz, where nothing is decimated, and 5 at the two
        // higher rates.
        const std::vector<float> x = testsupport::sine(440.0, rate, size_t(rate) * 3, 0.5);
        k.write(x.data(), int32_t(x.size()));
        ASSERT_GE(k.frameCount(), 4u);
        for (size_t f = 0; f < k.frameCount(); ++f) {
            // The chroma of all frames lies in one array, kKeyBands values after another, so frame
            // f starts at f * kKeyBands.
            const double* frame = k.chroma().data() + f * kKeyBands;
            EXPECT_EQ(std::max_element(frame, frame + kKeyBands) - frame, 45) << "frame " << f;
        }
    }
}

TEST(KeyDetector, BlockSplitsGiveIdenticalDecimationAndChroma) {
    struct Case {
        const char* name;
        int32_t rate;
        int channels;
        std::vector<size_t> frames; // frames per call, cycled
    };
    const Case cases[] = {{"stereo 44100, one frame at a time", 44100, 2, {1}},
                          {"stereo 44100, odd sizes", 44100, 2, {3, 7, 1000, 4097, 13}},
                          {"mono 48000, large and small", 48000, 1, {20000, 1, 9, 11}},
                          {"three channels 8000", 8000, 3, {5, 2048, 4096}},
                          {"mono 96000, prime", 96000, 1, {2477}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The odd 123 frames leave a remainder in several cases, such as 88323 % 10 = 3 at 44100
        // Hz, so the carried samples are compared as well.
        const size_t frames = size_t(c.rate) * 2 + 123;
        const std::vector<float> x = testsupport::musicLike(c.rate, frames, c.channels, 5);
        KeyDetector whole(c.channels, c.rate), split(c.channels, c.rate);
        whole.write(x.data(), int32_t(x.size()));
        size_t done = 0;
        for (size_t i = 0; done < frames; ++i) {
            const size_t n = std::min(c.frames[i % c.frames.size()], frames - done);
            // write counts single values, not frames, so the length is multiplied by the channel
            // count.
            split.write(x.data() + done * size_t(c.channels), int32_t(n * size_t(c.channels)));
            done += n;
        }
        // The buffers are compared before value() is asked, because that call flushes the
        // remainder and adds frames.
        EXPECT_TRUE(testsupport::bitEqual(whole.decimated(), split.decimated()));
        EXPECT_EQ(whole.remainderSize(), split.remainderSize());
        EXPECT_GT(whole.frameCount(), 0u);
        EXPECT_TRUE(bitEqualDoubles(whole.chroma(), split.chroma()));
        EXPECT_EQ(whole.value(), split.value());
        // Repeated after value() to cover the frames its flush has added.
        EXPECT_TRUE(bitEqualDoubles(whole.chroma(), split.chroma()));
    }
}

TEST(KeyDetector, StereoMixesToTheMeanOfItsChannels) {
    const std::vector<float> mono = testsupport::musicLike(44100, 50000, 1, 9);
    std::vector<float> same(mono.size() * 2), opposite(mono.size() * 2);
    for (size_t i = 0; i < mono.size(); ++i) {
        same[2 * i] = same[2 * i + 1] = mono[i];
        // Opposite channels cancel exactly, since x + (-x) is 0 in floating point; the chroma can
        // therefore be compared with 0 without a tolerance.
        opposite[2 * i] = mono[i];
        opposite[2 * i + 1] = -mono[i];
    }
    KeyDetector m(1, 44100), s(2, 44100), o(2, 44100);
    m.write(mono.data(), int32_t(mono.size()));
    s.write(same.data(), int32_t(same.size()));
    o.write(opposite.data(), int32_t(opposite.size()));
    ASSERT_GT(m.frameCount(), 0u);
    EXPECT_TRUE(bitEqualDoubles(m.chroma(), s.chroma()));
    for (double v : o.chroma())
        EXPECT_EQ(v, 0.0);
    EXPECT_EQ(o.value(), velotone::kKeyNone);
    // A trailing partial frame is dropped, as if never written.
    KeyDetector partial(2, 44100);
    // One value short of a full stereo frame: the lone left sample must not be kept, so the state
    // equals that after writing two values fewer.
    partial.write(same.data(), int32_t(same.size()) - 1);
    partial.write(same.data() + same.size() - 1, 0);
    KeyDetector shorter(2, 44100);
    shorter.write(same.data(), int32_t(same.size()) - 2);
    EXPECT_TRUE(testsupport::bitEqual(shorter.decimated(), partial.decimated()));
}

TEST(KeyDetector, ValueFlushesAndZeroExtendsTheTail) {
    struct Case {
        size_t inputs;       // mono samples at 44100 Hz before value()
        size_t framesBefore; // frames after the writes
        size_t framesAfter;  // frames after value()
    };
    // n decimated samples held (ceil(inputs / 10) after the flush) gain ceil(n / 2048) frames.
    const Case cases[] = {{0, 0, 0},     {1, 0, 1},     {20480, 0, 1}, {20481, 0, 2},
                          {40950, 0, 2}, {40960, 1, 2}, {40961, 1, 3}, {61440, 2, 3}};
    const std::vector<float> x = testsupport::sine(261.6, 44100, 61440, 0.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs);
        KeyDetector k(1, 44100);
        k.write(x.data(), int32_t(c.inputs));
        EXPECT_EQ(k.frameCount(), c.framesBefore);
        const int32_t code = k.value();
        EXPECT_EQ(k.frameCount(), c.framesAfter);
        EXPECT_EQ(k.remainderSize(), 0u);
        // Holds even with no input at all, when the buffer consists of zeros only.
        EXPECT_EQ(k.decimated().size(), 2048u);
        if (c.inputs == 0) {
            EXPECT_EQ(code, velotone::kKeyNone);
        }
        // A second question without writes adds one frame: the kept 2048 samples and 2048 zeros.
        k.value();
        EXPECT_EQ(k.frameCount(), c.framesAfter + 1);
        EXPECT_EQ(k.decimated().size(), 2048u);
    }
}

TEST(KeyDetector, SilenceAndNoInputGiveNoKey) {
    KeyDetector none(2, 44100);
    EXPECT_EQ(none.value(), velotone::kKeyNone);
    // The second call analyses a frame of zeros and must still find no key.
    EXPECT_EQ(none.value(), velotone::kKeyNone);
    KeyDetector silent(2, 48000);
    const std::vector<float> zeros(48000 * 2 * 3, 0.0f);
    silent.write(zeros.data(), int32_t(zeros.size()));
    EXPECT_EQ(silent.value(), velotone::kKeyNone);
}

TEST(KeyDetector, BothTransformEnginesGiveTheSameChromaToRoundingLevel) {
    const std::vector<float> x = testsupport::musicLike(44100, 44100 * 3, 2, 4);
    // The two detectors differ only in the second flag, so a deviation comes from the choice it
    // makes.
    KeyDetector plain(2, 44100, CpuFeatures{true, false}), sse3(2, 44100, CpuFeatures{true, true});
    plain.write(x.data(), int32_t(x.size()));
    sse3.write(x.data(), int32_t(x.size()));
    // value() comes before the comparison so that the flushed frames at the end are compared too.
    EXPECT_EQ(plain.value(), sse3.value());
    ASSERT_EQ(plain.chroma().size(), sse3.chroma().size());
    // The absolute part of the tolerance serves bands close to zero, where a relative bound would
    // shrink to nothing.
    for (size_t i = 0; i < plain.chroma().size(); ++i)
        EXPECT_NEAR(plain.chroma()[i], sse3.chroma()[i], 1e-6 * plain.chroma()[i] + 1e-9) << i;
}

TEST(KeyDetector, WindowFamilyMatchesItsFormulas) {
    // Independent long-double forms; kinds outside 0 .. 2 fall back to Hamming.
    auto model = [](int kind, uint32_t n, uint32_t len) -> long double {
        // Dividing by len - 1 makes the window symmetric: the first and last sample have the same
        // value, and for 41 taps the centre is exactly sample 20.
        const long double a = 2.0L * kPiL * n / (len - 1);
        switch (kind) {
        case 0:
            return 0.42L - 0.5L * cosl(a) + 0.08L * cosl(2.0L * a);
        case 2:
            return 0.5L * (1.0L - cosl(a));
        default:
            return 0.54L - 0.46L * cosl(a);
        }
    };
    for (int kind : {0, 1, 2, 3, -1}) {
        for (uint32_t len : {41u, 4096u}) {
            // Both ends, their neighbours and the middle, where an error of one in the length
            // would show most clearly.
            for (uint32_t n : {0u, 1u, 7u, len / 2, len - 2, len - 1}) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << " len " << len << " n " << n);
                EXPECT_NEAR(velotone::windowValue(kind, len, n), double(model(kind, n, len)),
                            1e-15);
            }
        }
    }
}

TEST(KeyDetector, BandKernelsAreRaisedCosinesOverTheSemitoneWidth) {
    // Kernel values in long double from the band centre, width and start bin.
    for (uint32_t fs : {4410u, 8000u}) {
        const velotone::BandKernels k(fs);
        for (int b : {0, 12, 45, 71}) {
            SCOPED_TRACE(testing::Message() << "fs " << fs << " band " << b);
            // Worked for band 45 at 4410: the centre is 440 * 4096 / 4410 = 408.67 and the width
            // 17.01 bins, so the band runs from 400.17 to 417.18 and covers bins 401 .. 417.
            const long double f = 440.0L * powl(2.0L, (b - 45) / 12.0L);
            const long double c = f * 4096.0L / fs;
            const long double w = c * (powl(2.0L, 1.0L / 12.0L) - 1.0L) * 0.7L;
            const long double s = c - w / 2.0L;
            const long first = long(ceill(s)), last = long(floorl(s + w));
            ASSERT_EQ(k.start[size_t(b)], first);
            ASSERT_EQ(long(k.kernel[size_t(b)].size()), last - first + 1);
            // The raised cosine is summed over the whole bins first, so that the division below
            // makes the kernel add up to the band's frequency however the bins fall within the
            // band.
            long double sum = 0.0L;
            for (long bin = first; bin <= last; ++bin)
                sum += 1.0L - cosl((bin - s) * 2.0L * kPiL / w);
            for (long bin = first; bin <= last; ++bin) {
                const long double v = (1.0L - cosl((bin - s) * 2.0L * kPiL / w)) / sum * f;
                EXPECT_NEAR(k.kernel[size_t(b)][size_t(bin - first)], double(v), 1e-9 * double(v))
                    << "bin " << bin;
            }
        }
    }
}

TEST(KeyDetector, FinalFlushDecimatesTheCarriedSamplesInPhase) {
    // The flush yields one output from the carried samples: the same one a write completing the
    // decimation step would give, whatever the samples after the first carried one are.
    for (int32_t rate : {44100, 16000}) {
        SCOPED_TRACE(rate);
        // The three extra samples leave a remainder at both rates: 44103 % 10 = 3 and 16003 % 3 =
        // 1.
        const std::vector<float> x = testsupport::musicLike(rate, size_t(rate) + 3, 1, 6);
        KeyDetector carried(1, rate), completed(1, rate);
        const uint32_t factor = carried.factor();
        ASSERT_GT(x.size() % factor, 0u);
        carried.write(x.data(), int32_t(x.size()));
        // Keeps everything up to and including the first carried sample. The fill of 0.75 then
        // completes the step: at 44100 Hz, 44101 samples grow to 44110.
        std::vector<float> padded(x.begin(), x.end() - std::ptrdiff_t(x.size() % factor) + 1);
        padded.resize(padded.size() + factor - 1, 0.75f);
        completed.write(padded.data(), int32_t(padded.size()));
        ASSERT_EQ(completed.remainderSize(), 0u);
        // An output depends on the first input of its step and the 40 before it. The later samples
        // of the last step therefore have no influence, and both detectors must agree.
        EXPECT_EQ(carried.value(), completed.value());
        EXPECT_GT(carried.frameCount(), 0u);
        EXPECT_TRUE(bitEqualDoubles(carried.chroma(), completed.chroma()));
    }
}
