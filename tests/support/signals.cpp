/*
 * Generates repeatable test signals, and compares or measures buffers of samples. The generators
 * return interleaved vectors that depend on their arguments alone, seed included. The comparisons
 * stop at the first difference and return it as a gtest AssertionResult, so a failed EXPECT_TRUE
 * prints where and how the data differ.
 */
#include "support/signals.h"

#include "support/music_like.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace testsupport {

std::vector<float> sine(double hz, double rate, size_t frames, double amplitude, int channels,
                        double phase) {
    std::vector<float> out(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i) {
        const float v = float(amplitude * std::sin(2.0 * M_PI * hz * double(i) / rate + phase));
        for (int c = 0; c < channels; ++c)
            out[i * size_t(channels) + size_t(c)] = v;
    }
    return out;
}

std::vector<float> musicLike(double rate, size_t frames, int channels, uint32_t seed) {
    return musicLikeSignal(rate, frames, channels, seed);
}

std::vector<float> noise(size_t samples, double amplitude, uint32_t seed) {
    // A raw value of 0 gives -amplitude and 2^31 gives 0. std::uniform_real_distribution would not
    // do here, since its results may differ between standard libraries.
    std::mt19937 gen(seed);
    std::vector<float> out(samples);
    for (float& v : out)
        v = float((double(gen()) / 4294967296.0 * 2.0 - 1.0) * amplitude);
    return out;
}

std::vector<float> impulse(size_t frames, size_t at, float value, int channels) {
    std::vector<float> out(frames * size_t(channels), 0.0f);
    // A position past the end leaves the signal all zeros.
    if (at < frames)
        for (int c = 0; c < channels; ++c)
            out[at * size_t(channels) + size_t(c)] = value;
    return out;
}

::testing::AssertionResult bitEqual(const float* expected, const float* actual, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t a, b;
        // Comparing the bits tells 0.0 from -0.0 and accepts a NaN that matches exactly; == would
        // do neither.
        std::memcpy(&a, expected + i, 4);
        std::memcpy(&b, actual + i, 4);
        if (a != b) {
            char buf[200];
            // %a prints the exact value in hexadecimal, so neighbouring floats never look alike.
            std::snprintf(buf, sizeof buf,
                          "first difference at index %zu: expected %a (0x%08x), got %a (0x%08x)", i,
                          double(expected[i]), a, double(actual[i]), b);
            return ::testing::AssertionFailure() << buf;
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult bitEqual(const std::vector<float>& expected,
                                    const std::vector<float>& actual) {
    // The pointer form reads the same count from both sides, so the sizes must agree first.
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure()
               << "sizes differ: " << expected.size() << " vs " << actual.size();
    return bitEqual(expected.data(), actual.data(), expected.size());
}

::testing::AssertionResult bytesEqual(const void* expected, const void* actual, size_t n) {
    const auto* a = static_cast<const uint8_t*>(expected);
    const auto* b = static_cast<const uint8_t*>(actual);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) {
            char buf[120];
            std::snprintf(buf, sizeof buf,
                          "first difference at byte %zu: expected 0x%02x, got 0x%02x", i, a[i],
                          b[i]);
            return ::testing::AssertionFailure() << buf;
        }
    return ::testing::AssertionSuccess();
}

double rmsDb(const float* x, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i)
        s += double(x[i]) * double(x[i]);
    // The floor turns silence or an empty buffer into -3000 dB instead of minus infinity or 0 / 0.
    // A full-scale sine gives 10 * log10(0.5) = -3.01 dB.
    return 10.0 * std::log10(std::max(s / double(std::max<size_t>(n, 1)), 1e-300));
}

double peakAbs(const float* x, size_t n) {
    // An empty buffer gives 0, and a NaN sample leaves p as it is, because std::max(p, NaN)
    // returns p.
    double p = 0;
    for (size_t i = 0; i < n; ++i)
        p = std::max(p, std::fabs(double(x[i])));
    return p;
}

} // namespace testsupport
