// A small SVG line plot over a logarithmic frequency axis, for spectra and filter responses.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct PlotSeries {
    std::string label;
    std::vector<double> hz; // ascending, > 0
    std::vector<double> db;
};

// Checks before any work that a plot may be written to path: a name ending in .svg, not one of
// others (IN, OUT), not a folder.
void checkSvgPath(const std::string& path, const std::string& option,
                  const std::vector<std::string>& others);

// Draws the series between minHz and maxHz and between minDb and maxDb (values are clamped).
void writeLogFrequencyPlot(const std::string& path, const std::string& title,
                           const std::vector<PlotSeries>& series, double minHz, double maxHz,
                           double minDb, double maxDb, const std::string& yLabel = "dB");

} // namespace cli
