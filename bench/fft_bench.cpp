// FftEngine and RealFft against FFTW (float and double r2c/c2r, FFTW_MEASURE), same run.
// One iteration is a forward plus a backward real transform of N points.
#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <cstring>
#include <memory>
#include <vector>

#include "analysis/fft/real_fft.h"
#include "bench_support.h"
#include "filters/fft_engine.h"
#include "frame/aligned_buffer.h"
#include "frame/cpu_features.h"

namespace {

using velotone::AlignedBuffer;

// Each contender gets deterministic noise in a buffer and repeats a forward and a backward
// transform over it, every pass starting from the output of the last. Engines, plans and buffers
// are set up before the timing loop, so only the transforms and any rescaling are timed. The rate
// merely turns the N points of one round trip into seconds of audio for the real-time factor: 1024
// points count as about 21.3 ms.
constexpr double kRate = 48000.0;

void report(benchmark::State& state, int64_t n) {
    benchsupport::reportRealTime(state, n, kRate);
}

// A linear congruential generator with a fixed seed, so contenders of the same size start from
// identical samples, and a shorter run is a prefix of a longer one.
std::vector<float> noise(int64_t n) {
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t s = 1;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        // Reading the 32 bits as signed and scaling by 2^-32 gives values from -0.5 up to 0.5. The
        // first state, 1015568748, becomes about 0.2365.
        v = float(int32_t(s)) * 0x1p-32f;
    }
    return x;
}

// Forward then backward multiplies by N; undo it (same cost for every contender) so the values
// stay bounded instead of overflowing to infinity.
template <class T> void rescale(T* p, int64_t count, T scale) {
    for (int64_t i = 0; i < count; ++i)
        p[i] *= scale;
}

void fillNoise(float* p, int64_t n) {
    const std::vector<float> x = noise(n);
    std::memcpy(p, x.data(), sizeof(float) * size_t(n));
}

void BM_FftEngineReal(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    auto e = velotone::FftEngine::create(n, velotone::FftKind::Real);
    // Both directions run in place in n floats. The FFTW peer below needs n/2 + 1 complex bins, or
    // n + 2 floats, for its spectrum, so this buffer has no room for that layout.
    AlignedBuffer<float> buf(static_cast<size_t>(n));
    fillNoise(buf.data(), n);
    const float scale = 1.0f / float(n);
    for (auto _ : state) {
        e->transform(buf.data(), buf.data(), velotone::FftDirection::Forward);
        e->transform(buf.data(), buf.data(), velotone::FftDirection::Backward);
        rescale(buf.data(), n, scale);
        benchmark::DoNotOptimize(buf.data());
    }
    report(state, n);
}

void BM_FftwFloatReal(benchmark::State& state) {
    const int n = int(state.range(0));
    float* x = fftwf_alloc_real(static_cast<size_t>(n));
    // The spectrum of real input is conjugate-symmetric, so r2c stores just n/2 + 1 bins: 513 for
    // n = 1024.
    fftwf_complex* X = fftwf_alloc_complex(size_t(n / 2 + 1));
    // FFTW_MEASURE overwrites the arrays while it tries out algorithms, so both plans must exist
    // before fillNoise writes the input.
    fftwf_plan fwd = fftwf_plan_dft_r2c_1d(n, x, X, FFTW_MEASURE);
    // A c2r transform may destroy its input. That does no harm here, because the forward plan
    // rewrites X at the start of each iteration.
    fftwf_plan bwd = fftwf_plan_dft_c2r_1d(n, X, x, FFTW_MEASURE);
    fillNoise(x, n);
    const float scale = 1.0f / float(n);
    for (auto _ : state) {
        fftwf_execute(fwd);
        fftwf_execute(bwd);
        rescale(x, n, scale);
        benchmark::DoNotOptimize(x);
    }
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(bwd);
    fftwf_free(x);
    fftwf_free(X);
    report(state, n);
}

void BM_FftEngineComplex(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    auto e = velotone::FftEngine::create(n, velotone::FftKind::Complex);
    // n complex points held as 2n floats, real and imaginary parts interleaved.
    AlignedBuffer<float> buf(2 * static_cast<size_t>(n));
    fillNoise(buf.data(), 2 * n);
    for (auto _ : state) {
        e->transform(buf.data(), buf.data(), velotone::FftDirection::Forward);
        e->transform(buf.data(), buf.data(), velotone::FftDirection::Backward);
        // The round trip grows by the transform length, not by the number of floats: for n = 1024,
        // 2048 floats are each scaled by 1/1024.
        rescale(buf.data(), 2 * int64_t(n), 1.0f / float(n));
        benchmark::DoNotOptimize(buf.data());
    }
    report(state, n);
}

void BM_FftwFloatComplex(benchmark::State& state) {
    const int n = int(state.range(0));
    fftwf_complex* x = fftwf_alloc_complex(static_cast<size_t>(n));
    // Input and output are the same array, so this runs in place like BM_FftEngineComplex.
    // Planning again comes before the fill, which it would otherwise wipe out.
    fftwf_plan fwd = fftwf_plan_dft_1d(n, x, x, FFTW_FORWARD, FFTW_MEASURE);
    fftwf_plan bwd = fftwf_plan_dft_1d(n, x, x, FFTW_BACKWARD, FFTW_MEASURE);
    fillNoise(&x[0][0], 2 * n);
    for (auto _ : state) {
        fftwf_execute(fwd);
        fftwf_execute(bwd);
        rescale(&x[0][0], 2 * int64_t(n), 1.0f / float(n));
        benchmark::DoNotOptimize(x);
    }
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(bwd);
    fftwf_free(x);
    report(state, n);
}

// The flag can switch SSE3 off but never on: on a processor without it, both instantiations pass
// sse3 = false and measure the same configuration.
template <bool Sse3> void BM_RealFft(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    velotone::CpuFeatures cpu = velotone::queryCpuFeatures();
    cpu.sse3 = Sse3 && cpu.sse3;
    auto f = velotone::createRealFft(cpu);
    f->prepare(n);
    std::vector<double> x(n), re(n / 2 + 1), im(n / 2 + 1);
    const std::vector<float> src = noise(n);
    for (uint32_t i = 0; i < n; ++i)
        x[i] = double(src[i]);
    for (auto _ : state) {
        // No rescale follows, unlike in the other loops, although the output of inverse is the
        // next input. The values stay bounded only as long as inverse does its own scaling.
        f->forwardDouble(x.data(), re.data(), im.data());
        f->inverse(x.data(), re.data(), im.data());
        benchmark::DoNotOptimize(x.data());
    }
    report(state, n);
}

void BM_FftwDoubleReal(benchmark::State& state) {
    const int n = int(state.range(0));
    double* x = fftw_alloc_real(static_cast<size_t>(n));
    fftw_complex* X = fftw_alloc_complex(size_t(n / 2 + 1));
    fftw_plan fwd = fftw_plan_dft_r2c_1d(n, x, X, FFTW_MEASURE);
    fftw_plan bwd = fftw_plan_dft_c2r_1d(n, X, x, FFTW_MEASURE);
    // The float noise is widened to double, so this run and BM_RealFft begin with the same values.
    const std::vector<float> src = noise(n);
    for (int i = 0; i < n; ++i)
        x[i] = double(src[size_t(i)]);
    for (auto _ : state) {
        fftw_execute(fwd);
        fftw_execute(bwd);
        rescale(x, n, 1.0 / n);
        benchmark::DoNotOptimize(x);
    }
    fftw_destroy_plan(fwd);
    fftw_destroy_plan(bwd);
    fftw_free(x);
    fftw_free(X);
    report(state, n);
}

} // namespace

// 1920 is 2^7 * 15, the one length here that is not a power of two, so it exercises the factors 3
// and 5. Keep the sizes of paired contenders equal, or their rows can no longer be compared.
BENCHMARK(BM_FftEngineReal)->Arg(256)->Arg(1024)->Arg(1920)->Arg(4096)->Arg(16384);
BENCHMARK(BM_FftwFloatReal)->Arg(256)->Arg(1024)->Arg(1920)->Arg(4096)->Arg(16384);
BENCHMARK(BM_FftEngineComplex)->Arg(1024)->Arg(4096);
BENCHMARK(BM_FftwFloatComplex)->Arg(1024)->Arg(4096);
BENCHMARK(BM_RealFft<true>)->Name("BM_RealFftSse3")->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK(BM_RealFft<false>)->Name("BM_RealFftPlain")->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK(BM_FftwDoubleReal)->Arg(1024)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
