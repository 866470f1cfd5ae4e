// "normalize": brings a file to an integrated loudness (EBU R128) with one gain, and keeps its
// true peak under a ceiling with the look-ahead limiter where the gain would push it above.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "file_analysis.h"
#include "io_options.h"
#include "level_gate.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in, out;
    double lufs = -14.0;
    double truePeak = std::numeric_limits<double>::quiet_NaN(); // NaN: no ceiling
};

struct EbuDeleter {
    // ebur128_destroy takes the address of the pointer and clears it; here that is only the
    // deleter's own copy.
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using Ebu = std::unique_ptr<ebur128_state, EbuDeleter>;

// The input and each rendered attempt are measured through this same setup, so their loudness and
// peaks can be compared directly.
Ebu meter(int channels, uint32_t rate) {
    Ebu ebu(ebur128_init(unsigned(channels), rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
    if (!ebu)
        throw cli::UsageError("EBU R128 measurement cannot handle this channel count or rate");
    cli::setLoudnessChannels(ebu.get(), channels, {});
    return ebu;
}

double truePeakDb(ebur128_state* ebu, int channels) {
    double peak = 0;
    for (int c = 0; c < channels; ++c) {
        double p = 0;
        if (ebur128_true_peak(ebu, unsigned(c), &p) == EBUR128_SUCCESS)
            peak = std::max(peak, p);
    }
    return peak > 0 ? 20 * std::log10(peak) : -std::numeric_limits<double>::infinity();
}

double integrated(ebur128_state* ebu) {
    // Starting at minus infinity makes a call that stores nothing read as silence, which the gate
    // in normalize then rejects.
    double v = -std::numeric_limits<double>::infinity();
    ebur128_loudness_global(ebu, &v);
    return v;
}

// One pass measures the input and fixes the gain, then the file is rendered. Without the limiter
// one render is enough. With it, each render is measured and corrects the gain and the limiter
// ceiling for the next, for at most six renders.
int normalize(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& first = job.in();
    const int channels = first.channels();
    const uint32_t rate = first.sampleRate();
    const size_t C = size_t(channels);

    Ebu in = meter(channels, rate);
    pumpBlocks(first, "measure", cli::kBlockFrames, 0, [&](const float* x, int64_t n, int64_t) {
        ebur128_add_frames_float(in.get(), x, size_t(n));
    });
    const double inLufs = integrated(in.get()), inPeak = truePeakDb(in.get(), channels);
    // Written as a negated comparison so that NaN is refused along with minus infinity; either
    // would make the gain below meaningless.
    if (!(inLufs >= cli::kAnalysisGateLufs))
        throw cli::UsageError(o.in + " is below -70 LUFS (silence or noise floor): nothing to "
                                     "normalise");
    // This first gain stays fixed as the base for the 3 dB make-up cap, while gainDb moves between
    // attempts. An input at -20 LUFS with a target of -14 gives +6 dB.
    const double plainGainDb = o.lufs - inLufs;
    double gainDb = plainGainDb;
    const bool ceiling = !std::isnan(o.truePeak);
    // Decided once, from the predicted peak: -3 dBTP with +6 dB of gain lands at +3, above a
    // ceiling of -1, so the limiter is needed. With no ceiling the test stops before it compares
    // with NaN.
    const bool limit = ceiling && inPeak + gainDb > o.truePeak;
    if (limit && channels > 8)
        throw cli::UsageError("the limiter takes 1 to 8 channels; '" + o.in + "' has " +
                              std::to_string(channels) + " (lower --lufs or drop --true-peak)");

    // The limiter holds sample peaks at its ceiling; true peaks between samples may overshoot
    // it, so the ceiling starts a little lower and falls by the overshoot until the output fits.
    double limitDb = ceiling ? o.truePeak - 0.3 : 0.0;
    double outLufs = 0, outPeak = 0;
    float maxReduction = 0;
    for (int attempt = 0;; ++attempt) {
        // The measuring pass has already read the first reader to its end, so each attempt opens
        // the input again and starts from frame 0.
        cli::AudioReader r(o.in);
        job.openNearestOutput();
        const auto gain = float(std::pow(10.0, gainDb / 20.0));
        // A new meter for each attempt, since libebur128 accumulates and would otherwise mix
        // earlier renders into the result.
        Ebu out = meter(channels, rate);
        // A null handle is normal when no limiting is needed, so it counts as a failure only
        // together with limit.
        std::unique_ptr<VtLimiter, decltype(&DeleteLimiter)> lim(
            limit ? NewLimiter(rate, channels) : nullptr, DeleteLimiter);
        if (limit && !lim)
            throw std::runtime_error("cannot create the limiter");
        int64_t delay = 0;
        if (lim) {
            Limiter_setparam(lim.get(), VT_LIMITER_CEILING_DB, float(limitDb));
            Limiter_setparam(lim.get(), VT_LIMITER_THRESHOLD_DB, float(limitDb));
            Limiter_setparam(lim.get(), VT_LIMITER_RELEASE_MS, 100.0f);
            delay = Limiter_getdelay(lim.get());
        }
        // The same delay is dropped at the start here and added as a tail by pumpBlocks below. The
        // two cancel, so the output stays aligned with the input and keeps its length.
        job.dropLeading(delay);
        std::vector<float> scaled(size_t(cli::kBlockFrames) * C), limited(scaled.size());
        int64_t written = 0;
        // Reset so that the reported reduction belongs to the last render and not to the worst of
        // all attempts.
        maxReduction = 0;
        pumpBlocks(r, "normalize", cli::kBlockFrames, delay,
                   [&](const float* x, int64_t n, int64_t start) {
                       const size_t count = size_t(n) * C;
                       // The silent tail only pushes the limiter's held frames out.
                       const float g = start >= r.frames() ? 0.0f : gain;
                       for (size_t i = 0; i < count; ++i)
                           scaled[i] = x[i] * g;
                       const float* y = scaled.data();
                       if (lim) {
                           // One frame per call, so that the gain reduction is read after each
                           // frame and a short dip inside a block still counts towards the
                           // maximum.
                           for (int64_t i = 0; i < n; ++i) {
                               Limiter_process(lim.get(), scaled.data() + size_t(i) * C,
                                               limited.data() + size_t(i) * C, 1);
                               maxReduction = std::max(
                                   maxReduction,
                                   Limiter_getparam(lim.get(), VT_LIMITER_GAIN_REDUCTION_DB));
                           }
                           y = limited.data();
                       }
                       // Measure what reaches OUT: the limiter's first frames are dropped.
                       const int64_t skip = std::clamp<int64_t>(delay - written, 0, n);
                       ebur128_add_frames_float(out.get(), y + size_t(skip) * C, size_t(n - skip));
                       written += n;
                       // The whole block is passed on, delayed frames included, because
                       // dropLeading has already told the job how many to discard.
                       job.write(y, n);
                   });
        outLufs = integrated(out.get());
        outPeak = truePeakDb(out.get(), channels);
        // Limiting takes some loudness away: a little more gain brings it back.
        const bool peakFits = outPeak <= o.truePeak,
                   loudnessFits = std::fabs(outLufs - o.lufs) <= 0.1;
        if (!limit || (peakFits && loudnessFits) || attempt == 5) {
            if (limit && !peakFits)
                cli::note("the true peak stays %.2f dB above --true-peak", outPeak - o.truePeak);
            break;
        }
        // An output at -0.8 dBTP against a ceiling of -1 lowers the limiter by 0.25 dB: the
        // overshoot of 0.2 plus 0.05, so that the next attempt does not land just on the edge.
        if (!peakFits)
            limitDb -= outPeak - o.truePeak + 0.05;
        // Past 3 dB of make-up the limiter only squashes more; stop there.
        if (!loudnessFits && gainDb + (o.lufs - outLufs) <= plainGainDb + 3.0)
            gainDb += o.lufs - outLufs;
        else if (peakFits)
            break;
    }
    if (std::fabs(outLufs - o.lufs) > 0.5)
        cli::note("%.2f LUFS reached; %.2f LUFS would need more limiting than 3 dB of make-up "
                  "gain",
                  outLufs, o.lufs);
    // Committed once, after the loop, so the finished file is the last render.
    job.commit();

    std::printf("%s: %.2f LUFS -> %s: %.2f LUFS (gain %+.2f dB), true peak %.2f dBTP", o.in.c_str(),
                inLufs, o.out.c_str(), outLufs, gainDb, outPeak);
    if (limit)
        std::printf(", limited by up to %.2f dB\n", double(maxReduction));
    else
        std::printf("\n");
    cli::summaryValue("input_integrated_lufs", cli::jsonNumberOrNull(inLufs));
    cli::summaryValue("gain_db", cli::jsonNumberOrNull(gainDb));
    cli::summaryValue("integrated_lufs", cli::jsonNumberOrNull(outLufs));
    cli::summaryValue("true_peak_dbtp", cli::jsonNumberOrNull(outPeak));
    cli::summaryValue("limited_db", cli::jsonNumberOrNull(limit ? double(maxReduction) : 0.0));
    return 0;
}

cli::Register reg{
    {"normalize",
     "bring the integrated loudness to a target (EBU R128), optionally under a true-peak ceiling",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         cli::addRangeOption(app, "--lufs", o->lufs,
                             "target integrated loudness in LUFS, -70 to 0 (streaming services "
                             "use -14, broadcast -23)",
                             -70.0, 0.0);
         // Leaving this option out keeps the NaN default, which turns off both the ceiling and the
         // limiter.
         cli::addRangeOption(app, "--true-peak", o->truePeak,
                             "highest true peak in dBTP, -20 to 0: where the gain would go "
                             "above it, the look-ahead limiter holds the peaks down and the gain "
                             "is raised to make up for it",
                             -20.0, 0.0);
         app.footer("One gain for the whole file; with --true-peak only the peaks that would "
                    "pass the ceiling are limited.\nExample: velotone normalize song.wav "
                    "loud.wav --lufs -14 --true-peak -1");
         return [o] { return normalize(*o); };
     },
     {{"{in}", "{out}/normalize-14.wav", "--lufs", "-14", "--true-peak", "-1"}}}};

} // namespace
