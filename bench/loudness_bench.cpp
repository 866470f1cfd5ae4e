// ReplayGain analysis (through the exported Loudness functions) beside libebur128's integrated
// loudness, on the same stereo 44.1 kHz signal.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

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

// As a host measures a title: create, write, read the value, delete, all timed. range(0) is the
// frames per Loudness_write call; 0 writes the whole title in one call.
void BM_ReplayGain(benchmark::State& state) {
    const std::vector<float>& x = signal();
    const size_t block = state.range(0) == 0 ? kFrames : size_t(state.range(0));
    for (auto _ : state) {
        VtLoudness* h = NewLoudness(2, kRate);
        benchsupport::feedBlocks(x.data(), kFrames, 2, block, [&](const float* p, size_t n) {
            Loudness_write(h, p, uint32_t(2 * n));
        });
        benchmark::DoNotOptimize(Loudness_value(h));
        DeleteLoudness(h);
    }
    report(state);
}

// Through the library's exported ebur128_* names, which forward to the system libebur128; the
// same calls as above.
void BM_Ebur128Integrated(benchmark::State& state) {
    const std::vector<float>& x = signal();
    const size_t block = state.range(0) == 0 ? kFrames : size_t(state.range(0));
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_I);
        benchsupport::feedBlocks(x.data(), kFrames, 2, block, [&](const float* p, size_t n) {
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

BENCHMARK(BM_ReplayGain)->Arg(0)->Arg(kBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ebur128Integrated)->Arg(0)->Arg(kBlock)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
