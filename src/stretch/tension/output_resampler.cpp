#include "stretch/tension/output_resampler.h"

#include <cmath>

#include "resample/kaiser_design.h"

namespace velotone {

namespace {

// Kaiser-windowed sinc, beta 7.19606, half length 2000 steps of 1/500 sample, cut-off at the
// input Nyquist frequency; d in steps.
double kernelValue(int32_t d) {
    if (d == 0)
        return 1.0;
    if (d == -2000)
        return 0.0;
    const double x = std::abs(d); // h(-d) = h(d)
    constexpr double kBeta = 7.19606;
    return besselI0(kBeta * std::sqrt(1.0 - x * x * 2.5e-7)) / besselI0(kBeta) *
           std::sin(2.0 * M_PI * x / 1000.0) / (M_PI * x) * 500.0;
}

} // namespace

OutputResampler::OutputResampler() : table_((kPhases + 1) * kStride) {
    for (int32_t p = 0; p < kPhases; ++p)
        for (int32_t t = 0; t < kTaps; ++t)
            table_[(p + 1) * kStride + t] = static_cast<float>(kernelValue(500 * t + p - 2000));
}

int32_t OutputResampler::resample(const float* in, int32_t n, float* out, double step) noexcept {
    if (!(step > 0.0))
        return 0;
    float* hist = table_.data();
    // The history lives in registers for the call and goes back to row 0 at the end.
    float h0 = hist[0], h1 = hist[1], h2 = hist[2], h3 = hist[3], h4 = hist[4], h5 = hist[5],
          h6 = hist[6];
    double phase = phase_;
    int32_t count = 0;
    for (int32_t j = 0; j < n; ++j) {
        const float x = in[j];
        while (phase < 500.0) {
            const float* k = table_.data() + (static_cast<int32_t>(phase) + 1) * kStride;
            float y = 0.0f;
            y += h0 * k[7];
            y += h1 * k[6];
            y += h2 * k[5];
            y += h3 * k[4];
            y += h4 * k[3];
            y += h5 * k[2];
            y += h6 * k[1];
            y += x * k[0];
            out[count++] = y;
            phase += step;
        }
        phase -= 500.0;
        h0 = h1;
        h1 = h2;
        h2 = h3;
        h3 = h4;
        h4 = h5;
        h5 = h6;
        h6 = x;
    }
    hist[0] = h0;
    hist[1] = h1;
    hist[2] = h2;
    hist[3] = h3;
    hist[4] = h4;
    hist[5] = h5;
    hist[6] = h6;
    phase_ = phase;
    return count;
}

} // namespace velotone
