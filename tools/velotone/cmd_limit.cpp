// "limit": look-ahead peak limiter; the output is aligned with the input (the 480-frame
// look-ahead is removed) and the largest gain reduction is printed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli.h"
#include "dynamics/limiter.h"
#include "stream_blocks.h"

namespace {

struct Options {
    std::string in, out;
    float ceilingDb = 0.0f, thresholdDb = 0.0f, releaseMs = 25.0f;
};

int limit(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& r = job.in();
    if (r.channels() < 1 || r.channels() > velotone::Limiter::kMaxChannels)
        throw cli::UsageError("the limiter takes 1 to 8 channels; '" + o.in + "' has " +
                              std::to_string(r.channels()));
    // The tool reads the gain-reduction meter, which the C interface does not return.
    velotone::Limiter lim(r.sampleRate(), r.channels());
    lim.setParam(0, o.releaseMs);
    lim.setParam(1, o.ceilingDb);
    lim.setParam(2, o.thresholdDb);
    cli::AudioWriter& w = job.openNearestOutput();

    const size_t C = size_t(r.channels());
    const int64_t block = 4096, delay = velotone::Limiter::delay();
    std::vector<float> out(size_t(block) * C);
    int64_t maxAt = -1;
    float maxReduction = 0.0f;
    job.streamWithLatency("limit", block, delay, [&](const float* in, int64_t n, int64_t done) {
        // One frame per call, so the meter shows the gain of every frame.
        for (int64_t i = 0; i < n; ++i) {
            lim.process(in + size_t(i) * C, out.data() + size_t(i) * C, 1);
            const float gr = lim.param(3);
            if (gr > maxReduction) {
                maxReduction = gr;
                // The output frame carries input frame done + i - 480 (silence before 0).
                maxAt = std::max<int64_t>(done + i - delay, 0);
            }
        }
        job.write(out.data(), n);
    });
    job.commit();

    std::printf("%s: %lld frames, ceiling %.2f dB, threshold %.2f dB, release %.1f ms\n",
                o.out.c_str(), static_cast<long long>(w.framesWritten()), double(o.ceilingDb),
                double(o.thresholdDb), double(o.releaseMs));
    if (maxAt >= 0)
        std::printf("largest gain reduction: %.2f dB at %.3f s\n", double(maxReduction),
                    double(maxAt) / r.sampleRate());
    else
        std::printf("largest gain reduction: 0.00 dB (no limiting)\n");
    if (job.peak() > 0.0f)
        std::printf("output peak: %.2f dBFS\n", 20.0 * std::log10(double(job.peak())));
    return 0;
}

cli::Register reg{
    {"limit",
     "look-ahead peak limiter (480 frames, removed from the output)",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         cli::addRangeOption(app, "--ceiling", o->ceilingDb,
                             "level limited peaks are brought to, dB", -60.0f, 12.0f);
         cli::addRangeOption(app, "--threshold", o->thresholdDb,
                             "input level above which the gain falls, dB", -60.0f, 12.0f);
         cli::addRangeOption(app, "--release", o->releaseMs, "release time, ms", 0.1f, 10000.0f);
         return [o] { return limit(*o); };
     },
     {{"{in}", "{out}/limit.wav", "--threshold", "-9", "--ceiling", "-1", "--release", "60"}}}};

} // namespace
