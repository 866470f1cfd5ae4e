// "timestretch": tempo, pitch and playback-rate change through the SoundTouch processor.
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in, out;
    float tempo = 0, pitch = 0, rate = 0;
};

struct DspDeleter {
    void operator()(VtDSP* h) const { DeleteDSP(h); }
};

int timestretch(const Options& o) {
    cli::checkDistinct(o.in, o.out);
    cli::AudioReader r(o.in);
    if (r.channels() > 16)
        throw cli::UsageError("at most 16 channels");
    if (r.sampleRate() > 192000)
        throw cli::UsageError("at most 192000 Hz");
    std::unique_ptr<VtDSP, DspDeleter> h(NewDSP());
    if (!h)
        throw std::runtime_error("out of memory");
    DSP_init(h.get(), int32_t(r.sampleRate()), r.channels(), o.tempo, o.pitch, o.rate, false, true);

    cli::AudioWriter w(o.out, r.sampleRate(), r.channels(), r.sampleFormat());
    const size_t ch = size_t(r.channels());
    std::vector<float> in(4096 * ch), out(4096 * ch);
    auto drain = [&] {
        for (int32_t n; (n = DSP_getsamples(h.get(), out.data(), 4096)) > 0;)
            w.write(out.data(), n);
    };
    cli::Progress progress("stretch", r.frames());
    int64_t done = 0;
    for (int64_t n; (n = r.read(in.data(), 4096)) > 0; done += n) {
        DSP_putsamples(h.get(), in.data(), int32_t(n));
        drain();
        progress.update(done + n);
    }
    DSP_flush(h.get());
    drain();
    progress.finish();
    w.commit();
    return 0;
}

cli::Register reg{
    {"timestretch",
     "change tempo, pitch or playback rate (SoundTouch processor)",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         app.add_option("--tempo", o->tempo, "tempo change in percent (pitch kept)")
             ->check(CLI::Range(-95.0f, 1000.0f))
             ->capture_default_str();
         app.add_option("--pitch", o->pitch, "pitch change in semitones (duration kept)")
             ->check(CLI::Range(-48.0f, 48.0f))
             ->capture_default_str();
         app.add_option("--rate", o->rate, "playback-rate change in percent (both change)")
             ->check(CLI::Range(-95.0f, 1000.0f))
             ->capture_default_str();
         return [o] { return timestretch(*o); };
     },
     {{"{in}", "{out}/timestretch-slower.wav", "--tempo", "-25"},
      {"{in}", "{out}/timestretch-up3.wav", "--pitch", "3"}}}};

} // namespace
