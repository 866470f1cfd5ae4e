// Limiter, noise gate and compressor on 1 M frames of stereo 44.1 kHz music-like audio per run:
// nanoseconds per frame and real-time factor.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "dynamics/la_compressor.h"
#include "dynamics/limiter.h"
#include "dynamics/noise_gate.h"

using namespace velotone;

namespace {

constexpr size_t kFrames = 1 << 20;
constexpr double kRate = 44100.0;
constexpr size_t kBlock = 4096;

// A chord with a pulse, quiet passages and a little noise; peaks above full scale so that the
// limiter and the compressor work and the gate opens and closes.
const std::vector<float>& input() {
    static const std::vector<float> in = [] {
        std::vector<float> v(kFrames * 2);
        std::mt19937 gen(7);
        for (size_t i = 0; i < kFrames; ++i) {
            const double t = double(i) / kRate;
            double x = 0.0;
            for (double f : {220.0, 277.18, 329.63, 440.0})
                x += 0.3 * std::sin(2 * M_PI * f * t);
            x += std::exp(-std::fmod(t, 0.5) * 30.0) * std::sin(2 * M_PI * 60.0 * t);
            if (std::fmod(t, 4.0) > 3.0)
                x *= 0.001; // a quiet second every four
            for (size_t c = 0; c < 2; ++c)
                v[2 * i + c] = float(x + (double(gen()) / 4294967296.0 - 0.5) * 1e-3);
        }
        return v;
    }();
    return in;
}

void counters(benchmark::State& state) {
    benchsupport::reportRealTime(state, int64_t(kFrames), kRate);
    benchsupport::reportNsPerFrame(state, int64_t(kFrames));
}

void BM_Limiter(benchmark::State& state) {
    const auto& in = input();
    std::vector<float> out(in.size());
    Limiter l(44100, 2);
    l.setParam(VT_LIMITER_THRESHOLD_DB, -6.0f);
    for (auto _ : state) {
        for (size_t at = 0; at < kFrames; at += kBlock)
            l.process(in.data() + 2 * at, out.data() + 2 * at, uint32_t(kBlock));
        benchmark::DoNotOptimize(out.data());
    }
    counters(state);
}

void BM_NoiseGate(benchmark::State& state) {
    const auto& in = input();
    std::vector<float> out(in.size());
    NoiseGate g(44100, 2);
    g.setParam(VT_NGATE_THRESHOLD_DB, -20.0f);
    for (auto _ : state) {
        for (size_t at = 0; at < kFrames; at += kBlock)
            g.process(in.data() + 2 * at, out.data() + 2 * at, uint32_t(kBlock));
        benchmark::DoNotOptimize(out.data());
    }
    counters(state);
}

void BM_Compressor(benchmark::State& state) {
    const auto& in = input();
    std::vector<float> work(in.size()), out(in.size());
    LaCompressor c(44100, 2, int32_t(kBlock));
    c.setParam(VT_LACOMPRESSOR_THRESHOLD_DB, -20.0f);
    c.setParam(VT_LACOMPRESSOR_LOOKAHEAD, state.range(0) ? 1.0f : 0.0f);
    for (auto _ : state) {
        state.PauseTiming();
        work = in; // look-ahead overwrites its input
        state.ResumeTiming();
        for (size_t at = 0; at < kFrames; at += kBlock)
            c.process(work.data() + 2 * at, out.data() + 2 * at, int32_t(kBlock));
        benchmark::DoNotOptimize(out.data());
    }
    counters(state);
}

} // namespace

BENCHMARK(BM_Limiter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoiseGate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compressor)->ArgName("lookahead")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
