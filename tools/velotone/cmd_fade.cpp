// "fade": fade in and fade out with one of sixteen curves, through fade_samples_f32.
#include <cmath>
#include <cstdio>
#include <memory>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

// Applies a fade-in and a fade-out to a file in place, one block at a time. fade() converts both
// lengths to frames, then works out which part of each block falls into either stretch and gives
// the library the position of its first frame within the whole fade, so the curve carries on
// across block borders. The two stretches may overlap in a short file; those frames then go
// through both fades, one after the other.
struct Options {
    std::string in, out;
    double inMs = 0.0, outMs = 0.0;
    int curve = VT_FADE_LINEAR;
};

int fade(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& r = job.in();
    const int channels = r.channels();
    const int64_t total = r.frames();
    const auto toFrames = [&](double ms) {
        return int64_t(std::llround(ms * r.sampleRate() / 1000.0));
    };
    // Holding each length to the file's own makes an overlong fade run its full curve over the
    // audio there is, and keeps outStart from going negative.
    const int64_t inFrames = std::min(toFrames(o.inMs), total),
                  outFrames = std::min(toFrames(o.outMs), total);
    job.openNearestOutput();
    job.streamInPlace("fade", cli::kBlockFrames, [&](float* x, int64_t frames, int64_t start) {
        // Fade in: positions 0 .. inFrames - 1 of length inFrames, rising from 0.
        if (start < inFrames) {
            // Stops at the end of the fade: with inFrames = 5000, a block starting at 4096 has
            // only its first 904 frames faded.
            const int64_t n = std::min(frames, inFrames - start);
            fade_samples_f32(x, x, int32_t(n), channels, 1, start, inFrames, o.curve);
        }
        // Fade out: the position runs backwards to 0 at the last frame.
        const int64_t outStart = total - outFrames;
        if (outFrames > 0 && start + frames > outStart) {
            // The fade-out may begin inside a block. With total = 10000 and outFrames = 3000, a
            // block of 4096 frames starting at 4096 is faded from frame 7000: p skips 2904 frames,
            // 1192 remain, and the position starts at 2999 and counts down.
            const int64_t first = std::max(start, outStart);
            float* p = x + (first - start) * channels;
            fade_samples_f32(p, p, int32_t(start + frames - first), channels, -1, total - 1 - first,
                             outFrames, o.curve);
        }
    });
    job.commit();
    std::printf("%s: fade in %lld frames, fade out %lld frames, curve %d\n", o.out.c_str(),
                static_cast<long long>(inFrames), static_cast<long long>(outFrames), o.curve);
    return 0;
}

cli::Register reg{
    {"fade",
     "fade the start in and the end out with one of 16 curves",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         cli::addRangeOption(app, "--in-ms,--in", o->inMs, "fade-in length in ms", 0.0, 86400000.0);
         cli::addRangeOption(app, "--out-ms,--out", o->outMs, "fade-out length in ms", 0.0,
                             86400000.0);
         cli::addRangeOption(app, "--curve", o->curve, "fade curve 0..15", 0, 15);
         app.footer("Curves: 0 linear, 1 sine, 2 cosine of a cubic, 3 raised cosine, "
                    "4 logarithmic (100 dB), 5 quadratic out, 6 quadratic, 7 cubic, "
                    "8 square root, 9 cube root, 10 inverted square root, "
                    "11 exponential (100 dB), 12 arcsine, 13 arccosine, "
                    "14 cube-root S, 15 cubic S.");
         return [o] { return fade(*o); };
     },
     {{"{in}", "{out}/fade.wav", "--in-ms", "500", "--out-ms", "1500", "--curve", "3"}}}};

} // namespace
