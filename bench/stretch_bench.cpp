// Time-stretch and pitch-shift speed: TensionDSP (mode 203, quality 301) beside SoundTouch and
// Rubber Band (offline: default options, which are its R2 engine, and its R3 engine) on the same
// stereo 44.1 kHz music-like signal, in the same run. Cases: duration 0.8 (tempo x1.25), and
// pitch 2^(3/12) at duration 1. Every iteration creates, runs to the end and deletes, as a host
// stretching one file does; TensionDSP is pulled in 4096-frame calls, as `velotone stretch` does.
// The signal is 30 s long; VELOTONE_STRETCH_SECONDS sets another length.
// Instruction counts of the engine alone, repeatable on a loaded machine (one command line):
//   VELOTONE_STRETCH_SECONDS=4 valgrind --tool=callgrind --toggle-collect=TensionDSP_process
//     bench/stretch_bench --benchmark_filter=TensionDSP/duration --benchmark_min_time=0
// (the toggle leaves out the generation of the input; callgrind counts every byte of a
// "rep stos"/"rep movs" memset or memcpy as one instruction, so those look far dearer than
// they run).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>

#include "bench_support.h"
#include "velotone/velotone.h"

namespace {

constexpr int kChannels = 2;
constexpr double kRate = 44100.0;
constexpr size_t kChunk = 4096;

double signalSeconds() {
    const char* env = std::getenv("VELOTONE_STRETCH_SECONDS");
    const double s = env ? std::atof(env) : 30.0;
    return s > 0 ? s : 30.0;
}

const std::vector<float>& input() {
    static const std::vector<float> x =
        benchsupport::musicLikeSignal(kRate, size_t(signalSeconds() * kRate), kChannels);
    return x;
}
size_t inputFrames() {
    return input().size() / kChannels;
}

// Planar copy for Rubber Band.
const std::vector<std::vector<float>>& planar() {
    static const std::vector<std::vector<float>> p = [] {
        std::vector<std::vector<float>> ch(kChannels, std::vector<float>(inputFrames()));
        for (size_t i = 0; i < inputFrames(); ++i)
            for (int c = 0; c < kChannels; ++c)
                ch[size_t(c)][i] = input()[i * kChannels + size_t(c)];
        return ch;
    }();
    return p;
}

void report(benchmark::State& state, int64_t outFrames) {
    benchsupport::reportRealTime(state, int64_t(inputFrames()), kRate);
    state.counters["out_ratio"] = double(outFrames) / double(inputFrames());
}

struct Reader {
    size_t pos = 0;
    static int32_t read(float* out, int32_t frames, void* user) {
        auto* r = static_cast<Reader*>(user);
        const size_t n = std::min(size_t(frames), inputFrames() - r->pos);
        std::copy_n(input().begin() + std::ptrdiff_t(r->pos * kChannels), n * kChannels, out);
        r->pos += n;
        return int32_t(n);
    }
};

void BM_TensionDSP(benchmark::State& state, double duration, double pitch) {
    input();
    std::vector<float> out(kChunk * kChannels);
    int64_t produced = 0;
    for (auto _ : state) {
        Reader reader;
        VtTensionDSP* h = NewTensionDSP(kChannels, float(kRate), VT_TENSION_MODE_FOUR_BANDS,
                                        VT_TENSION_QUALITY_NORMAL, &Reader::read, &reader);
        TensionDSP_set(h, VT_TENSION_DURATION, duration);
        TensionDSP_set(h, VT_TENSION_PITCH, pitch);
        produced = 0;
        while (TensionDSP_process(h, out.data(), int32_t(kChunk)) > 0)
            produced += int64_t(kChunk);
        benchmark::DoNotOptimize(out.data());
        DeleteTensionDSP(h);
    }
    report(state, produced);
}

void BM_SoundTouch(benchmark::State& state, double duration, double pitch) {
    input();
    std::vector<float> out(kChunk * kChannels);
    int64_t produced = 0;
    for (auto _ : state) {
        soundtouch::SoundTouch st;
        st.setSampleRate(uint32_t(kRate));
        st.setChannels(kChannels);
        st.setTempo(1.0 / duration);
        st.setPitch(pitch);
        produced = 0;
        const auto drain = [&] {
            for (uint32_t n; (n = st.receiveSamples(out.data(), uint32_t(kChunk))) > 0;)
                produced += n;
        };
        for (size_t pos = 0; pos < inputFrames(); pos += kChunk) {
            const size_t n = std::min(kChunk, inputFrames() - pos);
            st.putSamples(input().data() + pos * kChannels, uint32_t(n));
            drain();
        }
        st.flush();
        drain();
        benchmark::DoNotOptimize(out.data());
    }
    report(state, produced);
}

void BM_RubberBand(benchmark::State& state, double duration, double pitch,
                   RubberBand::RubberBandStretcher::Options options) {
    input();
    planar();
    std::vector<std::vector<float>> out(kChannels, std::vector<float>(kChunk));
    float* outPtrs[kChannels] = {out[0].data(), out[1].data()};
    int64_t produced = 0;
    for (auto _ : state) {
        RubberBand::RubberBandStretcher rb(size_t(kRate), kChannels, options, duration, pitch);
        rb.setExpectedInputDuration(inputFrames());
        rb.setMaxProcessSize(kChunk);
        const float* in[kChannels];
        for (size_t pos = 0; pos < inputFrames(); pos += kChunk) {
            const size_t n = std::min(kChunk, inputFrames() - pos);
            for (int c = 0; c < kChannels; ++c)
                in[c] = planar()[size_t(c)].data() + pos;
            rb.study(in, n, pos + n >= inputFrames());
        }
        produced = 0;
        const auto drain = [&] {
            for (int a; (a = rb.available()) > 0;)
                produced += int64_t(rb.retrieve(outPtrs, std::min(size_t(a), kChunk)));
        };
        for (size_t pos = 0; pos < inputFrames(); pos += kChunk) {
            const size_t n = std::min(kChunk, inputFrames() - pos);
            for (int c = 0; c < kChannels; ++c)
                in[c] = planar()[size_t(c)].data() + pos;
            rb.process(in, n, pos + n >= inputFrames());
            drain();
        }
        drain();
        benchmark::DoNotOptimize(out[0].data());
    }
    report(state, produced);
}

const double kThreeSemitones = std::pow(2.0, 3.0 / 12.0);
constexpr auto kR2 = RubberBand::RubberBandStretcher::DefaultOptions;
constexpr auto kR3 = RubberBand::RubberBandStretcher::OptionEngineFiner;

#define STRETCH_CASE(name, duration, pitch)                                                        \
    BENCHMARK_CAPTURE(BM_TensionDSP, name, duration, pitch)                                        \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->UseRealTime();                                                                           \
    BENCHMARK_CAPTURE(BM_SoundTouch, name, duration, pitch)                                        \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->UseRealTime();                                                                           \
    BENCHMARK_CAPTURE(BM_RubberBand, name##_R2, duration, pitch, kR2)                              \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->UseRealTime();                                                                           \
    BENCHMARK_CAPTURE(BM_RubberBand, name##_R3, duration, pitch, kR3)                              \
        ->Unit(benchmark::kMillisecond)                                                            \
        ->UseRealTime()

STRETCH_CASE(duration_0_8, 0.8, 1.0);
STRETCH_CASE(pitch_3_semitones, 1.0, kThreeSemitones);

} // namespace

BENCHMARK_MAIN();
