// "gate": noise gate, or a ducker with --invert.
#include <cstdio>
#include <memory>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

// Defaults that hold when an option is left out. They are floats because the range options and
// NGate_setparam both work on floats.
struct Options {
    std::string in, out;
    float attackMs = 50.0f, releaseMs = 100.0f, thresholdDb = -60.0f, outputGainDb = 0.0f,
          rangeDb = -50.0f;
    bool invert = false;
};

// Lets unique_ptr release the gate on each way out, exceptions included. unique_ptr skips the
// deleter for a null handle, so a failed creation needs no cleanup.
struct GateDeleter {
    void operator()(VtNGate* h) const { DeleteNGate(h); }
};

// Sets up one gate for the whole file, then streams the audio through it in place and reports the
// settings used.
int gate(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& r = job.in();
    std::unique_ptr<VtNGate, GateDeleter> g(NewNGate(r.sampleRate(), r.channels()));
    // A null handle is reported as an unsupported channel count. The test comes before the output
    // is opened, so such an input ends in a usage error first.
    if (!g)
        throw cli::UsageError("the gate takes 1 to 8 channels; '" + o.in + "' has " +
                              std::to_string(r.channels()));
    // The parameters are set before the first block, so the whole file is processed with the same
    // settings.
    NGate_setparam(g.get(), VT_NGATE_ATTACK_MS, o.attackMs);
    NGate_setparam(g.get(), VT_NGATE_RELEASE_MS, o.releaseMs);
    NGate_setparam(g.get(), VT_NGATE_THRESHOLD_DB, o.thresholdDb);
    NGate_setparam(g.get(), VT_NGATE_OUTPUT_GAIN_DB, o.outputGainDb);
    NGate_setparam(g.get(), VT_NGATE_RANGE_DB, o.rangeDb);
    // Parameters travel as floats, so the flag becomes 1 or 0.
    NGate_setparam(g.get(), VT_NGATE_INVERT, o.invert ? 1.0f : 0.0f);
    cli::AudioWriter& w = job.openNearestOutput();

    // Short blocks: the gate measures its level from the start of each call.
    job.streamInPlace("gate", 256, [&](float* x, int64_t n, int64_t) {
        // Input and output are the same buffer, and the length is in frames, not samples. One
        // handle serves all blocks: at 48000 Hz a block of 256 frames lasts about 5.3 ms, far less
        // than the default 50 ms attack.
        NGate_process(g.get(), x, x, uint32_t(n));
    });
    job.commit();
    // The writer is reached through the job, which is still in scope, so its frame count can be
    // read after the commit.
    std::printf(
        "%s: %lld frames, %s threshold %.1f dB, attack %.1f ms, release %.1f ms, range %.1f dB, "
        "output gain %.1f dB\n",
        o.out.c_str(), static_cast<long long>(w.framesWritten()), o.invert ? "ducker," : "gate,",
        double(o.thresholdDb), double(o.attackMs), double(o.releaseMs), double(o.rangeDb),
        double(o.outputGainDb));
    return 0;
}

cli::Register reg{
    {"gate",
     "noise gate on the loudest channel's 400-sample RMS (or a ducker)",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         cli::addRangeOption(app, "--threshold", o->thresholdDb,
                             "RMS level that opens the gate, dB", -120.0f, 0.0f);
         cli::addRangeOption(app, "--attack-ms,--attack", o->attackMs, "time to open fully, ms",
                             0.1f, 10000.0f);
         cli::addRangeOption(app, "--release-ms,--release", o->releaseMs, "time to close fully, ms",
                             0.1f, 10000.0f);
         // The default of -50 is also the lowest value accepted, so the gate closes to silence
         // unless a higher range is given.
         cli::addRangeOption(app, "--range", o->rangeDb,
                             "gain of the closed gate, dB (-50: silence)", -50.0f, 0.0f);
         cli::addRangeOption(app, "--gain,--output-gain", o->outputGainDb,
                             "gain after the gate, dB", -60.0f, 24.0f);
         app.add_flag("--invert", o->invert, "duck: close on loud input instead of quiet");
         return [o] { return gate(*o); };
     },
     {{"{in}", "{out}/gate.wav", "--threshold", "-30", "--attack-ms", "5", "--release-ms", "200"},
      {"{in}", "{out}/duck.wav", "--threshold", "-20", "--range", "-12", "--invert"}}}};

} // namespace
