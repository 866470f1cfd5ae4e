/*
 * Builds a repeatable stereo test signal frame by frame, adding a sustained chord, a decaying low
 * pulse and faint noise.
 */
#include "example_signal.h"

#include <cmath>

namespace cli {

Audio exampleSignal(uint32_t rate, double seconds) {
    Audio a;
    a.sampleRate = rate;
    a.channels = 2;
    a.sampleFormat = 16;
    const int64_t frames = int64_t(seconds * rate);
    a.samples.resize(size_t(frames) * 2);
    const double notes[] = {220.0, 277.18, 329.63, 440.0};
    uint32_t seed = 12345;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        double v = 0;
        for (int n = 0; n < 4; ++n)
            for (int h = 1; h <= 4; ++h)
                v += 0.05 / h * std::sin(2 * M_PI * notes[n] * h * t + n);
        const double beat = std::fmod(t, 0.5);
        v += 0.35 * std::exp(-beat * 30) * std::sin(2 * M_PI * 60 * beat);
        // Unsigned wraparound serves as the modulus, and the fixed seed gives the same noise on
        // each run.
        seed = seed * 1664525u + 1013904223u;
        const double noise = (double(seed >> 8) / 16777216.0 - 0.5) * 0.01;
        a.samples[size_t(2 * i)] = float(v + noise);
        // The scaled tone and inverted noise make the two channels differ.
        a.samples[size_t(2 * i + 1)] = float(0.9 * v - noise);
    }
    return a;
}

} // namespace cli
