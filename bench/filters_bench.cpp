// Biquad beside a plain double transposed-direct-form-II loop, and the EQ by number of active
// bands: stereo 44.1 kHz, 1 M frames per run.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "velotone/velotone.h"

namespace {

constexpr int32_t kFrames = 1 << 20;
constexpr int32_t kChannels = 2;
constexpr double kRate = 44100.0;

// Two detuned tones with a little noise, so no state ever decays into denormals.
const std::vector<float>& input() {
    static const std::vector<float> x = [] {
        std::vector<float> v(size_t(kFrames) * kChannels);
        std::mt19937 gen(1);
        for (size_t i = 0; i < size_t(kFrames); ++i)
            for (size_t c = 0; c < kChannels; ++c) {
                const double t = double(i) / kRate;
                const double nz = (double(gen()) / 4294967296.0 - 0.5) * 0.02;
                v[i * kChannels + c] =
                    float(0.3 * std::sin(2 * M_PI * (220.0 + 3.0 * double(c)) * t) +
                          0.2 * std::sin(2 * M_PI * 3150.0 * t) + nz);
            }
        return v;
    }();
    return x;
}

void counters(benchmark::State& state) {
    benchsupport::reportRealTime(state, int64_t(kFrames), kRate);
    benchsupport::reportNsPerFrame(state, int64_t(kFrames));
}

// Biquad_set arguments of the filtered runs: a 1 kHz peak of +6 dB, q 1.
constexpr double kFreq = 1000.0 / kRate, kQ = 1.0, kGain = 6.0;

void BM_BiquadInterleaved(benchmark::State& state) {
    VtBiquad* h = NewBiquad(kChannels);
    Biquad_set(h, VT_BIQUAD_PEAKING, kFreq, kQ, kGain);
    std::vector<float> work(input().size());
    for (auto _ : state) {
        state.PauseTiming(); // fresh input: filtering the output again would drift
        std::memcpy(work.data(), input().data(), work.size() * sizeof(float));
        state.ResumeTiming();
        Biquad_processinterleaved(h, work.data(), kFrames);
        benchmark::DoNotOptimize(work.data());
    }
    counters(state);
    DeleteBiquad(h);
}

void BM_BiquadPlanar(benchmark::State& state) {
    VtBiquad* h = NewBiquad(kChannels);
    Biquad_set(h, VT_BIQUAD_PEAKING, kFreq, kQ, kGain);
    std::vector<float> planes[kChannels];
    for (size_t c = 0; c < kChannels; ++c) {
        planes[c].resize(kFrames);
        for (size_t i = 0; i < size_t(kFrames); ++i)
            planes[c][i] = input()[i * kChannels + c];
    }
    std::vector<float> work[kChannels] = {planes[0], planes[1]};
    float* ptrs[kChannels] = {work[0].data(), work[1].data()};
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t c = 0; c < kChannels; ++c)
            std::memcpy(work[c].data(), planes[c].data(), kFrames * sizeof(float));
        state.ResumeTiming();
        Biquad_process(h, ptrs, kFrames);
        benchmark::DoNotOptimize(ptrs[0]);
    }
    counters(state);
    DeleteBiquad(h);
}

// Coefficients of the plain peers, the same as the library's peaking design (RBJ-style bilinear
// peak).
struct PeakCoefficients {
    double b0, b1, b2, a1, a2;
};
PeakCoefficients plainPeak() {
    const double K = std::tan(M_PI * kFreq), V = std::pow(10.0, kGain / 20.0);
    const double n = 1.0 / (1.0 + K / kQ + K * K);
    const double b1 = 2.0 * (K * K - 1.0) * n;
    return {(1.0 + V * K / kQ + K * K) * n, b1, (1.0 - V * K / kQ + K * K) * n, b1,
            (1.0 - K / kQ + K * K) * n};
}

// The peer: the textbook loop, frame after frame, channel after channel, state in arrays.
void BM_PlainDoubleTdf2(benchmark::State& state) {
    const auto [b0, b1, b2, a1, a2] = plainPeak();
    double z1[kChannels] = {}, z2[kChannels] = {};
    std::vector<float> work(input().size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), input().data(), work.size() * sizeof(float));
        state.ResumeTiming();
        float* x = work.data();
        for (int32_t i = 0; i < kFrames; ++i)
            for (int32_t c = 0; c < kChannels; ++c) {
                const double in = double(x[i * kChannels + c]);
                const double y = b0 * in + z1[c];
                z1[c] = b1 * in + z2[c] - a1 * y;
                z2[c] = b2 * in - a2 * y;
                x[i * kChannels + c] = float(y);
            }
        benchmark::DoNotOptimize(x);
        benchmark::ClobberMemory();
    }
    counters(state);
}

// The same loop run channel after channel with the state in locals: the strongest plain form.
void BM_PlainDoubleTdf2PerChannel(benchmark::State& state) {
    const auto [b0, b1, b2, a1, a2] = plainPeak();
    double z1[kChannels] = {}, z2[kChannels] = {};
    std::vector<float> work(input().size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), input().data(), work.size() * sizeof(float));
        state.ResumeTiming();
        for (int32_t c = 0; c < kChannels; ++c) {
            float* x = work.data() + c;
            double s1 = z1[c], s2 = z2[c];
            for (int32_t i = 0; i < kFrames; ++i) {
                const double in = double(x[i * kChannels]);
                const double y = b0 * in + s1;
                s1 = b1 * in + s2 - a1 * y;
                s2 = b2 * in - a2 * y;
                x[i * kChannels] = float(y);
            }
            z1[c] = s1;
            z2[c] = s2;
        }
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    counters(state);
}

// EQ with the first `active` of a spread of bands set to +-6 dB (0: all bands at 0 dB).
void BM_Eq(benchmark::State& state) {
    const int active = int(state.range(0));
    VtEQ* h = NewEQ(uint32_t(kRate), kChannels);
    // Spread the active bands over the range; band 30 is bypassed at 44.1 kHz, so 31 uses it too.
    const int order[31] = {19, 5,  12, 26, 2,  9,  16, 23, 0,  29, 14, 7, 21, 3,  27, 11,
                           18, 25, 1,  8,  15, 22, 4,  28, 10, 17, 24, 6, 13, 20, 30};
    for (int i = 0; i < active; ++i)
        EQ_setparam(h, VT_EQ_BAND_FIRST + order[i], i % 2 ? -6.0f : 6.0f);
    std::vector<float> out(input().size());
    for (auto _ : state) {
        EQ_process(h, input().data(), out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
    }
    counters(state);
    DeleteEQ(h);
}

} // namespace

BENCHMARK(BM_PlainDoubleTdf2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDoubleTdf2PerChannel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BiquadInterleaved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BiquadPlanar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Eq)->Arg(0)->Arg(1)->Arg(8)->Arg(31)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
