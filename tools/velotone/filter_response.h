// Magnitude responses of the tool's filters, measured and plotted the same way for each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "svg_plot.h"

namespace cli {

// An impulse through a fresh mono filter, transformed by the library's real FFT: dB at log-spaced
// frequencies from 10 Hz to Nyquist. filter(x, n) runs the filter over the n samples of x in
// place.
PlotSeries measureResponse(const std::string& label, uint32_t sampleRate,
                           const std::function<void(float* x, int32_t n)>& filter);

// Writes the response as an SVG from 10 Hz to Nyquist, on a dB range in 6 dB steps that holds
// it (within -60..60 dB), and says so on stdout.
void writeResponsePlot(const std::string& path, const std::string& title, const PlotSeries& s,
                       uint32_t sampleRate);

} // namespace cli
