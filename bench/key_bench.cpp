// Key detector: the whole chain (mono mix, 41-tap decimation to 4410 Hz, 4096-point chroma frames,
// key estimation) on 30 s of stereo at 44.1 kHz, beside the same front end done by libsamplerate
// (mono mix, then its fastest sinc converter down to 4410 Hz) in the same run.
#include <benchmark/benchmark.h>

#include <samplerate.h>

#include <cmath>
#include <vector>

#include "analysis/key/key_detector.h"
#include "bench_support.h"
#include "frame/cpu_features.h"

namespace {

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr size_t kFrames = size_t(kRate) * 30;
constexpr size_t kBlock = 4096;

const std::vector<float>& music() {
    static const std::vector<float> x = [] {
        std::vector<float> v(kFrames * kChannels);
        const double notes[] = {130.81, 261.63, 329.63, 392.0, 493.88};
        for (size_t i = 0; i < kFrames; ++i) {
            double s = 0.0;
            for (double f : notes)
                for (int h = 1; h <= 3; ++h)
                    s += 0.05 / h * std::sin(6.283185307179586 * f * h * double(i) / kRate);
            v[2 * i] = float(s);
            v[2 * i + 1] = float(0.9 * s);
        }
        return v;
    }();
    return x;
}

void report(benchmark::State& state) {
    benchsupport::reportRealTime(state, int64_t(kFrames), kRate);
}

void BM_KeyDetector(benchmark::State& state) {
    const std::vector<float>& x = music();
    // The plain engine beside the one this processor gives hosts (SSE3, VEX-encoded with AVX).
    velotone::CpuFeatures cpu = velotone::queryCpuFeatures();
    cpu.sse3 = cpu.sse3 && state.range(0) != 0;
    for (auto _ : state) {
        velotone::KeyDetector k(kChannels, kRate, cpu);
        benchsupport::feedBlocks(
            x.data(), kFrames, kChannels, kBlock,
            [&](const float* p, size_t n) { k.write(p, int32_t(n * kChannels)); });
        benchmark::DoNotOptimize(k.value());
    }
    report(state);
}
BENCHMARK(BM_KeyDetector)->ArgName("sse3")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Peer: the decimating front end alone through libsamplerate.
void BM_FrontEndLibsamplerate(benchmark::State& state) {
    const std::vector<float>& x = music();
    std::vector<float> mono(kBlock), out(kBlock / 8);
    for (auto _ : state) {
        int err = 0;
        SRC_STATE* src = src_new(SRC_SINC_FASTEST, 1, &err);
        for (size_t f = 0; f < kFrames; f += kBlock) {
            const size_t n = std::min(kBlock, kFrames - f);
            for (size_t i = 0; i < n; ++i)
                mono[i] = (x[(f + i) * 2] + x[(f + i) * 2 + 1]) / 2.0f;
            SRC_DATA d{};
            d.data_in = mono.data();
            d.input_frames = long(n);
            d.data_out = out.data();
            d.output_frames = long(out.size());
            d.src_ratio = 0.1;
            d.end_of_input = f + n >= kFrames;
            src_process(src, &d);
            benchmark::DoNotOptimize(out.data());
        }
        src_delete(src);
    }
    report(state);
}
BENCHMARK(BM_FrontEndLibsamplerate)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
