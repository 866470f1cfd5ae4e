// Declicker beside ffmpeg's adeclick (libavfilter, default settings) on the same clips: 2 s of
// stereo 44.1 kHz music-like and speech-like audio, clean and with about 100 clicks a second,
// written in 4096-frame calls, one thread, wall time; creation and flush are inside the timed
// work for both.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
}

#include "bench_support.h"
#include "velotone/velotone.h"

namespace {

constexpr size_t kFrames = 88200;
constexpr int kRate = 44100;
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

// Syllables of 180 ms with 70 ms pauses: a gliding 110-150 Hz pulse train through two formant
// resonances, an unvoiced hiss at the start of every other syllable, and a faint room noise.
std::vector<float> speechLike() {
    std::vector<float> v(kFrames * 2);
    std::mt19937 gen(5);
    auto noise = [&] { return double(gen()) / 4294967296.0 - 0.5; };
    struct Resonator {
        double a1, a2, g, y1 = 0, y2 = 0;
        Resonator(double f, double bw) {
            const double r = std::exp(-M_PI * bw / kRate);
            a1 = 2 * r * std::cos(2 * M_PI * f / kRate);
            a2 = -r * r;
            g = 1 - r;
        }
        double step(double x) {
            const double y = g * x + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    Resonator f1(700, 110), f2(1220, 160);
    double phase = 0;
    for (size_t i = 0; i < kFrames; ++i) {
        const double t = double(i) / kRate;
        const double local = std::fmod(t, 0.25);
        const int syllable = int(t / 0.25);
        double x = 0.002 * noise();
        if (local < 0.18) {
            const double env = std::sin(M_PI * local / 0.18);
            const double f0 = 110 + 40 * local / 0.18 + 8 * (syllable % 3);
            phase += f0 / kRate;
            double pulse = 0;
            if (phase >= 1.0) {
                phase -= 1.0;
                pulse = 1.0;
            }
            x += 2.5 * env * f2.step(f1.step(pulse * 40.0));
            if (syllable % 2 == 0 && local < 0.04)
                x += 0.05 * noise();
        }
        v[2 * i] = float(x);
        v[2 * i + 1] = float(0.8 * x + 0.001 * noise());
    }
    return v;
}

std::vector<float> withClicks(std::vector<float> v) {
    std::mt19937 gen(11);
    for (size_t i = 0; i < 200; ++i) {
        const size_t at = size_t(gen() % (kFrames - 4)) * 2 + (gen() & 1);
        for (size_t k = 0; k < 1 + gen() % 3; ++k)
            v[at + 2 * k] += float(int(gen() % 2000) - 1000) * 8e-4f;
    }
    return v;
}

enum Clip { MusicClicks, MusicClean, SpeechClicks, SpeechClean };

const std::vector<float>& clip(int which) {
    static const std::vector<float> clips[4] = {withClicks(musicLike()), musicLike(),
                                                withClicks(speechLike()), speechLike()};
    return clips[which];
}

void report(benchmark::State& state) {
    benchsupport::reportRealTime(state, int64_t(kFrames), kRate);
    // Wall time as a fraction of the clip's duration, as the peer comparison reads.
    state.counters["ofRealTime"] =
        benchmark::Counter(double(kFrames) / kRate, benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// range(0): clip; range(1): order parameter q (100 is the default).
void BM_Declicker(benchmark::State& state) {
    const std::vector<float>& in = clip(int(state.range(0)));
    const int q = int(state.range(1));
    const int maxBlock = 8 * (3 * q + 2);
    std::vector<float> out((size_t(kBlock) + 2 * size_t(maxBlock)) * 2);
    int64_t written = 0;
    for (auto _ : state) {
        VtDeclicker* d = NewDeclicker(kRate, 2);
        Declicker_setparam(d, VT_DECLICKER_ORDER, float(q));
        for (size_t at = 0; at < kFrames; at += kBlock) {
            const int n = int(std::min<size_t>(kBlock, kFrames - at));
            written += Declicker_process(d, in.data() + 2 * at, out.data(), n);
        }
        written += Declicker_flush(d, nullptr, out.data());
        DeleteDeclicker(d);
    }
    benchmark::DoNotOptimize(written);
    report(state);
}

// ffmpeg's adeclick through a filter graph: float interleaved in (the graph converts to the
// filter's planar double format and back), the same 4096-frame calls, end of stream drained.
void BM_FfmpegAdeclick(benchmark::State& state) {
    const std::vector<float>& in = clip(int(state.range(0)));
    av_log_set_level(AV_LOG_ERROR); // no per-graph statistics on stderr
    int64_t written = 0;
    AVFrame* frame = av_frame_alloc();
    AVFrame* got = av_frame_alloc();
    for (auto _ : state) {
        AVFilterGraph* graph = avfilter_graph_alloc();
        graph->nb_threads = 1; // one thread, as the declicker
        AVFilterContext *src = nullptr, *declick = nullptr, *sink = nullptr;
        const char* args =
            "sample_rate=44100:sample_fmt=flt:channel_layout=stereo:time_base=1/44100";
        if (avfilter_graph_create_filter(&src, avfilter_get_by_name("abuffer"), "in", args, nullptr,
                                         graph) < 0 ||
            avfilter_graph_create_filter(&declick, avfilter_get_by_name("adeclick"), "declick",
                                         nullptr, nullptr, graph) < 0 ||
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr,
                                         nullptr, graph) < 0 ||
            avfilter_link(src, 0, declick, 0) < 0 || avfilter_link(declick, 0, sink, 0) < 0 ||
            avfilter_graph_config(graph, nullptr) < 0) {
            state.SkipWithError("adeclick graph");
            avfilter_graph_free(&graph);
            break;
        }
        auto drain = [&] {
            while (av_buffersink_get_frame(sink, got) >= 0) {
                written += got->nb_samples;
                av_frame_unref(got);
            }
        };
        for (size_t at = 0; at < kFrames; at += kBlock) {
            const int n = int(std::min<size_t>(kBlock, kFrames - at));
            frame->nb_samples = n;
            frame->format = AV_SAMPLE_FMT_FLT;
            frame->sample_rate = kRate;
            av_channel_layout_default(&frame->ch_layout, 2);
            frame->pts = int64_t(at);
            av_frame_get_buffer(frame, 0);
            std::memcpy(frame->data[0], in.data() + 2 * at, sizeof(float) * 2 * size_t(n));
            if (av_buffersrc_add_frame(src, frame) < 0) // takes the reference
                state.SkipWithError("adeclick input");
            drain();
        }
        if (av_buffersrc_add_frame(src, nullptr) < 0) // end of stream
            state.SkipWithError("adeclick end of stream");
        drain();
        avfilter_graph_free(&graph);
    }
    av_frame_free(&frame);
    av_frame_free(&got);
    benchmark::DoNotOptimize(written);
    report(state);
}

} // namespace

BENCHMARK(BM_Declicker)
    ->ArgNames({"clip", "q"})
    ->Args({MusicClicks, 100})
    ->Args({MusicClean, 100})
    ->Args({SpeechClicks, 100})
    ->Args({SpeechClean, 100})
    ->Args({MusicClicks, 30})
    ->Args({MusicClicks, 10})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegAdeclick)
    ->ArgName("clip")
    ->Arg(MusicClicks)
    ->Arg(MusicClean)
    ->Arg(SpeechClicks)
    ->Arg(SpeechClean)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
