// Synthesised tonal music for the key detector tests: chord progressions and scales with
// harmonics, so that each key is known by construction.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace keytest {

inline double midiHz(double note) {
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

// Adds notes (MIDI numbers) for `seconds` to x (interleaved, identical channels), each with four
// harmonics of falling amplitude and a short fade at both ends.
inline void addNotes(std::vector<float>& x, const std::vector<double>& notes, double rate,
                     int channels, double seconds, double amplitude = 0.08) {
    const size_t frames = size_t(seconds * rate);
    const size_t start = x.size() / size_t(channels);
    x.resize((start + frames) * size_t(channels), 0.0f);
    const double kTwoPi = 6.283185307179586;
    const size_t fade = size_t(0.01 * rate);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        double v = 0.0;
        for (double n : notes)
            for (int h = 1; h <= 4; ++h)
                v += amplitude / h * std::sin(kTwoPi * midiHz(n) * h * t);
        const size_t edge = std::min(i, frames - 1 - i);
        if (edge < fade)
            v *= double(edge) / double(fade);
        for (int c = 0; c < channels; ++c)
            x[(start + i) * size_t(channels) + size_t(c)] = float(v);
    }
}

// I-IV-V-I (major) or i-iv-V-i (harmonic minor) over a tonic bass, then the scale up one octave.
// tonic: MIDI number of the tonic in the fourth octave (60 = C4).
inline std::vector<float> cadence(int tonic, bool minor, double rate, int channels = 1,
                                  double chordSeconds = 0.8) {
    const double t = tonic, third = minor ? 3 : 4, sixth = minor ? 8 : 9;
    std::vector<float> x;
    const std::vector<std::vector<double>> chords = {{t - 12, t, t + third, t + 7},
                                                     {t - 7, t + 5, t + sixth, t + 12},
                                                     {t - 5, t + 7, t + 11, t + 14},
                                                     {t - 12, t, t + third, t + 7}};
    for (const auto& c : chords)
        addNotes(x, c, rate, channels, chordSeconds);
    const std::vector<double> major = {0, 2, 4, 5, 7, 9, 11, 12};
    const std::vector<double> harmonicMinor = {0, 2, 3, 5, 7, 8, 11, 12};
    for (double step : minor ? harmonicMinor : major)
        addNotes(x, {t - 12, t + step}, rate, channels, chordSeconds / 4);
    addNotes(x, {t - 12, t, t + third, t + 7}, rate, channels, chordSeconds);
    return x;
}

} // namespace keytest
