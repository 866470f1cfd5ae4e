// "limit": look-ahead peak limiter; the output is aligned with the input (the 480-frame
// look-ahead is removed) and the largest gain reduction is printed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

constexpr int kMaxChannels = 8; // what NewLimiter takes

// With both levels at their default of 0 dB the signal is not raised, and only peaks above full
// scale are turned down.
struct Options {
    std::string in, out;
    float ceilingDb = 0.0f, thresholdDb = 0.0f, releaseMs = 25.0f;
};

// Runs the file through the limiter one frame at a time, keeps the largest gain reduction and its
// position, then compares the finished output's peak with the ceiling.
int limit(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& r = job.in();
    // Checked ahead of creation so that a wrong channel count is a usage error. A null limiter
    // after this has some other cause and is reported as a runtime error.
    if (r.channels() < 1 || r.channels() > kMaxChannels)
        throw cli::UsageError("the limiter takes 1 to 8 channels; '" + o.in + "' has " +
                              std::to_string(r.channels()));
    // The deleter is a plain function pointer here, so it has to be passed along with the handle.
    std::unique_ptr<VtLimiter, decltype(&DeleteLimiter)> lim(
        NewLimiter(r.sampleRate(), r.channels()), DeleteLimiter);
    if (!lim)
        throw std::runtime_error("cannot create the limiter");
    Limiter_setparam(lim.get(), VT_LIMITER_RELEASE_MS, o.releaseMs);
    Limiter_setparam(lim.get(), VT_LIMITER_CEILING_DB, o.ceilingDb);
    // The two levels act together. Threshold -9 and ceiling -1 raise the signal by 8 dB, so an
    // input peak at -9 dBFS comes out at -1 dBFS.
    Limiter_setparam(lim.get(), VT_LIMITER_THRESHOLD_DB, o.thresholdDb);
    cli::AudioWriter& w = job.openNearestOutput();

    const size_t C = size_t(r.channels());
    // The delay is asked of the limiter, so the alignment and the reported time follow its real
    // value.
    const int64_t block = 4096, delay = Limiter_getdelay(lim.get());
    // Holds one block of interleaved output; the callback must not be given more frames than this
    // block size.
    std::vector<float> out(size_t(block) * C);
    // -1 means no reduction was seen. Zero cannot serve, because frame 0 is a valid position.
    int64_t maxAt = -1;
    float maxReduction = 0.0f;
    job.streamWithLatency("limit", block, delay, [&](const float* in, int64_t n, int64_t done) {
        // One frame per call, so the meter shows the gain of every frame.
        for (int64_t i = 0; i < n; ++i) {
            // Frame i starts at sample i times the channel count: frame 3 of a stereo block starts
            // at sample 6.
            Limiter_process(lim.get(), in + size_t(i) * C, out.data() + size_t(i) * C, 1);
            // Has to be read before the next frame is processed, or that frame's gain would be
            // missed.
            const float gr = Limiter_getparam(lim.get(), VT_LIMITER_GAIN_REDUCTION_DB);
            // The strict comparison keeps the first of several equal maxima.
            if (gr > maxReduction) {
                maxReduction = gr;
                // The output frame carries input frame done + i - 480 (silence before 0).
                maxAt = std::max<int64_t>(done + i - delay, 0);
            }
        }
        // Writes the whole block, including the delayed start. Trimming the look-ahead is left to
        // the job, which was given the delay.
        job.write(out.data(), n);
    });
    job.commit();

    std::printf("%s: %lld frames, ceiling %.2f dB, threshold %.2f dB, release %.1f ms\n",
                o.out.c_str(), static_cast<long long>(w.framesWritten()), double(o.ceilingDb),
                double(o.thresholdDb), double(o.releaseMs));
    // With a delay of 480, frame 100 of the block starting at 4096 maps to input frame 3716, or
    // 0.077 s at 48000 Hz.
    if (maxAt >= 0)
        std::printf("largest gain reduction: %.2f dB at %.3f s\n", double(maxReduction),
                    double(maxAt) / r.sampleRate());
    else
        std::printf("largest gain reduction: 0.00 dB (no limiting)\n");
    // A silent output has no level in dB, so the peak line and both notes are left out.
    if (job.peak() > 0.0f) {
        // The first note allows 0.05 dB of slack: with a ceiling of -1, a peak of -0.97 dBFS
        // passes without comment, while -0.90 is reported as 0.10 dB above.
        const double peakDb = 20.0 * std::log10(double(job.peak()));
        std::printf("output peak: %.2f dBFS\n", peakDb);
        // The gain follows a smoothed envelope, so fast peaks can pass the ceiling.
        if (peakDb > double(o.ceilingDb) + 0.05)
            cli::note("the output peaks at %.2f dBFS, %.2f dB above the ceiling", peakDb,
                      peakDb - double(o.ceilingDb));
        // Applies to float output only, where samples beyond 1.0 can be stored as they are.
        if (job.peak() > 1.0f && w.sampleFormat() == VT_FORMAT_FLOAT32)
            cli::note("the output goes beyond full scale (%+.2f dBFS) and will clip when "
                      "played or converted to integers",
                      peakDb);
    }
    return 0;
}

cli::Register reg{
    {"limit",
     "look-ahead peak limiter (480 frames, removed from the output)",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         // The ceiling may be set above 0 dBFS, so output beyond full scale can be what was asked
         // for.
         cli::addRangeOption(app, "--ceiling", o->ceilingDb,
                             "output level, dBFS, that peaks above the threshold are brought to",
                             -60.0f, 12.0f);
         cli::addRangeOption(app, "--threshold", o->thresholdDb,
                             "input level, dBFS, above which the gain is turned down", -60.0f,
                             12.0f);
         cli::addRangeOption(app, "--release-ms,--release", o->releaseMs,
                             "how fast the gain recovers after a peak, ms", 0.1f, 10000.0f);
         app.footer(
             "How it works: the whole signal is first raised by (ceiling - threshold) dB; where "
             "the input's peaks rise above the threshold the gain is turned down, so that they "
             "come out at the ceiling. So --ceiling -3 alone only lowers everything by 3 dB, and "
             "--threshold -6 alone raises everything by 6 dB and holds the peaks near 0 dBFS. "
             "The gain follows a smoothed peak envelope with a 480-frame look-ahead, so single "
             "fast peaks may pass the ceiling slightly: the tool says so. Example: velotone "
             "limit in.wav out.wav --threshold -6 --ceiling -1");
         return [o] { return limit(*o); };
     },
     {{"{in}", "{out}/limit.wav", "--threshold", "-9", "--ceiling", "-1", "--release-ms", "60"}}}};

} // namespace
