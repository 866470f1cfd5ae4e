// "example": writes the embedded demonstration signal, so every other command has an input.
#include <cmath>
#include <cstdint>

#include "audio_file.h"
#include "cli.h"

namespace {

// A few seconds of a music-like stereo signal: a chord with harmonics, a kick-like pulse at
// 120 BPM and a little seeded noise.
cli::Audio exampleSignal(uint32_t rate, double seconds) {
    cli::Audio a;
    a.sampleRate = rate;
    a.channels = 2;
    const int64_t frames = int64_t(seconds * rate);
    a.samples.resize(size_t(frames) * 2);
    const double notes[] = {220.0, 277.18, 329.63, 440.0};
    uint32_t seed = 12345;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        double v = 0;
        for (int n = 0; n < 4; ++n)
            for (int h = 1; h <= 4; ++h) v += 0.05 / h * std::sin(2 * M_PI * notes[n] * h * t + n);
        const double beat = std::fmod(t, 0.5);
        v += 0.35 * std::exp(-beat * 30) * std::sin(2 * M_PI * 60 * beat);
        seed = seed * 1664525u + 1013904223u;
        const double noise = (double(seed >> 8) / 16777216.0 - 0.5) * 0.01;
        a.samples[size_t(2 * i)] = float(v + noise);
        a.samples[size_t(2 * i + 1)] = float(0.9 * v - noise);
    }
    return a;
}

int run(const cli::Args& args) {
    args.allowOnly({"--rate", "--seconds"});
    const std::string& out = args.input(0, "output file");
    const auto rate = uint32_t(args.integer("--rate", 44100, 8000, 384000));
    const double seconds = args.number("--seconds", 5.0, 0.1, 600.0);
    cli::writeWav(out, exampleSignal(rate, seconds));
    std::printf("wrote %s: %.1f s, %u Hz, stereo float\n", out.c_str(), seconds, rate);
    return 0;
}

cli::Register reg{{"example", "OUT.wav [--rate HZ] [--seconds S]",
                   "write the embedded example signal (music-like stereo)", {}, run}};

} // namespace
