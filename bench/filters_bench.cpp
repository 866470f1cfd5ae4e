// Biquad beside a plain double transposed-direct-form-II loop (4096-frame blocks and a 60 s
// buffer), and the EQ by number of active bands (1 M frames per run): stereo 44.1 kHz.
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
std::vector<float> tones(size_t frames) {
    std::vector<float> v(frames * kChannels);
    std::mt19937 gen(1);
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < kChannels; ++c) {
            const double t = double(i) / kRate;
            const double nz = (double(gen()) / 4294967296.0 - 0.5) * 0.02;
            v[i * kChannels + c] = float(0.3 * std::sin(2 * M_PI * (220.0 + 3.0 * double(c)) * t) +
                                         0.2 * std::sin(2 * M_PI * 3150.0 * t) + nz);
        }
    return v;
}

const std::vector<float>& input() {
    static const std::vector<float> x = tones(size_t(kFrames));
    return x;
}

void counters(benchmark::State& state, int32_t frames = kFrames) {
    benchsupport::reportRealTime(state, int64_t(frames), kRate);
    benchsupport::reportNsPerFrame(state, int64_t(frames));
}

// Biquad_set arguments of the filtered runs: a 1 kHz peak of +6 dB (and its inverse), q 1.
constexpr double kFreq = 1000.0 / kRate, kQ = 1.0, kGain = 6.0;

// Frames per pass of the host-style runs: one 4096-frame block, and a 60 s buffer.
constexpr int32_t kBlock = 4096, kMinute = 60 * 44100;

// Coefficients of the plain peers, the same as the library's peaking design (RBJ-style bilinear
// peak); the cut is the exact inverse of the boost of the same |gain|.
struct PeakCoefficients {
    double b0, b1, b2, a1, a2;
};
PeakCoefficients plainPeak(double gainDb) {
    const double K = std::tan(M_PI * kFreq), V = std::pow(10.0, std::fabs(gainDb) / 20.0);
    const double b1 = 2.0 * (K * K - 1.0) * (1.0 / (1.0 + K / kQ + K * K));
    if (gainDb >= 0) {
        const double n = 1.0 / (1.0 + K / kQ + K * K);
        return {(1.0 + V * K / kQ + K * K) * n, b1, (1.0 - V * K / kQ + K * K) * n, b1,
                (1.0 - K / kQ + K * K) * n};
    }
    const double n = 1.0 / (1.0 + V * K / kQ + K * K);
    const double c1 = 2.0 * (K * K - 1.0) * n;
    return {(1.0 + K / kQ + K * K) * n, c1, (1.0 - K / kQ + K * K) * n, c1,
            (1.0 - V * K / kQ + K * K) * n};
}

// A host's use: two handles, the +6 dB peak and its exact -6 dB inverse, passes alternating in
// place over one buffer (the samples stay near the input, so nothing drifts), range(0) frames per
// pass. No copy between passes: the timed work is the filter alone, on warm data.
void BM_BiquadInterleaved(benchmark::State& state) {
    const int32_t frames = int32_t(state.range(0));
    VtBiquad* h[2] = {NewBiquad(kChannels), NewBiquad(kChannels)};
    Biquad_set(h[0], VT_BIQUAD_PEAKING, kFreq, kQ, kGain);
    Biquad_set(h[1], VT_BIQUAD_PEAKING, kFreq, kQ, -kGain);
    std::vector<float> work = tones(size_t(frames));
    int pass = 0;
    for (auto _ : state) {
        Biquad_processinterleaved(h[pass], work.data(), frames);
        pass ^= 1;
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    counters(state, frames);
    DeleteBiquad(h[0]);
    DeleteBiquad(h[1]);
}

void BM_BiquadPlanar(benchmark::State& state) {
    const int32_t frames = int32_t(state.range(0));
    VtBiquad* h[2] = {NewBiquad(kChannels), NewBiquad(kChannels)};
    Biquad_set(h[0], VT_BIQUAD_PEAKING, kFreq, kQ, kGain);
    Biquad_set(h[1], VT_BIQUAD_PEAKING, kFreq, kQ, -kGain);
    const std::vector<float> x = tones(size_t(frames));
    std::vector<float> planes[kChannels];
    for (size_t c = 0; c < kChannels; ++c) {
        planes[c].resize(size_t(frames));
        for (size_t i = 0; i < size_t(frames); ++i)
            planes[c][i] = x[i * kChannels + c];
    }
    float* ptrs[kChannels] = {planes[0].data(), planes[1].data()};
    int pass = 0;
    for (auto _ : state) {
        Biquad_process(h[pass], ptrs, frames);
        pass ^= 1;
        benchmark::DoNotOptimize(ptrs[0]);
        benchmark::ClobberMemory();
    }
    counters(state, frames);
    DeleteBiquad(h[0]);
    DeleteBiquad(h[1]);
}

// The peer: the textbook loop, frame after frame, channel after channel, state in arrays; the
// same two filters alternating in place as above.
void BM_PlainDoubleTdf2(benchmark::State& state) {
    const int32_t frames = int32_t(state.range(0));
    const PeakCoefficients k[2] = {plainPeak(kGain), plainPeak(-kGain)};
    double z1[2][kChannels] = {}, z2[2][kChannels] = {};
    std::vector<float> work = tones(size_t(frames));
    int pass = 0;
    for (auto _ : state) {
        const auto [b0, b1, b2, a1, a2] = k[pass];
        double* s1 = z1[pass];
        double* s2 = z2[pass];
        float* x = work.data();
        for (int32_t i = 0; i < frames; ++i)
            for (int32_t c = 0; c < kChannels; ++c) {
                const double in = double(x[i * kChannels + c]);
                const double y = b0 * in + s1[c];
                s1[c] = b1 * in + s2[c] - a1 * y;
                s2[c] = b2 * in - a2 * y;
                x[i * kChannels + c] = float(y);
            }
        pass ^= 1;
        benchmark::DoNotOptimize(x);
        benchmark::ClobberMemory();
    }
    counters(state, frames);
}

// The same loop run channel after channel with the state in locals.
void BM_PlainDoubleTdf2PerChannel(benchmark::State& state) {
    const int32_t frames = int32_t(state.range(0));
    const PeakCoefficients k[2] = {plainPeak(kGain), plainPeak(-kGain)};
    double z1[2][kChannels] = {}, z2[2][kChannels] = {};
    std::vector<float> work = tones(size_t(frames));
    int pass = 0;
    for (auto _ : state) {
        const auto [b0, b1, b2, a1, a2] = k[pass];
        for (int32_t c = 0; c < kChannels; ++c) {
            float* x = work.data() + c;
            double s1 = z1[pass][c], s2 = z2[pass][c];
            for (int32_t i = 0; i < frames; ++i) {
                const double in = double(x[i * kChannels]);
                const double y = b0 * in + s1;
                s1 = b1 * in + s2 - a1 * y;
                s2 = b2 * in - a2 * y;
                x[i * kChannels] = float(y);
            }
            z1[pass][c] = s1;
            z2[pass][c] = s2;
        }
        pass ^= 1;
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    counters(state, frames);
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

BENCHMARK(BM_PlainDoubleTdf2)->Arg(kBlock)->Arg(kMinute);
BENCHMARK(BM_PlainDoubleTdf2PerChannel)->Arg(kBlock)->Arg(kMinute);
BENCHMARK(BM_BiquadInterleaved)->Arg(kBlock)->Arg(kMinute);
BENCHMARK(BM_BiquadPlanar)->Arg(kBlock)->Arg(kMinute);
BENCHMARK(BM_Eq)->Arg(0)->Arg(1)->Arg(8)->Arg(31)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
