// The beat tracker beside SoundTouch's beat detector (the BPM family), on the same 30 s stereo
// 44.1 kHz music-like signal: the whole analysis per iteration, and the onset stage alone.
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "analysis/beat/bpm2_detector.h"
#include "analysis/bpm.h"

namespace {

// Three benchmarks push the same cached 30-second signal through a new detector in each iteration,
// in 4096-frame blocks. Detector construction sits between PauseTiming and ResumeTiming, so it
// does not count towards the result. Two of them also ask for a tempo and publish the last one as
// a counter, which shows whether the detectors agree as well as how fast they are.
constexpr int kRate = 44100;
constexpr size_t kFrames = size_t(kRate) * 30;
constexpr size_t kBlock = 4096;

// Built on the first call and shared by reference afterwards. Each benchmark calls it ahead of its
// timing loop, so synthesis is not timed.
const std::vector<float>& signal() {
    static const std::vector<float> x = benchsupport::chordPulseStereo(kFrames, kRate);
    return x;
}

void report(benchmark::State& state) {
    benchsupport::reportRealTime(state, int64_t(kFrames), kRate);
}

// 1323000 frames in blocks of 4096 make 322 full writes and a last one of 4088. The count passed
// to write is in frames, not samples.
template <class Detector> void writeAll(Detector& d, const std::vector<float>& x) {
    benchsupport::feedBlocks(x.data(), kFrames, 2, kBlock,
                             [&](const float* p, size_t n) { d.write(p, int32_t(n)); });
}

void BM_BeatTrackerWhole(benchmark::State& state) {
    const std::vector<float>& x = signal();
    float bpm = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto d = std::make_unique<velotone::Bpm2Detector>(2, kRate);
        state.ResumeTiming();
        writeAll(*d, x);
        bpm = d->value(60, 180);
        benchmark::DoNotOptimize(bpm);
    }
    state.counters["bpm"] = double(bpm);
    report(state);
}

void BM_BeatTrackerOnsets(benchmark::State& state) {
    const std::vector<float>& x = signal();
    for (auto _ : state) {
        state.PauseTiming();
        auto d = std::make_unique<velotone::Bpm2Detector>(2, kRate);
        state.ResumeTiming();
        writeAll(*d, x);
        // value() is not called here, so the difference from BM_BeatTrackerWhole is the cost of
        // the tempo query.
        benchmark::DoNotOptimize(d->analyser().onsetValues().data());
    }
    report(state);
}

void BM_SoundTouchBpm(benchmark::State& state) {
    const std::vector<float>& x = signal();
    float bpm = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto d = std::make_unique<velotone::Bpm>(2, kRate);
        state.ResumeTiming();
        writeAll(*d, x);
        bpm = d->value();
        benchmark::DoNotOptimize(bpm);
    }
    state.counters["bpm"] = double(bpm);
    report(state);
}

} // namespace

BENCHMARK(BM_BeatTrackerWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeatTrackerOnsets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoundTouchBpm)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
