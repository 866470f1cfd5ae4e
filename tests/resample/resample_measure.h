// Measurement helpers for the resampler tests: run a Resampler over a signal, and the level of
// everything but a known sine (THD+N) by least-squares fit in double precision.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "resample/resampler.h"

namespace resampletest {

// Pushes x in pieces of `chunk` samples (whole frames), then flushes; returns all output.
inline std::vector<float> runResampler(velotone::Resampler& r, const std::vector<float>& x,
                                       size_t chunk, bool flush = true) {
    std::vector<float> y;
    for (size_t i = 0; i < x.size(); i += chunk) {
        const size_t n = std::min(chunk, x.size() - i);
        r.put(x.data() + i, uint32_t(n));
        y.insert(y.end(), r.outputData(), r.outputData() + r.outputCount());
        r.clearOutput();
    }
    if (flush) {
        r.flush();
        y.insert(y.end(), r.outputData(), r.outputData() + r.outputCount());
        r.clearOutput();
    }
    return y;
}

// Residual after removing the best-fitting sine of frequency hz (and DC), relative to that sine,
// in dB, over frames [skip, frames - skip) of channel `channel`.
inline double thdPlusNoiseDb(const std::vector<float>& y, int channels, int channel, double hz,
                             double rate, size_t skip) {
    const size_t frames = y.size() / size_t(channels);
    if (frames <= 2 * skip + 16)
        return 0.0;
    double m[3][3] = {}, v[3] = {};
    for (size_t i = skip; i < frames - skip; ++i) {
        const double t = 2.0 * M_PI * hz * double(i) / rate;
        const double b[3] = {std::sin(t), std::cos(t), 1.0};
        const double s = double(y[i * size_t(channels) + size_t(channel)]);
        for (int r = 0; r < 3; ++r) {
            v[r] += b[r] * s;
            for (int c = 0; c < 3; ++c)
                m[r][c] += b[r] * b[c];
        }
    }
    // Solve the 3x3 normal equations (Cramer).
    auto det3 = [](double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
               a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det3(m);
    double coef[3];
    for (int k = 0; k < 3; ++k) {
        double a[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                a[r][c] = c == k ? v[r] : m[r][c];
        coef[k] = det3(a) / d;
    }
    double err = 0.0, sig = 0.0;
    for (size_t i = skip; i < frames - skip; ++i) {
        const double t = 2.0 * M_PI * hz * double(i) / rate;
        const double model = coef[0] * std::sin(t) + coef[1] * std::cos(t);
        const double e = double(y[i * size_t(channels) + size_t(channel)]) - model - coef[2];
        err += e * e;
        sig += model * model;
    }
    return 10.0 * std::log10(err / sig);
}

inline std::vector<float> sineAt(double hz, double rate, size_t frames, double amplitude,
                                 int channels = 1) {
    std::vector<float> x(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            x[i * size_t(channels) + size_t(c)] =
                float(amplitude * std::sin(2.0 * M_PI * hz * double(i) / rate));
    return x;
}

} // namespace resampletest
