// "biquad": one second-order section of seven response types on every channel of a file, and its
// magnitude response as an SVG plot.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "filter_response.h"
#include "stream_blocks.h"
#include "svg_plot.h"
#include "velotone/velotone.h"

namespace {

// Filters the channels of a file with one biquad section and can also plot that section's
// magnitude response. The registration lambda binds the command-line options to a shared Options
// object and returns an action that calls run. That function checks the settings against the
// opened input, sets up one filter handle for all channels, streams the audio through it in place
// and commits the output last. The order of the names here carries meaning, because a name's index
// becomes the type code given to the library.
const std::vector<std::string> kTypes = {"lowpass", "highpass", "bandpass", "notch",
                                         "peaking", "lowshelf", "highshelf"};

struct Options {
    std::string in, out, type, response;
    double freq = 0.0, q = 0.707, gainDb = 0.0;
};

// "lowpass" gives 0, "peaking" 4 and "highshelf" 6. A name not in the list would give 7, the
// list's size; the IsMember check on --type keeps such names out.
int32_t typeCode(const std::string& name) {
    return int32_t(std::find(kTypes.begin(), kTypes.end(), name) - kTypes.begin());
}

struct BiquadDeleter {
    void operator()(VtBiquad* h) const { DeleteBiquad(h); }
};
using BiquadPtr = std::unique_ptr<VtBiquad, BiquadDeleter>;

int run(const Options& o) {
    cli::FileJob job(o.in, o.out);
    if (!o.response.empty()) { // the plot must not replace the input or the output
        cli::checkSvgPath(o.response, "--response", {o.in, o.out});
    }
    cli::AudioReader& r = job.in();
    if (r.channels() > VT_BIQUAD_MAX_CHANNELS)
        throw cli::UsageError("the biquad filters at most 64 channels; " + o.in + " has " +
                              std::to_string(r.channels()));
    const double nyquist = r.sampleRate() / 2.0;
    // The negated comparison also refuses NaN, which a plain >= test would let through. At 44100
    // Hz the limit is 22050, and 22050 itself is refused.
    if (!(o.freq < nyquist)) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "--freq %g Hz must lie below half the sample rate (%g Hz)",
                      o.freq, nyquist);
        throw cli::UsageError(msg);
    }
    BiquadPtr h(NewBiquad(r.channels()));
    if (!h)
        throw std::runtime_error("cannot create the filter");
    // The frequency goes in as a fraction of the sample rate: 150 Hz at 48000 Hz becomes 0.003125.
    Biquad_set(h.get(), typeCode(o.type), o.freq / r.sampleRate(), o.q, o.gainDb);

    job.openNearestOutput();
    // One handle serves all blocks because a biquad carries past samples forward; a new one per
    // block would restart the filter every 4096 frames.
    const int64_t done = job.streamInPlace("biquad", 4096, [&](float* x, int64_t n, int64_t) {
        Biquad_processinterleaved(h.get(), x, int32_t(n));
    });
    if (!o.response.empty()) {
        // The response is measured on a fresh one-channel filter with the same settings, since the
        // file's handle still holds state from the audio.
        const cli::PlotSeries s =
            cli::measureResponse(o.type, r.sampleRate(), [&](float* x, int32_t n) {
                BiquadPtr mono(NewBiquad(1));
                Biquad_set(mono.get(), typeCode(o.type), o.freq / r.sampleRate(), o.q, o.gainDb);
                Biquad_processinterleaved(mono.get(), x, n);
            });
        char title[200];
        std::snprintf(title, sizeof title, "biquad %s %g Hz, q %g, %+g dB at %u Hz", o.type.c_str(),
                      o.freq, o.q, o.gainDb, r.sampleRate());
        cli::writeResponsePlot(o.response, title, s, r.sampleRate());
    }
    // Comes after the plot, so an exception while plotting leaves before the output is committed.
    job.commit();
    std::printf("%s %g Hz", o.type.c_str(), o.freq);
    // Peaking meets both conditions and shows q and gain; the types before it show only q, the
    // shelves only gain.
    if (typeCode(o.type) <= VT_BIQUAD_PEAKING)
        std::printf(", q %g", o.q);
    if (typeCode(o.type) >= VT_BIQUAD_PEAKING)
        std::printf(", gain %+g dB", o.gainDb);
    std::printf(": %lld frames x %d channels -> %s\n", static_cast<long long>(done), r.channels(),
                o.out.c_str());

    return 0;
}

cli::Register reg{
    {"biquad",
     "filter every channel with one biquad section (low/high/band-pass, notch, peak, shelves)",
     [](CLI::App& app) -> cli::Action {
         // CLI11 fills these fields when it parses, after this lambda has returned, so the
         // returned action shares ownership to keep them alive.
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         app.add_option("--type", o->type, "response type")
             ->required()
             ->check(CLI::IsMember(kTypes));
         app.add_option("--freq", o->freq,
                        "cut-off, centre or shelf frequency in Hz, below half the sample rate")
             ->required()
             ->check(cli::greaterThan(0));
         cli::addRangeOption(app, "--q", o->q,
                             "quality factor (all but the shelves, which use 1/sqrt(2))", 0.05,
                             50.0);
         cli::addRangeOption(app, "--gain", o->gainDb, "gain in dB of peaking and shelf types",
                             -48.0, 48.0);
         app.add_option("--response", o->response, "also write the magnitude response as SVG");
         return [o] { return run(*o); };
     },
     {{"{in}", "{out}/biquad-lowshelf.wav", "--type", "lowshelf", "--freq", "150", "--gain", "6",
       "--response", "{out}/biquad-lowshelf.svg"},
      {"{in}", "{out}/biquad-highpass.wav", "--type", "highpass", "--freq", "400", "--q", "0.9"}}}};

} // namespace
