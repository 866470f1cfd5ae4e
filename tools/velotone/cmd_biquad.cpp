// "biquad": one second-order section of seven response types on every channel of a file, and its
// magnitude response as an SVG plot.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "filters/fft_engine.h"
#include "frame/aligned_buffer.h"
#include "svg_plot.h"
#include "velotone/velotone.h"

namespace {

const std::vector<std::string> kTypes = {"lowpass", "highpass", "bandpass", "notch",
                                         "peaking", "lowshelf", "highshelf"};

struct Options {
    std::string in, out, type, response;
    double freq = 0.0, q = 0.707, gainDb = 0.0;
};

int32_t typeCode(const std::string& name) {
    return int32_t(std::find(kTypes.begin(), kTypes.end(), name) - kTypes.begin());
}

struct BiquadDeleter {
    void operator()(VtBiquad* h) const { DeleteBiquad(h); }
};
using BiquadPtr = std::unique_ptr<VtBiquad, BiquadDeleter>;

// An impulse through a fresh mono filter, transformed by the FFT engine: dB at log-spaced
// frequencies from 10 Hz to Nyquist.
cli::PlotSeries response(const Options& o, uint32_t rate) {
    constexpr int32_t n = 65536;
    auto fft = velotone::FftEngine::create(n, velotone::FftKind::Real);
    if (!fft)
        throw std::runtime_error("no FFT engine for the response");
    BiquadPtr h(NewBiquad(1));
    Biquad_set(h.get(), typeCode(o.type), o.freq / rate, o.q, o.gainDb);
    velotone::AlignedBuffer<float> x{size_t(n)}, spec{size_t(n)}; // zeroed, aligned for the FFT
    x[0] = 1.0f;
    Biquad_processinterleaved(h.get(), x.data(), n);
    fft->transform(x.data(), spec.data(), velotone::FftDirection::Forward);
    cli::PlotSeries s{o.type, {}, {}};
    const double binHz = double(rate) / n, top = double(rate) / 2;
    int32_t last = 0;
    for (int i = 0; i <= 800; ++i) {
        const double hz = 10.0 * std::pow(top / 10.0, i / 800.0);
        const int32_t k = std::clamp(int32_t(std::lround(hz / binHz)), 1, n / 2 - 1);
        if (k == last)
            continue;
        last = k;
        const double re = spec[size_t(2 * k)], im = spec[size_t(2 * k + 1)];
        s.hz.push_back(k * binHz);
        s.db.push_back(10.0 * std::log10(re * re + im * im + 1e-30));
    }
    return s;
}

void plotRange(const std::vector<double>& db, double& lo, double& hi) {
    const auto [mn, mx] = std::minmax_element(db.begin(), db.end());
    lo = std::clamp(std::floor((*mn - 3.0) / 6.0) * 6.0, -60.0, -6.0);
    hi = std::clamp(std::ceil((*mx + 3.0) / 6.0) * 6.0, 6.0, 60.0);
}

int run(const Options& o) {
    cli::checkDistinct(o.in, o.out);
    cli::AudioReader r(o.in);
    if (r.channels() > VT_BIQUAD_MAX_CHANNELS)
        throw cli::UsageError("the biquad filters at most 64 channels; " + o.in + " has " +
                              std::to_string(r.channels()));
    const double nyquist = r.sampleRate() / 2.0;
    if (!(o.freq < nyquist)) {
        char msg[160];
        std::snprintf(msg, sizeof msg, "--freq %g Hz must lie below half the sample rate (%g Hz)",
                      o.freq, nyquist);
        throw cli::UsageError(msg);
    }
    BiquadPtr h(NewBiquad(r.channels()));
    if (!h)
        throw std::runtime_error("cannot create the filter");
    Biquad_set(h.get(), typeCode(o.type), o.freq / r.sampleRate(), o.q, o.gainDb);

    cli::AudioWriter w(o.out, r.sampleRate(), r.channels(), r.sampleFormat());
    constexpr int64_t block = 4096;
    std::vector<float> buf(size_t(block) * size_t(r.channels()));
    cli::Progress progress("biquad", r.frames());
    int64_t done = 0;
    for (int64_t got; (got = r.read(buf.data(), block)) > 0; done += got) {
        Biquad_processinterleaved(h.get(), buf.data(), int32_t(got));
        w.write(buf.data(), got);
        progress.update(done + got);
    }
    w.commit();
    progress.finish();
    std::printf("%s %g Hz", o.type.c_str(), o.freq);
    if (typeCode(o.type) <= VT_BIQUAD_PEAKING)
        std::printf(", q %g", o.q);
    if (typeCode(o.type) >= VT_BIQUAD_PEAKING)
        std::printf(", gain %+g dB", o.gainDb);
    std::printf(": %lld frames x %d channels -> %s\n", static_cast<long long>(done), r.channels(),
                o.out.c_str());

    if (!o.response.empty()) {
        const cli::PlotSeries s = response(o, r.sampleRate());
        double lo, hi;
        plotRange(s.db, lo, hi);
        char title[200];
        std::snprintf(title, sizeof title, "biquad %s %g Hz, q %g, %+g dB at %u Hz", o.type.c_str(),
                      o.freq, o.q, o.gainDb, r.sampleRate());
        cli::writeLogFrequencyPlot(o.response, title, {s}, 10.0, nyquist, lo, hi);
        std::printf("magnitude response -> %s\n", o.response.c_str());
    }
    return 0;
}

cli::Register reg{
    {"biquad",
     "filter every channel with one biquad section (low/high/band-pass, notch, peak, shelves)",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         app.add_option("--type", o->type, "response type")
             ->required()
             ->check(CLI::IsMember(kTypes));
         app.add_option("--freq", o->freq,
                        "cut-off, centre or shelf frequency in Hz, below half the sample rate")
             ->required()
             ->check(CLI::PositiveNumber);
         app.add_option("--q", o->q, "quality factor (all but the shelves, which use 1/sqrt(2))")
             ->check(CLI::Range(0.05, 50.0))
             ->capture_default_str();
         app.add_option("--gain", o->gainDb, "gain in dB of peaking and shelf types")
             ->check(CLI::Range(-48.0, 48.0))
             ->capture_default_str();
         app.add_option("--response", o->response, "also write the magnitude response as SVG");
         return [o] { return run(*o); };
     },
     {{"{in}", "{out}/biquad-lowshelf.wav", "--type", "lowshelf", "--freq", "150", "--gain", "6",
       "--response", "{out}/biquad-lowshelf.svg"},
      {"{in}", "{out}/biquad-highpass.wav", "--type", "highpass", "--freq", "400", "--q", "0.9"}}}};

} // namespace
