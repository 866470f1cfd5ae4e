// ReplayGain analysis beside libebur128's integrated loudness, on the same stereo 44.1 kHz signal.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "loudness/replay_gain.h"
#include "velotone/velotone.h"

namespace {

constexpr int kRate = 44100;
constexpr size_t kFrames = size_t(kRate) * 10;
constexpr size_t kBlock = 4096;

// Music-like stereo: a chord with harmonics, a decaying pulse at 120 BPM and a little noise.
const std::vector<float>& signal() {
    static const std::vector<float> x = benchsupport::chordPulseStereo(kFrames, kRate);
    return x;
}

void report(benchmark::State& state) {
    benchsupport::reportRealTime(state, int64_t(kFrames), kRate);
}

void BM_ReplayGain(benchmark::State& state) {
    const std::vector<float>& x = signal();
    velotone::ReplayGain meter(2, kRate);
    for (auto _ : state) {
        benchsupport::feedBlocks(x.data(), kFrames, 2, kBlock, [&](const float* p, size_t n) {
            meter.write(p, uint32_t(2 * n));
        });
        benchmark::DoNotOptimize(meter.value());
    }
    report(state);
}

// Through the library's exported ebur128_* names, which forward to the system libebur128.
void BM_Ebur128Integrated(benchmark::State& state) {
    const std::vector<float>& x = signal();
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_I);
        benchsupport::feedBlocks(x.data(), kFrames, 2, kBlock, [&](const float* p, size_t n) {
            ebur128_add_frames_float(st, p, n);
        });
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
