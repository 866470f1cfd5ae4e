// The beat tracker beside SoundTouch's beat detector (the BPM family), on the same 30 s stereo
// 44.1 kHz music-like signal: the whole analysis per iteration, and the onset stage alone.
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/beat/bpm2_detector.h"
#include "analysis/bpm.h"

namespace {

constexpr int kRate = 44100;
constexpr size_t kFrames = size_t(kRate) * 30;
constexpr size_t kBlock = 4096;

// A chord with harmonics, a decaying pulse at 120 BPM and a little noise.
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

template <class Detector> void writeAll(Detector& d, const std::vector<float>& x) {
    for (size_t pos = 0; pos < kFrames; pos += kBlock)
        d.write(x.data() + 2 * pos, int32_t(std::min(kBlock, kFrames - pos)));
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
    state.counters["bpm"] = bpm;
    report(state);
}

void BM_BeatTrackerOnsets(benchmark::State& state) {
    const std::vector<float>& x = signal();
    for (auto _ : state) {
        state.PauseTiming();
        auto d = std::make_unique<velotone::Bpm2Detector>(2, kRate);
        state.ResumeTiming();
        writeAll(*d, x);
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
    state.counters["bpm"] = bpm;
    report(state);
}

} // namespace

BENCHMARK(BM_BeatTrackerWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeatTrackerOnsets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoundTouchBpm)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
