// ReplayGain analysis beside libebur128's integrated loudness, on the same stereo 44.1 kHz signal.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "loudness/replay_gain.h"
#include "velotone/velotone.h"

namespace {

constexpr int kRate = 44100;
constexpr size_t kFrames = size_t(kRate) * 10;
constexpr size_t kBlock = 4096;

// Music-like stereo: a chord with harmonics, a decaying pulse at 120 BPM and a little noise.
const std::vector<float>& signal() {
    static const std::vector<float> x = [] {
        std::vector<float> v(2 * kFrames);
        std::mt19937 rng(1);
        const double pi = 3.141592653589793;
        const double notes[] = {220.0, 277.18, 329.63};
        for (size_t n = 0; n < kFrames; ++n) {
            const double t = double(n) / kRate;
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
    }();
    return x;
}

void report(benchmark::State& state) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kFrames));
    state.counters["rtf"] =
        benchmark::Counter(double(kFrames) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReplayGain(benchmark::State& state) {
    const std::vector<float>& x = signal();
    velotone::ReplayGain meter(2, kRate);
    for (auto _ : state) {
        for (size_t pos = 0; pos < kFrames; pos += kBlock) {
            const size_t n = std::min(kBlock, kFrames - pos);
            meter.write(x.data() + 2 * pos, uint32_t(2 * n));
        }
        benchmark::DoNotOptimize(meter.value());
    }
    report(state);
}

// Through the library's exported ebur128_* names, which forward to the system libebur128.
void BM_Ebur128Integrated(benchmark::State& state) {
    const std::vector<float>& x = signal();
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_I);
        for (size_t pos = 0; pos < kFrames; pos += kBlock)
            ebur128_add_frames_float(st, x.data() + 2 * pos, std::min(kBlock, kFrames - pos));
        double lufs = 0;
        ebur128_loudness_global(st, &lufs);
        benchmark::DoNotOptimize(lufs);
        ebur128_destroy(&st);
    }
    report(state);
}

} // namespace

BENCHMARK(BM_ReplayGain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ebur128Integrated)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
