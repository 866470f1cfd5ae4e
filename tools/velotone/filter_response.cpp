/*
 * Turns a filter into a magnitude plot: an impulse runs through the caller's callback, the FFT of
 * the result is read at log-spaced points, and the series is scaled and drawn.
 */
#include "filter_response.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "velotone/velotone.h"

namespace cli {

PlotSeries measureResponse(const std::string& label, uint32_t rate,
                           const std::function<void(float* x, int32_t n)>& filter) {
    // Sets the resolution: at 48000 Hz the bins lie about 0.73 Hz apart.
    constexpr int32_t n = 65536;
    std::unique_ptr<VtFFT, decltype(&DeleteFFT)> fft(NewFFT(n, VT_FFT_REAL), DeleteFFT);
    if (!fft)
        throw std::runtime_error("no FFT engine for the response");
    std::vector<float> x(static_cast<size_t>(n), 0.0f), spectrum(static_cast<size_t>(n));
    x[0] = 1.0f;
    filter(x.data(), n);
    FFT_process(fft.get(), x.data(), spectrum.data(), VT_FFT_FORWARD);
    PlotSeries s{label, {}, {}};
    const double binHz = double(rate) / n, top = double(rate) / 2;
    int32_t last = 0;
    for (int i = 0; i <= 800; ++i) {
        const double hz = 10.0 * std::pow(top / 10.0, i / 800.0);
        // Excludes DC and Nyquist, and keeps 2 * k + 1 inside the spectrum. At low frequencies
        // neighbouring points round to the same bin, which is then plotted once.
        const int32_t k = std::clamp(int32_t(std::lround(hz / binHz)), 1, n / 2 - 1);
        if (k == last)
            continue;
        last = k;
        const double re = double(spectrum[size_t(2 * k)]), im = double(spectrum[size_t(2 * k + 1)]);
        s.hz.push_back(k * binHz);
        // The small constant avoids log of zero and puts the floor at -300 dB.
        s.db.push_back(10.0 * std::log10(re * re + im * im + 1e-30));
    }
    return s;
}

void writeResponsePlot(const std::string& path, const std::string& title, const PlotSeries& s,
                       uint32_t rate) {
    // Needs a non-empty series. A minimum of -20.5 dB gives a lower edge of -24.
    const auto [mn, mx] = std::minmax_element(s.db.begin(), s.db.end());
    const double lo = std::clamp(std::floor((*mn - 3.0) / 6.0) * 6.0, -60.0, -6.0);
    const double hi = std::clamp(std::ceil((*mx + 3.0) / 6.0) * 6.0, 6.0, 60.0);
    writeLogFrequencyPlot(path, title, {s}, 10.0, rate / 2.0, lo, hi);
    std::printf("magnitude response -> %s\n", path.c_str());
}

} // namespace cli
