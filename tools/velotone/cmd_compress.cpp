// "compress": soft-knee compressor, with an optional 5 ms look-ahead whose latency is removed.
#include <cstdio>
#include <memory>
#include <vector>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

// Runs a file through a soft-knee compressor and prints the settings with two points of the static
// curve. The action built at registration calls compress, which creates one handle for the input's
// rate, channel count and block size and sets all its parameters before reading the delay. The
// audio then passes block by block through a separate output buffer, and the delay is handed to
// the streaming call so that the latency can be removed. The handle is used again after the
// commit, to read the curve.
struct Options {
    std::string in, out;
    float thresholdDb = -10.0f, kneeDb = 0.0f, attackMs = 30.0f, releaseMs = 150.0f, ratio = 5.0f,
          makeupDb = 0.0f;
    bool lookAhead = false;
};

struct CompressorDeleter {
    void operator()(VtLACompressor* h) const { DeleteLACompressor(h); }
};

int compress(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& r = job.in();
    // The handle, the output buffer and the streaming call share this block size; a larger value
    // in the streaming call alone would overrun out.
    const int32_t block = 4096;
    std::unique_ptr<VtLACompressor, CompressorDeleter> c(
        NewLACompressor(int32_t(r.sampleRate()), r.channels(), block));
    if (!c)
        throw cli::UsageError("cannot create a compressor for '" + o.in + "'");
    LACompressor_setparam(c.get(), VT_LACOMPRESSOR_THRESHOLD_DB, o.thresholdDb);
    LACompressor_setparam(c.get(), VT_LACOMPRESSOR_KNEE_DB, o.kneeDb);
    LACompressor_setparam(c.get(), VT_LACOMPRESSOR_ATTACK_MS, o.attackMs);
    LACompressor_setparam(c.get(), VT_LACOMPRESSOR_RELEASE_MS, o.releaseMs);
    LACompressor_setparam(c.get(), VT_LACOMPRESSOR_RATIO, o.ratio);
    LACompressor_setparam(c.get(), VT_LACOMPRESSOR_MAKEUP_DB, o.makeupDb);
    // Parameters are passed as floats, so the switch becomes 1 or 0.
    LACompressor_setparam(c.get(), VT_LACOMPRESSOR_LOOKAHEAD, o.lookAhead ? 1.0f : 0.0f);
    // Read only after the look-ahead switch is set, so that the value fits this run. Five
    // milliseconds are 240 frames at 48000 Hz.
    const int64_t delay = LACompressor_getdelay(c.get());
    cli::AudioWriter& w = job.openNearestOutput();

    std::vector<float> out(size_t(block) * size_t(r.channels()));
    // The callback writes as many frames as it was given; lining the result up with the input is
    // left to streamWithLatency, which knows the delay.
    job.streamWithLatency("compress", block, delay, [&](float* in, int64_t n, int64_t) {
        LACompressor_process(c.get(), in, out.data(), int32_t(n));
        job.write(out.data(), n);
    });
    job.commit();

    // The look-ahead text is a temporary string that lives until the whole printf call ends, so
    // its c_str() stays valid while printing.
    std::printf("%s: %lld frames, threshold %.1f dB, ratio %.2f, knee %.1f dB, attack %.1f ms, "
                "release %.1f ms, "
                "makeup %.1f dB, look-ahead %s\n",
                o.out.c_str(), static_cast<long long>(w.framesWritten()), double(o.thresholdDb),
                double(o.ratio), double(o.kneeDb), double(o.attackMs), double(o.releaseMs),
                double(o.makeupDb),
                o.lookAhead ? ("on (" + std::to_string(delay) + " frames, removed)").c_str()
                            : "off");
    // By the usual formula, a hard knee at -10 dB with ratio 5 and no make-up gain turns 0 dB into
    // -8 dB and leaves -10 dB as it is.
    std::printf("static curve: 0 dB in -> %.2f dB out, %.0f dB in -> %.2f dB out\n",
                LACompressor_getsample(c.get(), 0.0f), double(o.thresholdDb),
                LACompressor_getsample(c.get(), o.thresholdDb));
    return 0;
}

cli::Register reg{{"compress",
                   "soft-knee compressor with optional 5 ms look-ahead",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       cli::addInput(app, o->in);
                       cli::addOutput(app, o->out);
                       // The bounds in these options are the range checks for the settings;
                       // compress passes the values on as they are.
                       cli::addRangeOption(app, "--threshold", o->thresholdDb,
                                           "level where compression starts, dB", -80.0f, 0.0f);
                       cli::addRangeOption(app, "--ratio", o->ratio,
                                           "compression ratio (above 15.9: limiting)", 1.0f,
                                           100.0f);
                       cli::addRangeOption(app, "--knee", o->kneeDb,
                                           "knee width, dB (0: hard knee)", 0.0f, 40.0f);
                       // Names separated by a comma are aliases, so both spellings fill the same
                       // field.
                       cli::addRangeOption(app, "--attack-ms,--attack", o->attackMs,
                                           "attack time, ms", 0.01f, 5000.0f);
                       cli::addRangeOption(app, "--release-ms,--release", o->releaseMs,
                                           "release time, ms", 1.0f, 10000.0f);
                       cli::addRangeOption(app, "--gain,--makeup", o->makeupDb, "make-up gain, dB",
                                           -24.0f, 48.0f);
                       app.add_flag("--lookahead", o->lookAhead,
                                    "delay the audio 5 ms and lower the gain before transients");
                       return [o] { return compress(*o); };
                   },
                   {{"{in}", "{out}/compress.wav", "--threshold", "-24", "--ratio", "4", "--knee",
                     "6", "--gain", "6", "--lookahead"}}}};

} // namespace
