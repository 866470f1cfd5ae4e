// Scaffolding shared by the benchmarks: test signals and the throughput counters. Header-only,
// so each benchmark stays a single source file.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/music_like.h"

namespace benchsupport {

using testsupport::musicLikeSignal;

// Stereo chord with harmonics, a decaying pulse at 120 BPM and a little noise; the right channel
// is 10 % quieter.
inline std::vector<float> chordPulseStereo(size_t frames, double rate) {
    std::vector<float> v(2 * frames);
    std::mt19937 rng(1);
    const double pi = 3.141592653589793;
    const double notes[] = {220.0, 277.18, 329.63};
    for (size_t n = 0; n < frames; ++n) {
        const double t = double(n) / rate;
        double s = 0;
        for (double f : notes)
            for (int h = 1; h <= 3; ++h)
                s += 0.08 / h * std::sin(2 * pi * f * h * t);
        const double beat = std::fmod(t, 0.5);
        s += 0.4 * std::exp(-beat * 30) * std::sin(2 * pi * 60 * beat);
        for (int c = 0; c < 2; ++c) {
            const double noise = (double(rng()) / 4294967296.0 - 0.5) * 0.02;
            v[2 * n + size_t(c)] = float(s * (c ? 0.9 : 1.0) + noise);
        }
    }
    return v;
}

// Items per run, and "rtf": seconds of audio handled per second of wall time, `itemsPerSecond`
// being the items that make up one second of audio.
inline void reportRealTime(benchmark::State& state, int64_t items, double itemsPerSecond) {
    state.SetItemsProcessed(int64_t(state.iterations()) * items);
    state.counters["rtf"] = benchmark::Counter(double(items) / itemsPerSecond,
                                               benchmark::Counter::kIsIterationInvariantRate);
}

// "ns/frame": wall time per frame.
inline void reportNsPerFrame(benchmark::State& state, int64_t frames) {
    state.counters["ns/frame"] =
        benchmark::Counter(double(frames) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// Feeds `frames` interleaved frames of `x` to `write(pointer, count)` in blocks of `block`.
template <class Write>
void feedBlocks(const float* x, size_t frames, size_t channels, size_t block, Write&& write) {
    for (size_t pos = 0; pos < frames; pos += block)
        write(x + channels * pos, std::min(block, frames - pos));
}

} // namespace benchsupport
