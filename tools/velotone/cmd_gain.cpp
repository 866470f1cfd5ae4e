// "gain": a gain in dB, clipped to full scale, through the library's array_mul_sse2.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

// Values of one run. The parser writes into these fields through references taken during setup, so
// the object has to outlive parsing.
struct Options {
    std::string in, out;
    double db = 0.0;
};

int gain(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioWriter& w = job.openNearestOutput();
    // Amplitude ratio, hence the divisor 20: -6 dB gives about 0.501, 0 dB gives 1 and +20 dB
    // gives 10.
    const float g = float(std::pow(10.0, o.db / 20.0));
    const int channels = job.in().channels();
    // The multiply clips to full scale itself, so count what lies beyond it first.
    int64_t clipped = 0;
    float peak = 0.0f;
    job.streamInPlace("gain", cli::kBlockFrames, [&](float* x, int64_t frames, int64_t) {
        // Samples are interleaved and share one factor, so a flat loop over frames times channels
        // is enough.
        for (int64_t i = 0; i < frames * channels; ++i) {
            const float a = std::fabs(x[i] * g);
            // Exactly 1.0 is not counted. A sample of 0.8 with a factor of 2 gives 1.6, which is
            // counted and may become the peak.
            if (a > 1.0f) {
                ++clipped;
                peak = std::max(peak, a);
            }
        }
        array_mul_sse2(x, x, int32_t(frames * channels), g);
    });
    // Totals are complete only once streaming has ended; the peak stays 0 when nothing clipped.
    w.addClipped(clipped, peak);
    job.commit();
    std::printf("%s: gain %+.2f dB (x %.6g)\n", o.out.c_str(), o.db, double(g));
    return 0;
}

cli::Register reg{{"gain",
                   "apply a gain in dB, clipping at full scale",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       cli::addInput(app, o->in);
                       cli::addOutput(app, o->out);
                       app.add_option(
                              "--gain,--db", o->db,
                              "gain in dB; samples beyond full scale are clipped and counted")
                           ->required()
                           ->check(cli::inRange(-200.0, 100.0));
                       app.footer("The output keeps the input's sample format where its container "
                                  "can hold it.");
                       // Capturing the shared pointer by value keeps the options alive after setup
                       // returns.
                       return [o] { return gain(*o); };
                   },
                   {{"{in}", "{out}/gain.wav", "--gain", "-6"}}}};

} // namespace
