// The music-like test signal, header-only and free of gtest so that benchmarks can share it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace testsupport {

// A chord with harmonics, a pulse at 120 BPM and a little noise, interleaved; each channel is
// 10 % quieter than the one before it. Golden values in tests depend on every operation here.
inline std::vector<float> musicLikeSignal(double rate, size_t frames, int channels = 2,
                                          uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::vector<float> out(frames * size_t(channels));
    const double notes[] = {220.0, 277.18, 329.63, 440.0};
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        double v = 0;
        for (int n = 0; n < 4; ++n)
            for (int h = 1; h <= 4; ++h)
                v += 0.05 / h * std::sin(2 * M_PI * notes[n] * h * t + n);
        const double beat = std::fmod(t, 0.5);
        v += 0.35 * std::exp(-beat * 30) * std::sin(2 * M_PI * 60 * beat);
        for (int c = 0; c < channels; ++c) {
            const double nz = (double(gen()) / 4294967296.0 - 0.5) * 0.01;
            out[i * size_t(channels) + size_t(c)] = float(v * (1.0 - 0.1 * c) + nz);
        }
    }
    return out;
}

} // namespace testsupport
