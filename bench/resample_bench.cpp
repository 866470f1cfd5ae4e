// Sample-rate conversion, 44100 <-> 48000 stereo float: the own rational resampler and SRC2 (28
// and 20 bits) through the byte-buffer interface hosts use, beside libsoxr's own HQ and VHQ
// recipes and libsamplerate's SINC_BEST_QUALITY. Each row reports the real-time factor and, from
// a separate run outside the timing, the THD+N of a 1 kHz sine at -1 dBFS and the level of
// everything but a 20 kHz sine (aliases going down, images going up), both relative to the sine.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include "bench_support.h"
#include "resample/resample_measure.h"
#include "velotone/velotone.h"

namespace {

// Recommended own settings: 140 dB, 2000 Hz, base length 1023 (for 44.1/48 kHz the FFT stage
// then has 1023 taps on a 2048-point transform, the longest filter that transform size holds).
constexpr int32_t kAttenuation = 140, kTransition = 2000, kRecommendedBase = 1023;

// Common face of the converters, so that resample() and measure() can drive each of them with the
// same calls. Blocks go in order through process(), since an engine carries filter state from one
// block to the next, and flush() comes last. No capacity is passed for out, so the caller must
// provide enough room.
class Engine {
  public:
    virtual ~Engine() = default;
    // Interleaved stereo; returns frames written to out (out holds enough).
    virtual size_t process(const float* in, size_t frames, float* out) = 0;
    // Writes the frames still held back by the filter once the input has ended, and returns their
    // number.
    virtual size_t flush(float* out) = 0;
};

// Takes ownership of the handle and deletes it in the destructor, so an object must not be copied.
// It translates between frames and the byte counts of the SRC interface at 8 bytes per frame,
// which is right only for handles with two float channels on both sides, as makeEngine creates
// them.
class ByteBufferEngine final : public Engine {
  public:
    explicit ByteBufferEngine(VtSrc* h) : h_(h) {}
    ~ByteBufferEngine() override { DeleteSRC(h_); }
    size_t process(const float* in, size_t frames, float* out) override {
        uint32_t bytes = 0;
        // A block of 4096 frames goes in as 32768 bytes, and the call reports its output in bytes
        // too.
        SRC_process(h_, in, uint32_t(frames * 8), out, &bytes);
        return bytes / 8;
    }
    size_t flush(float* out) override {
        uint32_t bytes = 0;
        SRC_flush(h_, out, &bytes);
        return bytes / 8;
    }

  private:
    VtSrc* h_;
};

class SoxrEngine final : public Engine {
  public:
    SoxrEngine(double fin, double fout, unsigned long recipe) : ratio_(fout / fin) {
        const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        // One thread, so the comparison is between single-threaded converters.
        const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        s_ = soxr_create(fin, fout, 2, nullptr, &io, &q, &rt);
    }
    ~SoxrEngine() override { soxr_delete(s_); }
    size_t process(const float* in, size_t frames, float* out) override {
        size_t idone = 0, odone = 0;
        // The capacity is the expected output plus 8192 frames: 4096 frames from 44100 to 48000
        // allow 4458 + 8192 = 12650. That must stay below the 40000 frames of the callers'
        // buffers.
        soxr_process(s_, in, frames, &idone, out, size_t(double(frames) * ratio_) + 8192, &odone);
        return odone;
    }
    size_t flush(float* out) override {
        size_t total = 0, odone = 0;
        do {
            // A null input tells soxr that the stream has ended. The tail may take several calls
            // of up to 8192 frames, so the loop goes on until one returns nothing.
            soxr_process(s_, nullptr, 0, nullptr, out + 2 * total, 8192, &odone);
            total += odone;
        } while (odone > 0);
        return total;
    }

  private:
    soxr_t s_;
    double ratio_;
};

class LsrEngine final : public Engine {
  public:
    LsrEngine(double fin, double fout) : ratio_(fout / fin) {
        int err = 0;
        s_ = src_new(SRC_SINC_BEST_QUALITY, 2, &err);
    }
    ~LsrEngine() override { src_delete(s_); }
    size_t process(const float* in, size_t frames, float* out) override {
        return run(in, frames, out, 0);
    }
    size_t flush(float* out) override {
        // Gives libsamplerate a valid input pointer even though the frame count is zero.
        float none[2] = {0, 0};
        return run(none, 0, out, 1);
    }

  private:
    // Calls src_process repeatedly, because one call may neither use all the input nor deliver all
    // the output. Input and output positions advance by what each call reports. With end set and
    // no input, it drains the tail instead.
    size_t run(const float* in, size_t frames, float* out, int end) {
        size_t total = 0;
        for (;;) {
            SRC_DATA d{};
            d.data_in = in;
            d.input_frames = long(frames);
            d.data_out = out + 2 * total;
            d.output_frames = long(double(frames) * ratio_) + 4096;
            d.end_of_input = end;
            d.src_ratio = ratio_;
            src_process(s_, &d);
            total += size_t(d.output_frames_gen);
            in += 2 * d.input_frames_used;
            frames -= size_t(d.input_frames_used);
            // An empty output alone does not end the loop, since the filter may still be taking in
            // samples. It ends when the input is used up too, or when a call made no progress at
            // all, which would otherwise repeat forever.
            if (d.output_frames_gen == 0 && (frames == 0 || d.input_frames_used == 0))
                break;
        }
        return total;
    }
    SRC_STATE* s_;
    double ratio_;
};

// The values index kKindNames and are walked from Own to LsrBest in allCases, so keep them
// contiguous, in the order of the names, and keep those two at the ends.
enum Kind { Own, Own4095, Src2Bits28, Src2Bits20, SoxrHq, SoxrVhq, LsrBest };
const char* kKindNames[] = {"own 140dB/2000Hz/1023",
                            "own 140dB/2000Hz/4095",
                            "SRC2 28-bit",
                            "SRC2 20-bit",
                            "soxr HQ",
                            "soxr VHQ",
                            "libsamplerate SINC_BEST"};

std::unique_ptr<Engine> makeEngine(Kind k, int32_t fin, int32_t fout) {
    switch (k) {
    case Own:
    case Own4095:
        return std::make_unique<ByteBufferEngine>(
            NewSRC(fin, fout, 2, 2, VT_FORMAT_FLOAT32, VT_FORMAT_FLOAT32, kAttenuation, kTransition,
                   k == Own ? kRecommendedBase : 4095));
    case Src2Bits28:
    // The two SRC2 kinds differ only in the last argument, 0 for 28 bits and 1 for 20.
    case Src2Bits20:
        return std::make_unique<ByteBufferEngine>(NewSRC2(
            fin, fout, 2, 2, VT_FORMAT_FLOAT32, VT_FORMAT_FLOAT32, k == Src2Bits28 ? 0 : 1));
    case SoxrHq:
        return std::make_unique<SoxrEngine>(fin, fout, SOXR_HQ);
    case SoxrVhq:
        return std::make_unique<SoxrEngine>(fin, fout, SOXR_VHQ);
    case LsrBest:
        return std::make_unique<LsrEngine>(fin, fout);
    }
    // Reached only by a value outside the enumeration; allCases produces none.
    return nullptr;
}

// Converts one second of a sine through an engine of its own, so the result does not depend on the
// state of the timed one. Output is gathered block by block, then the flushed tail is added before
// the quality figure is computed.
double measure(Kind k, int32_t fin, int32_t fout, double hz) {
    auto e = makeEngine(k, fin, fout);
    const size_t frames = size_t(fin); // one second
    // -1 dBFS is an amplitude of 10^(-1/20), about 0.891, which leaves a little headroom below
    // full scale.
    const auto x = resampletest::sineAt(hz, fin, frames, std::pow(10.0, -1.0 / 20.0), 2);
    // y has room for the expected output plus 20000 frames: going up to 48000 that is 48000 +
    // 20000. chunk holds 40000 frames, more than one block can yield.
    std::vector<float> y(2 * (size_t(double(frames) * fout / fin) + 20000)), chunk(2 * 40000);
    size_t n = 0;
    for (size_t i = 0; i < frames; i += 4096) {
        const size_t got =
            e->process(x.data() + 2 * i, std::min<size_t>(4096, frames - i), chunk.data());
        std::copy(chunk.begin(), chunk.begin() + 2 * got, y.begin() + 2 * n);
        n += got;
    }
    const size_t got = e->flush(chunk.data());
    // The tail copy is capped at the 20000 spare frames of y, so a longer flush cannot write past
    // its end.
    std::copy(chunk.begin(), chunk.begin() + 2 * std::min(got, size_t(20000)), y.begin() + 2 * n);
    n += got;
    // Drops the unused end of y, whose zeros would otherwise be measured as part of the signal.
    y.resize(2 * n);
    // Everything but the best-fitting sine (and DC), relative to it, in dB.
    return resampletest::thdPlusNoiseDb(y, 2, 0, hz, fout, 8000);
}

void resample(benchmark::State& state) {
    const Kind kind = Kind(state.range(0));
    const int32_t fin = int32_t(state.range(1)), fout = int32_t(state.range(2));
    state.SetLabel(std::string(kKindNames[kind]) + " " + std::to_string(fin) + "->" +
                   std::to_string(fout));
    // 262144 frames in total: 5.9 s at 44100 Hz, 5.5 s at 48000 Hz.
    const size_t frames = 4096, blocks = 64; // 6 s of audio per iteration
    std::vector<float> x(2 * frames * blocks);
    for (size_t i = 0; i < frames * blocks; ++i) {
        const double t = double(i) / fin;
        x[2 * i] =
            float(0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.2 * std::sin(2 * M_PI * 3520.0 * t));
        x[2 * i + 1] =
            float(0.3 * std::sin(2 * M_PI * 660.0 * t) + 0.2 * std::sin(2 * M_PI * 9000.0 * t));
    }
    std::vector<float> out(2 * 40000);
    // The engine is created and run over all 64 blocks once before timing, so construction and the
    // initial filling of its buffers stay out of the result.
    auto e = makeEngine(kind, fin, fout);
    for (size_t b = 0; b < blocks; ++b)
        e->process(x.data() + 2 * frames * b, frames, out.data()); // warm-up
    // The engine is neither flushed nor reset between iterations: the same blocks are fed again as
    // one continuing stream, which measures steady-state throughput.
    for (auto _ : state) {
        for (size_t b = 0; b < blocks; ++b) {
            benchmark::DoNotOptimize(e->process(x.data() + 2 * frames * b, frames, out.data()));
        }
        benchmark::ClobberMemory();
    }
    // Counted in input frames at the input rate, so both directions are rated by the audio they
    // consume.
    benchsupport::reportRealTime(state, int64_t(frames * blocks), fin);
    state.counters["thdn_1k_dB"] = measure(kind, fin, fout, 1000.0);
    state.counters["hf_20k_dB"] = measure(kind, fin, fout, 20000.0);
}

void allCases(benchmark::internal::Benchmark* b) {
    // Two directions times seven kinds give 14 rows, with all contenders of a direction next to
    // each other. The argument order must match range(0) to range(2) in resample().
    for (auto [fin, fout] : {std::pair{44100, 48000}, {48000, 44100}})
        for (int k = Own; k <= LsrBest; ++k)
            b->Args({k, fin, fout});
}

} // namespace

BENCHMARK(resample)->Apply(allCases)->Unit(benchmark::kMillisecond)->MinTime(0.5);

BENCHMARK_MAIN();
