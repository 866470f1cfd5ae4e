// "declick": click and crackle removal by AR interpolation. The declicker holds one frame of
// audio; the flush at the end returns it, so the output lines up with the input and has its
// length. Prints how many samples the repair changed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in, out;
    float threshold = 2.0f;
    int maxGap = 20;
    int order = 100;
};

struct DeclickerDel {
    void operator()(VtDeclicker* h) const { DeleteDeclicker(h); }
};

int declick(const Options& o) {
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
    const int64_t N = Declicker_getdelay(h.get());
    if (N <= 0)
        throw std::runtime_error("not enough memory for order " + std::to_string(o.order));
    cli::AudioWriter& w = job.openNearestOutput();

    const size_t C = size_t(r.channels());
    const int64_t block = 8192;
    std::vector<float> out(size_t(block + 2 * N) * C);
    // The input not yet returned, to count the samples the repair changed.
    std::vector<float> held;
    int64_t changed = 0;
    auto emit = [&](int64_t n) {
        const size_t s = size_t(n) * C;
        for (size_t i = 0; i < s; ++i)
            if (std::fabs(out[i] - held[i]) > 1e-4f)
                ++changed;
        held.erase(held.begin(), held.begin() + ptrdiff_t(s));
        job.write(out.data(), n);
    };
    job.stream("declick", block, [&](const float* in, int64_t n, int64_t) {
        held.insert(held.end(), in, in + size_t(n) * C);
        emit(Declicker_process(h.get(), in, out.data(), int32_t(n)));
    });
    emit(Declicker_flush(h.get(), nullptr, out.data()));
    job.commit();

    std::printf("%s: %lld frames, threshold %.2f, max gap %d, order %d (frame %lld)\n",
                o.out.c_str(), static_cast<long long>(w.framesWritten()), double(o.threshold),
                o.maxGap, 3 * o.order + 2, static_cast<long long>(N));
    std::printf("samples changed by the repair: %lld\n", static_cast<long long>(changed));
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
         cli::addRangeOption(app, "--max-gap", o->maxGap,
                             "largest distance between two marks that is bridged, samples", 0,
                             10000);
         cli::addRangeOption(app, "--order", o->order,
                             "order parameter q: AR order 3q+2, frame 24q+16 samples", 0, 400);
         return [o] { return declick(*o); };
     },
     {{"{in}", "{out}/declick.wav", "--order", "30"}}}};

} // namespace
