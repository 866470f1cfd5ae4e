// "gate": noise gate, or a ducker with --invert.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in, out;
    float attackMs = 50.0f, releaseMs = 100.0f, thresholdDb = -60.0f, outputGainDb = 0.0f,
          rangeDb = -50.0f;
    bool invert = false;
};

struct GateDeleter {
    void operator()(VtNGate* h) const { DeleteNGate(h); }
};

int gate(const Options& o) {
    cli::checkDistinct(o.in, o.out);
    cli::AudioReader r(o.in);
    std::unique_ptr<VtNGate, GateDeleter> g(NewNGate(r.sampleRate(), r.channels()));
    if (!g)
        throw cli::UsageError("the gate takes 1 to 8 channels; '" + o.in + "' has " +
                              std::to_string(r.channels()));
    NGate_setparam(g.get(), VT_NGATE_ATTACK_MS, o.attackMs);
    NGate_setparam(g.get(), VT_NGATE_RELEASE_MS, o.releaseMs);
    NGate_setparam(g.get(), VT_NGATE_THRESHOLD_DB, o.thresholdDb);
    NGate_setparam(g.get(), VT_NGATE_OUTPUT_GAIN_DB, o.outputGainDb);
    NGate_setparam(g.get(), VT_NGATE_RANGE_DB, o.rangeDb);
    NGate_setparam(g.get(), VT_NGATE_INVERT, o.invert ? 1.0f : 0.0f);
    cli::AudioWriter w(o.out, r.sampleRate(), r.channels(), r.sampleFormat());

    // Short blocks: the gate measures its level from the start of each call.
    const int64_t block = 256;
    const size_t C = size_t(r.channels());
    std::vector<float> buf(size_t(block) * C);
    float peak = 0.0f;
    cli::Progress progress("gate", r.frames());
    int64_t done = 0;
    for (int64_t n; (n = r.read(buf.data(), block)) > 0;) {
        NGate_process(g.get(), buf.data(), buf.data(), uint32_t(n));
        for (size_t k = 0; k < size_t(n) * C; ++k)
            peak = std::max(peak, std::fabs(buf[k]));
        w.write(buf.data(), n);
        progress.update(done += n);
    }
    progress.finish();
    w.commit();
    std::printf(
        "%s: %lld frames, %s threshold %.1f dB, attack %.1f ms, release %.1f ms, range %.1f dB, "
        "output gain %.1f dB\n",
        o.out.c_str(), static_cast<long long>(w.framesWritten()), o.invert ? "ducker," : "gate,",
        double(o.thresholdDb), double(o.attackMs), double(o.releaseMs), double(o.rangeDb),
        double(o.outputGainDb));
    if (peak > 1.0f && r.sampleFormat() != VT_FORMAT_FLOAT32)
        std::printf(
            "note: the output peak is %.2f dBFS and was clipped in the integer file format\n",
            20.0 * std::log10(double(peak)));
    return 0;
}

cli::Register reg{
    {"gate",
     "noise gate on the loudest channel's 400-sample RMS (or a ducker)",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         app.add_option("--threshold", o->thresholdDb, "RMS level that opens the gate, dB")
             ->check(CLI::Range(-120.0f, 0.0f))
             ->capture_default_str();
         app.add_option("--attack", o->attackMs, "time to open fully, ms")
             ->check(CLI::Range(0.1f, 10000.0f))
             ->capture_default_str();
         app.add_option("--release", o->releaseMs, "time to close fully, ms")
             ->check(CLI::Range(0.1f, 10000.0f))
             ->capture_default_str();
         app.add_option("--range", o->rangeDb, "gain of the closed gate, dB (-50: silence)")
             ->check(CLI::Range(-50.0f, 0.0f))
             ->capture_default_str();
         app.add_option("--output-gain", o->outputGainDb, "gain after the gate, dB")
             ->check(CLI::Range(-60.0f, 24.0f))
             ->capture_default_str();
         app.add_flag("--invert", o->invert, "duck: close on loud input instead of quiet");
         return [o] { return gate(*o); };
     },
     {{"{in}", "{out}/gate.wav", "--threshold", "-30", "--attack", "5", "--release", "200"},
      {"{in}", "{out}/duck.wav", "--threshold", "-20", "--range", "-12", "--invert"}}}};

} // namespace
