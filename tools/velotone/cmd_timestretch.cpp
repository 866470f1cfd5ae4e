// "timestretch": tempo, pitch and playback-rate change through the SoundTouch processor.
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in, out;
    // Each is a change relative to the input, so 0 leaves that property alone.
    float tempo = 0, pitch = 0, rate = 0;
};

struct DspDeleter {
    void operator()(VtDSP* h) const { DeleteDSP(h); }
};

// Pushes the input through the processor in blocks, collecting whatever output is ready after each
// one, then flushes and commits. The channel and rate limits are checked before the processor is
// created.
int timestretch(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& r = job.in();
    if (r.channels() > 16)
        throw cli::UsageError("at most 16 channels");
    if (r.sampleRate() > 192000)
        throw cli::UsageError("at most 192000 Hz");
    std::unique_ptr<VtDSP, DspDeleter> h(NewDSP());
    if (!h)
        throw std::runtime_error("out of memory");
    DSP_init(h.get(), int32_t(r.sampleRate()), r.channels(), o.tempo, o.pitch, o.rate, false, true);

    job.openNearestOutput();
    // Holds 4096 interleaved frames, the most that drain requests at once; change both numbers
    // together.
    std::vector<float> out(4096 * size_t(r.channels()));
    // One block put in can yield several blocks or none, so this repeats until the processor
    // returns no more frames.
    auto drain = [&] {
        for (int32_t n; (n = DSP_getsamples(h.get(), out.data(), 4096)) > 0;)
            job.write(out.data(), n);
    };
    job.stream("stretch", 4096, [&](const float* in, int64_t n, int64_t) {
        DSP_putsamples(h.get(), in, int32_t(n));
        drain();
    });
    // Pushes out the frames still held in the processor. They need a further drain before the
    // commit, or the end of the audio would be missing.
    DSP_flush(h.get());
    drain();
    job.commit();
    return 0;
}

// Registers the command at static initialisation. The action shares ownership of the options,
// which CLI11 fills only after the setup has returned.
cli::Register reg{
    {"timestretch",
     "change tempo, pitch or playback rate (SoundTouch processor)",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         cli::addRangeOption(app, "--tempo", o->tempo, "tempo change in percent (pitch kept)",
                             -95.0f, 1000.0f);
         cli::addRangeOption(app, "--pitch", o->pitch, "pitch change in semitones (duration kept)",
                             -48.0f, 48.0f);
         cli::addRangeOption(app, "--speed", o->rate,
                             "playback-rate change in percent (both change)", -95.0f, 1000.0f);
         return [o] { return timestretch(*o); };
     },
     {{"{in}", "{out}/timestretch-slower.wav", "--tempo", "-25"},
      {"{in}", "{out}/timestretch-up3.wav", "--pitch", "3"}}}};

} // namespace
