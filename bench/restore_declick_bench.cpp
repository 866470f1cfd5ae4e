// Declicker on 2 s of stereo 44.1 kHz music-like audio per run, with sparse clicks or clean:
// frames per second and real-time factor. No peer library removes clicks, so the cases compare
// the order settings and the cost of the interpolation against a clean signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_support.h"
#include "restore/declicker.h"

using namespace velotone;

namespace {

constexpr size_t kFrames = 88200;
constexpr double kRate = 44100.0;
constexpr int kBlock = 4096;

// A chord with harmonics, a decaying pulse twice a second and a little noise.
std::vector<float> musicLike() {
    std::vector<float> v(kFrames * 2);
    std::mt19937 gen(7);
    for (size_t i = 0; i < kFrames; ++i) {
        const double t = double(i) / kRate;
        double x = 0.0;
        int n = 0;
        for (double f : {220.0, 277.18, 329.63, 440.0}) {
            for (int h = 1; h <= 4; ++h)
                x += 0.05 / h * std::sin(2 * M_PI * f * h * t + n);
            ++n;
        }
        const double beat = std::fmod(t, 0.5);
        x += 0.35 * std::exp(-beat * 30) * std::sin(2 * M_PI * 60 * beat);
        for (size_t c = 0; c < 2; ++c)
            v[2 * i + c] = float(x + (double(gen()) / 4294967296.0 - 0.5) * 0.01);
    }
    return v;
}

std::vector<float> input(bool clicks) {
    auto v = musicLike();
    if (clicks) {
        std::mt19937 gen(11);
        for (size_t i = 0; i < 200; ++i) { // about 100 clicks a second
            const size_t at = size_t(gen() % (kFrames - 4)) * 2 + (gen() & 1);
            for (size_t k = 0; k < 1 + gen() % 3; ++k)
                v[at + 2 * k] += float(int(gen() % 2000) - 1000) * 8e-4f;
        }
    }
    return v;
}

void run(benchmark::State& state, bool clicks) {
    const auto in = input(clicks);
    Declicker d(44100, 2);
    d.setParam(2, float(state.range(0)));
    std::vector<float> out((size_t(kBlock) + 8 * 2416 * 8) * 2);
    (void)d.process(in.data(), out.data(), 0);
    int64_t written = 0;
    for (auto _ : state) {
        d.reset();
        for (size_t at = 0; at < kFrames; at += kBlock) {
            const int n = int(std::min<size_t>(kBlock, kFrames - at));
            written += d.process(in.data() + 2 * at, out.data(), n);
        }
        written += d.flush(nullptr, out.data());
    }
    benchmark::DoNotOptimize(written);
    benchsupport::reportRealTime(state, int64_t(kFrames), kRate);
    state.counters["singularFrames"] = double(d.singularFrames());
}

void BM_DeclickClicks(benchmark::State& state) {
    run(state, true);
}
void BM_DeclickClean(benchmark::State& state) {
    run(state, false);
}

} // namespace

BENCHMARK(BM_DeclickClicks)->Arg(100)->Arg(30)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeclickClean)->Arg(100)->Arg(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
