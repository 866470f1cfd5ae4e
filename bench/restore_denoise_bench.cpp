// The denoiser on 2^18 frames of stereo 44.1 kHz tone-in-noise per run: without a profile (the
// framing and transforms alone), with a learned profile (masking model, the default path), and
// adaptive. Baseline: the same framing (window, 2048-point real transforms every 512 samples,
// overlap-add) with FFTW, which shows what the spectral stage adds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <fftw3.h>

#include "bench_support.h"

#include "restore/denoise_handle.h"

using namespace velotone;

namespace {

constexpr size_t kFrames = 1 << 18;
constexpr double kRate = 44100.0;
// Divides kFrames exactly: 262144 / 4096 = 64 blocks, so the fixed-size calls in runDenoise never
// run past the buffers.
constexpr int32_t kBlock = 4096;

// Built on the first call and shared by every benchmark; the fixed seed repeats the same samples
// in each run. The tone is equal in both channels, while the noise, within +-0.05, is drawn
// separately for each.
const std::vector<float>& input() {
    static const std::vector<float> in = [] {
        std::vector<float> v(kFrames * 2);
        std::mt19937 gen(3);
        for (size_t i = 0; i < kFrames; ++i) {
            const double tone = 0.3 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate);
            for (size_t c = 0; c < 2; ++c)
                v[2 * i + c] = float(tone + (double(gen()) / 4294967296.0 - 0.5) * 0.1);
        }
        return v;
    }();
    return in;
}

void counters(benchmark::State& state) {
    benchsupport::reportRealTime(state, int64_t(kFrames), kRate);
}

void runDenoise(benchmark::State& state, bool learned, bool adaptive) {
    const auto& in = input();
    std::vector<float> out(in.size());
    // Declared before the handles because they keep a pointer to it. Zero-filled, it holds no
    // valid record, so without the learning pass the denoiser starts with no profile.
    std::vector<unsigned char> profile(NoiseProfileRecord::kBufferBytes, 0);
    // The learning handle lives in its own scope: its profile has to be in the buffer before d is
    // constructed from it.
    if (learned) {
        DenoiseHandle l(44100, 2, profile.data());
        l.setParam(kLearnProfile, 1.0f);
        l.process(in.data(), out.data(), 44100);
    }
    DenoiseHandle d(44100, 2, profile.data());
    d.setParam(kAdaptive, adaptive ? 1.0f : 0.0f);
    // The handle is created outside the timed loop, so its state carries over from one iteration
    // to the next.
    for (auto _ : state) {
        for (size_t at = 0; at < kFrames; at += kBlock)
            d.process(in.data() + 2 * at, out.data() + 2 * at, kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    counters(state);
}

void BM_DenoiseNoProfile(benchmark::State& state) {
    runDenoise(state, false, false);
}
void BM_DenoiseLearnedProfile(benchmark::State& state) {
    runDenoise(state, true, false);
}
void BM_DenoiseAdaptive(benchmark::State& state) {
    runDenoise(state, false, true);
}

void BM_FftwStftFraming(benchmark::State& state) {
    constexpr int N = 2048, hop = 512;
    const auto& in = input();
    std::vector<float> out(in.size()), window(N);
    for (int n = 0; n < N; ++n) {
        // Squares of this window taken 512 samples apart sum to 2: at n = 0, 512, 1024 and 1536
        // they are 0, 0.5, 1 and 0.5.
        const double s = std::sin(M_PI * n / N);
        window[size_t(n)] = float(std::sin(M_PI / 2 * s * s));
    }
    float* x = fftwf_alloc_real(N);
    fftwf_complex* X = fftwf_alloc_complex(N / 2 + 1);
    // FFTW_MEASURE overwrites x and X while planning, so both plans are made before any data is
    // put there.
    fftwf_plan fwd = fftwf_plan_dft_r2c_1d(N, x, X, FFTW_MEASURE);
    fftwf_plan bwd = fftwf_plan_dft_c2r_1d(N, X, x, FFTW_MEASURE);
    std::vector<float> frame[2], acc[2];
    for (int c = 0; c < 2; ++c) {
        frame[c].assign(N, 0.0f);
        acc[c].assign(2 * N, 0.0f);
    }
    for (auto _ : state) {
        for (size_t at = 0; at + hop <= kFrames; at += hop) {
            for (int c = 0; c < 2; ++c) {
                std::memmove(frame[c].data(), frame[c].data() + hop, (N - hop) * sizeof(float));
                for (int i = 0; i < hop; ++i)
                    frame[c][size_t(N - hop + i)] = in[2 * (at + size_t(i)) + size_t(c)];
                for (int n = 0; n < N; ++n)
                    x[n] = frame[c][size_t(n)] * window[size_t(n)];
                fftwf_execute(fwd);
                fftwf_execute(bwd);
                // Divides by N for FFTW's unscaled round trip and by 2 for the summed squared
                // windows, giving unity gain.
                for (int n = 0; n < N; ++n)
                    acc[c][size_t(n)] += window[size_t(n)] * x[n] / (float(N) * 2.0f);
                // The first hop samples have now received all four overlapping frames and are
                // final; they lag the input by N - hop = 1536 frames.
                for (int i = 0; i < hop; ++i)
                    out[2 * (at + size_t(i)) + size_t(c)] = acc[c][size_t(i)];
                // The upper half of acc stays zero, so this shift also clears the tail for the
                // next frame.
                std::memmove(acc[c].data(), acc[c].data() + hop, N * sizeof(float));
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(bwd);
    fftwf_free(x);
    fftwf_free(X);
    counters(state);
}

} // namespace

BENCHMARK(BM_DenoiseNoProfile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenoiseLearnedProfile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenoiseAdaptive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FftwStftFraming)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
