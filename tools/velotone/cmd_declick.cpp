// "declick": click and crackle removal by AR interpolation. The declicker holds one frame of
// audio; the flush at the end returns it, so the output lines up with the input and has its
// length. Prints how many clicks the repair changed and, with --report, where they are.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

// The library's threshold of 2 rewrites several percent of clean music and speech; at 5 clean
// material keeps more than 99.8 % of its samples while inserted clicks are still found.
struct Options {
    std::string in, out, report;
    float threshold = 5.0f;
    int maxGap = 20;
    // The parameter q, not the AR order itself: 100 gives AR order 302 and a frame of 2416
    // samples.
    int order = 100;
};

// Runs of changed frames closer than this are one click.
constexpr int64_t kClickJoin = 4;

// Both values count frames of the file. The length runs from the first to the last changed frame,
// including short unchanged stretches that were joined.
struct Click {
    int64_t start, length;
};

struct DeclickerDel {
    void operator()(VtDeclicker* h) const { DeleteDeclicker(h); }
};

// Streams the input through the declicker and keeps a copy of what has not come back yet, because
// the audio returns late. The emit lambda compares each returned frame with the oldest held one,
// which gives the count of changed samples and the list of clicks.
int declick(const Options& o) {
    if (!o.report.empty())
        cli::checkSideFile(o.report, "--report", {o.in, o.out});
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& r = job.in();
    if (r.channels() < 1 || r.channels() > 8)
        throw cli::UsageError("the declicker takes 1 to 8 channels; '" + o.in + "' has " +
                              std::to_string(r.channels()));
    std::unique_ptr<VtDeclicker, DeclickerDel> h(
        NewDeclicker(int32_t(r.sampleRate()), int32_t(r.channels())));
    if (!h)
        throw std::runtime_error("not enough memory for the declicker");
    Declicker_setparam(h.get(), VT_DECLICKER_THRESHOLD, o.threshold);
    Declicker_setparam(h.get(), VT_DECLICKER_MAX_GAP, float(o.maxGap));
    Declicker_setparam(h.get(), VT_DECLICKER_ORDER, float(o.order));
    float none = 0.0f;
    (void)Declicker_process(h.get(), &none, &none, 0); // builds with the settings
    // Valid only after the zero-frame call above has built the declicker with its settings; zero
    // or less is taken as a failed build.
    const int64_t N = Declicker_getdelay(h.get());
    if (N <= 0)
        throw std::runtime_error("not enough memory for order " + std::to_string(o.order));
    cli::AudioWriter& w = job.openNearestOutput();

    const size_t C = size_t(r.channels());
    const int64_t block = 8192;
    // Leaves room for a block and two declicker frames, as a call may return more than it was
    // given. With the default order and stereo that is (8192 + 4832) * 2 = 26048 floats.
    std::vector<float> out(size_t(block + 2 * N) * C);
    // The input not yet returned, to count the samples the repair changed.
    std::vector<float> held;
    int64_t changed = 0, emitted = 0;
    std::vector<Click> clicks;
    // Handles the n frames just placed in out. It relies on held starting at the same frame as
    // out, which the erase at the end restores for the next call.
    auto emit = [&](int64_t n) {
        for (int64_t f = 0; f < n; ++f) {
            bool frameChanged = false;
            for (size_t c = 0; c < C; ++c) {
                const size_t i = size_t(f) * C + c;
                // Differences up to 0.0001, or -80 dB relative to full scale, do not count as a
                // repair.
                if (std::fabs(out[i] - held[i]) > 1e-4f) {
                    ++changed;
                    frameChanged = true;
                }
            }
            if (!frameChanged)
                continue;
            // emitted covers the earlier calls, so this is a position in the file and clicks can
            // be joined across calls.
            const int64_t at = emitted + f;
            // Measures the unchanged frames since the last click. After a click on frames 100 to
            // 102, a change at 106 leaves a gap of 3 and stretches the click to length 7; a change
            // at 107 leaves 4 and starts a new one.
            if (!clicks.empty() && at - (clicks.back().start + clicks.back().length) < kClickJoin)
                clicks.back().length = at - clicks.back().start + 1;
            else
                clicks.push_back({at, 1});
        }
        emitted += n;
        held.erase(held.begin(), held.begin() + ptrdiff_t(size_t(n) * C));
        job.write(out.data(), n);
    };
    job.stream("declick", block, [&](const float* in, int64_t n, int64_t) {
        // Appended before the process call, so the originals are there for whatever that call
        // returns.
        held.insert(held.end(), in, in + size_t(n) * C);
        emit(Declicker_process(h.get(), in, out.data(), int32_t(n)));
    });
    // Returns the frames still inside the declicker. It must precede the commit and the report, as
    // it can add clicks near the end of the file.
    emit(Declicker_flush(h.get(), nullptr, out.data()));
    job.commit();
    if (!o.report.empty()) {
        std::string tsv = "start_seconds\tstart_frame\tlength_frames\n";
        char line[96];
        for (const Click& k : clicks) {
            std::snprintf(line, sizeof line, "%.6f\t%lld\t%lld\n", double(k.start) / r.sampleRate(),
                          static_cast<long long>(k.start), static_cast<long long>(k.length));
            tsv += line;
        }
        cli::writeFileAtomically(o.report, tsv);
    }

    // changed counts samples over all channels, so the total is frames times channels; the summary
    // prints 0 % when it is zero.
    const int64_t total = w.framesWritten() * int64_t(C);
    std::printf("%s: %lld frames, threshold %.2f, max gap %d, order %d (AR order %d, frame %lld)\n",
                o.out.c_str(), static_cast<long long>(w.framesWritten()), double(o.threshold),
                o.maxGap, o.order, 3 * o.order + 2, static_cast<long long>(N));
    std::printf("clicks repaired: %zu (%lld samples changed, %.3f %%)\n", clicks.size(),
                static_cast<long long>(changed), total ? 100.0 * double(changed) / total : 0.0);
    if (!o.report.empty())
        std::printf("click positions written to %s\n", o.report.c_str());
    return 0;
}

cli::Register reg{
    {"declick",
     "click and crackle removal by AR interpolation",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         cli::addRangeOption(app, "--threshold", o->threshold,
                             "prediction error that marks a click, in standard deviations", 0.5f,
                             100.0f);
         cli::addRangeOption(app, "--max-gap-samples,--max-gap", o->maxGap,
                             "largest distance between two marks that is bridged, samples", 0,
                             10000);
         cli::addRangeOption(app, "--order", o->order,
                             "order parameter q: AR order 3q+2, frame 24q+16 samples", 0, 400);
         app.add_option("--report", o->report,
                        "also write the repaired clicks as TSV: start in seconds and frames, "
                        "length in frames");
         app.footer("Raise --threshold if clean passages change, lower it if clicks remain.");
         return [o] { return declick(*o); };
     },
     {{"{clicks}", "{out}/declick.wav", "--report", "{out}/declick-clicks.tsv"}}}};

} // namespace
