// Sample-format converters, plain against SSE2, and the buffer helpers, on 1 M samples.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "velotone/velotone.h"

namespace {

// The converters and buffer helpers all read from one shared block of random samples. The
// converter benchmarks are templates over the function under test, so the plain and SSE2 variants
// run through identical loops and differ only in the call. Throughput is counted in samples rather
// than frames, which is why the real-time factor divides by rate times channels.
constexpr int32_t kSamples = 1 << 20;
constexpr double kRate = 44100.0, kChannels = 2.0; // for the real-time factor

// Any format other than INT24 and INT16 counts as four bytes. The byte buffers are sized from
// this, so a new format of another width must be added here first.
int bytesOf(int format) {
    return format == VT_FORMAT_INT24 ? 3 : format == VT_FORMAT_INT16 ? 2 : 4;
}

// One second is 88200 samples, so a full block of 1048576 samples stands for about 11.9 s of
// stereo.
void report(benchmark::State& state, int64_t samples) {
    benchsupport::reportRealTime(state, samples, kRate * kChannels);
}

const std::vector<float>& input() {
    static const std::vector<float> x = [] {
        // Slightly beyond full scale, so the clipping branches are taken too.
        std::mt19937 gen(42);
        std::vector<float> v(static_cast<size_t>(kSamples));
        // Values span -1.05 to 1.05, so about 4.8 % of them (0.05 / 1.05) lie beyond full scale.
        for (float& s : v)
            s = float((double(gen()) / 4294967296.0 * 2.0 - 1.0) * 1.05);
        return v;
    }();
    return x;
}

template <void (*Convert)(const float*, void*, int32_t, int32_t)>
void FromFloat(benchmark::State& state) {
    const int format = int(state.range(0));
    std::vector<uint8_t> out(size_t(kSamples) * size_t(bytesOf(format)));
    for (auto _ : state) {
        Convert(input().data(), out.data(), format, kSamples);
        benchmark::DoNotOptimize(out.data());
        // The output is never read, so the barrier makes the compiler treat the stored bytes as
        // observed and keep the writes.
        benchmark::ClobberMemory();
    }
    report(state, kSamples);
}

template <void (*Convert)(const void*, float*, int32_t, int32_t)>
void ToFloat(benchmark::State& state) {
    const int format = int(state.range(0));
    std::vector<uint8_t> in(size_t(kSamples) * size_t(bytesOf(format)));
    // The source bytes come from the plain converter whichever Convert is measured, so both
    // variants decode identical data.
    convertFromFloat(input().data(), in.data(), format, kSamples);
    std::vector<float> out(static_cast<size_t>(kSamples));
    for (auto _ : state) {
        Convert(in.data(), out.data(), format, kSamples);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    report(state, kSamples);
}

void ConvertFromFloat_plain(benchmark::State& s) {
    FromFloat<&convertFromFloat>(s);
}
void ConvertFromFloat_SSE2(benchmark::State& s) {
    FromFloat<&convertFromFloat_SSE2>(s);
}
void ConvertToFloat_plain(benchmark::State& s) {
    ToFloat<&convertToFloat>(s);
}
void ConvertToFloat_SSE2(benchmark::State& s) {
    ToFloat<&convertToFloat_SSE2>(s);
}

BENCHMARK(ConvertFromFloat_plain)
    ->Arg(VT_FORMAT_INT16)
    ->Arg(VT_FORMAT_INT24)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ConvertFromFloat_SSE2)
    ->Arg(VT_FORMAT_INT16)
    ->Arg(VT_FORMAT_INT24)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ConvertToFloat_plain)
    ->Arg(VT_FORMAT_INT16)
    ->Arg(VT_FORMAT_INT24)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ConvertToFloat_SSE2)
    ->Arg(VT_FORMAT_INT16)
    ->Arg(VT_FORMAT_INT24)
    ->Unit(benchmark::kMicrosecond);

// ---- Buffer helpers: stereo blocks of 1 M samples ----

void ArrayMul(benchmark::State& state) {
    std::vector<float> out(static_cast<size_t>(kSamples));
    for (auto _ : state) {
        array_mul_sse2(input().data(), out.data(), kSamples, 1.5f);
        benchmark::ClobberMemory();
    }
    report(state, kSamples);
}
BENCHMARK(ArrayMul)->Unit(benchmark::kMicrosecond);

void FadeSine(benchmark::State& state) {
    std::vector<float> out(static_cast<size_t>(kSamples));
    for (auto _ : state) {
        // Lengths are in frames here: 524288 frames of two channels cover the whole block of
        // 1048576 samples.
        fade_samples_f32(out.data(), input().data(), kSamples / 2, 2, 1, 0, kSamples / 2,
                         VT_FADE_SINE);
        benchmark::ClobberMemory();
    }
    report(state, kSamples);
}
BENCHMARK(FadeSine)->Unit(benchmark::kMicrosecond);

void DownmixSixChannels(benchmark::State& state) {
    // The division rounds down to 174762 frames, which leaves the last 4 samples of the input
    // unread. The report therefore counts frames * 6 = 1048572 samples, not kSamples.
    const int32_t frames = kSamples / 6;
    std::vector<float> out(size_t(frames) * 2);
    for (auto _ : state) {
        downmix_to_stereo(input().data(), out.data(), 6, frames);
        benchmark::ClobberMemory();
    }
    report(state, int64_t(frames) * 6);
}
BENCHMARK(DownmixSixChannels)->Unit(benchmark::kMicrosecond);

void MinMax(benchmark::State& state) {
    const int32_t channels = int32_t(state.range(0));
    // Eight slots each, enough for the 2 and 6 channels registered below. Enlarge both arrays
    // before adding a wider case.
    float lo[8], hi[8];
    for (auto _ : state) {
        matrix_minmax_sse2(input().data(), kSamples / channels, channels, lo, hi);
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
    // Dividing before multiplying is deliberate arithmetic, not a no-op: with 6 channels it yields
    // 1048572, the samples really scanned.
    report(state, kSamples / channels * channels);
}
BENCHMARK(MinMax)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
