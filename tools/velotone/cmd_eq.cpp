// "eq": the 31-band third-octave equalizer on a file, and its magnitude response as an SVG plot.
// A band is named by its index 0..30 or by a frequency with a unit (250Hz, 1k, 1.6kHz): the band
// whose edges hold that frequency.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "filter_response.h"
#include "stream_blocks.h"
#include "svg_plot.h"
#include "velotone/velotone.h"

namespace {

// Band k spans kEdges[k] .. kEdges[k + 1] Hz, the edges velotone.h gives for the EQ family.
constexpr float kEdges[VT_EQ_BAND_COUNT + 1] = {
    17.8f,   22.4f,   28.2f,   35.5f,   44.7f,    56.2f,    70.8f,    89.1f,
    112.0f,  141.0f,  178.0f,  224.0f,  282.0f,   355.0f,   447.0f,   562.0f,
    708.0f,  891.0f,  1122.0f, 1413.0f, 1778.0f,  2239.0f,  2818.0f,  3548.0f,
    4467.0f, 5623.0f, 7079.0f, 8913.0f, 11220.0f, 14130.0f, 17780.0f, 22390.0f};
// Runs parallel to kEdges and serves only the printed report: entry 17, "1k", names the band from
// 891 to 1122 Hz.
const char* const kNominal[VT_EQ_BAND_COUNT] = {
    "20",    "25",  "31.5", "40",   "50",  "63",  "80",    "100",   "125",  "160", "200",
    "250",   "315", "400",  "500",  "630", "800", "1k",    "1.25k", "1.6k", "2k",  "2.5k",
    "3.15k", "4k",  "5k",   "6.3k", "8k",  "10k", "12.5k", "16k",   "20k"};

// Applies to cuts and boosts alike. The error text in parseBand() and the help of --band spell out
// the 30, so they must change with it.
constexpr double kMaxBandDb = 30.0;

// After parseBand() has succeeded, band lies in 0..30, which run() relies on when it reads
// kEdges[band + 1].
struct BandSetting {
    int band;
    float db;
};

// bands keeps the raw texts: the option's validator only checks them, and run() parses them again
// for their values.
struct Options {
    std::string in, out, response;
    std::vector<std::string> bands;
    double outputGainDb = 0.0;
};

// "K=DB" -> band and gain; an empty error string when it parses.
std::string parseBand(const std::string& text, BandSetting& s) {
    // Refuses a text without '=', one with nothing before it ("=6") and one with nothing after it
    // ("1k=").
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        return "band '" + text + "' is not K=DB (for example 19=6, 1.6k=6 or 250Hz=-3)";
    std::string key = text.substr(0, eq), value = text.substr(eq + 1);
    char* end = nullptr;
    const double db = std::strtod(value.c_str(), &end);
    // The whole value must be consumed, so "6dB" is refused at the 'd'. The finiteness test is
    // needed because strtod also accepts "inf" and "nan".
    if (end == value.c_str() || *end != '\0' || !std::isfinite(db))
        return "gain '" + value + "' of band '" + key + "' is not a number of dB";
    if (std::fabs(db) > kMaxBandDb)
        return "gain of band '" + key + "' must lie in -30..30 dB";
    // Parsing stops where the unit starts: "1.6kHz" gives 1.6 and leaves end at "kHz".
    const double k = std::strtod(key.c_str(), &end);
    if (end == key.c_str() || !std::isfinite(k))
        return "band '" + key + "' is not an index or frequency";
    std::string unit(end);
    // tolower() is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(unit.begin(), unit.end(), unit.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // A bare number is always an index: "20=3" sets band 20, the 2k band, while "20Hz=3" sets band
    // 0. Fractions such as 2.5 are refused.
    if (unit.empty()) {
        if (k != std::floor(k) || k < 0 || k > VT_EQ_BAND_COUNT - 1)
            return "band index '" + key +
                   "' must be 0..30 (or give a frequency such as 1k or 250Hz)";
        s.band = int(k);
    } else {
        double hz;
        if (unit == "hz")
            hz = k;
        else if (unit == "k" || unit == "khz")
            hz = k * 1000.0;
        else
            return "band '" + key + "': unit must be Hz, k or kHz";
        // Both outer edges are accepted. The check also ensures that the search below finds at
        // least one edge at or below the frequency, so the band cannot become -1.
        if (!(hz >= double(kEdges[0]) && hz <= double(kEdges[VT_EQ_BAND_COUNT])))
            return "band frequency '" + key + "' lies outside the bands (17.8 Hz .. 22390 Hz)";
        // The first edge above the frequency, less one, is the band: for 250 Hz that edge is 282,
        // number 12, giving band 11. A frequency exactly on an inner edge falls into the upper
        // band.
        s.band = int(std::upper_bound(std::begin(kEdges), std::end(kEdges), float(hz)) -
                     std::begin(kEdges)) -
                 1;
        // At 22390 Hz no edge is greater, so the search yields 31, which is brought back to the
        // last band, 30.
        s.band = std::min(s.band, VT_EQ_BAND_COUNT - 1);
    }
    s.db = float(db);
    return {};
}

struct EqDeleter {
    void operator()(VtEQ* h) const { DeleteEQ(h); }
};
using EqPtr = std::unique_ptr<VtEQ, EqDeleter>;

// Used for the audio and for the response plot, so both get the same settings. They are sent in
// command-line order, so a band named twice gets its later gain last.
void configure(VtEQ* h, const std::vector<BandSetting>& bands, double outputGainDb) {
    for (const BandSetting& b : bands)
        EQ_setparam(h, VT_EQ_BAND_FIRST + b.band, b.db);
    EQ_setparam(h, VT_EQ_OUTPUT_GAIN_DB, float(outputGainDb));
}

int run(const Options& o) {
    std::vector<BandSetting> bands;
    for (const std::string& text : o.bands) {
        BandSetting s{};
        const std::string err = parseBand(text, s);
        if (!err.empty())
            throw cli::UsageError(err);
        bands.push_back(s);
    }
    cli::FileJob job(o.in, o.out);
    if (!o.response.empty()) { // the plot must not replace the input or the output
        cli::checkSvgPath(o.response, "--response", {o.in, o.out});
    }
    cli::AudioReader& r = job.in();
    if (r.channels() > VT_EQ_MAX_CHANNELS)
        throw cli::UsageError("the equalizer takes at most 8 channels; " + o.in + " has " +
                              std::to_string(r.channels()));
    EqPtr h(NewEQ(r.sampleRate(), r.channels()));
    if (!h)
        throw std::runtime_error("cannot create the equalizer");
    configure(h.get(), bands, o.outputGainDb);
    const double nyquist = r.sampleRate() / 2.0;
    for (const BandSetting& b : bands) {
        std::printf("band %2d (%s Hz, %g..%g Hz): %+g dB", b.band, kNominal[b.band],
                    double(kEdges[b.band]), double(kEdges[b.band + 1]), double(b.db));
        // Affects the report only; configure() has sent the gain regardless. At 44100 Hz the limit
        // is 22050, so band 30 with its upper edge at 22390 is marked, while band 29, ending at
        // 17780, is not.
        if (!(float(r.sampleRate()) / 2.0f > kEdges[b.band + 1]))
            std::printf("  (bypassed: above the Nyquist frequency of %g Hz)", nyquist);
        std::printf("\n");
    }

    job.openNearestOutput();
    const int64_t done = job.streamInPlace(
        "eq", 4096, [&](float* x, int64_t n, int64_t) { EQ_process(h.get(), x, x, uint32_t(n)); });
    if (!o.response.empty()) {
        const cli::PlotSeries s =
            cli::measureResponse("eq", r.sampleRate(), [&](float* x, int32_t n) {
                // A fresh one-channel equalizer keeps the filter state left by the audio out of
                // the measured curve.
                EqPtr mono(NewEQ(r.sampleRate(), 1));
                configure(mono.get(), bands, o.outputGainDb);
                EQ_process(mono.get(), x, x, uint32_t(n));
            });
        char title[120];
        std::snprintf(title, sizeof title, "31-band equalizer at %u Hz", r.sampleRate());
        cli::writeResponsePlot(o.response, title, s, r.sampleRate());
    }
    // Comes after the plot, so an exception while measuring or writing it leaves the audio output
    // uncommitted.
    job.commit();
    std::printf("output gain %+g dB: %lld frames x %d channels -> %s\n", o.outputGainDb,
                static_cast<long long>(done), r.channels(), o.out.c_str());

    return 0;
}

cli::Register reg{
    {"eq",
     "31-band third-octave graphic equalizer (bands 0..30, 20 Hz .. 20 kHz)",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         app.add_option("--band", o->bands,
                        "K=DB, repeatable: gain of band K in dB (-30..30); K is the band index "
                        "0..30 or a frequency with unit (250Hz, 1k, 1.6kHz) naming the band that "
                        "holds it")
             ->check(CLI::Validator(
                 [](std::string& text) {
                     // The parsed setting is dropped here. The returned text follows CLI11's
                     // validator rule, where an empty string means accepted and anything else is
                     // the error shown.
                     BandSetting s{};
                     return parseBand(text, s);
                 },
                 "K=DB"));
         cli::addRangeOption(app, "--gain,--output-gain", o->outputGainDb,
                             "gain in dB after the bands", -40.0, 40.0);
         app.add_option("--response", o->response, "also write the magnitude response as SVG");
         return [o] { return run(*o); };
     },
     {{"{in}", "{out}/eq.wav", "--band", "63Hz=4", "--band", "19=-6", "--band", "10k=3", "--gain",
       "-1", "--response", "{out}/eq.svg"}}}};

} // namespace
