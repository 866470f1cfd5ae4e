#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli.h"

namespace cli {

void writeLogFrequencyPlot(const std::string& path, const std::string& title,
                           const std::vector<PlotSeries>& series, double minHz, double maxHz,
                           double minDb, double maxDb, const std::string& yLabel) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        throw UsageError("cannot create " + path);
    const double W = 900, H = 500, left = 70, right = 20, top = 40, bottom = 50;
    const double pw = W - left - right, ph = H - top - bottom;
    auto xOf = [&](double hz) {
        return left + pw * std::log10(hz / minHz) / std::log10(maxHz / minHz);
    };
    auto yOf = [&](double db) {
        return top + ph * (maxDb - std::clamp(db, minDb, maxDb)) / (maxDb - minDb);
    };
    std::fprintf(f,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n",
                 W, H);
    std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(f, "<text x=\"%g\" y=\"24\" font-size=\"16\" text-anchor=\"middle\">%s</text>\n",
                 W / 2, title.c_str());
    // Grid: decades and their 2x/5x, and dB steps.
    for (double dec = std::pow(10.0, std::floor(std::log10(minHz))); dec <= maxHz; dec *= 10) {
        for (double m : {1.0, 2.0, 5.0}) {
            const double hz = dec * m;
            if (hz < minHz || hz > maxHz)
                continue;
            const double x = xOf(hz);
            std::fprintf(f, "<line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" stroke=\"#ddd\"/>\n",
                         x, top, x, top + ph);
            char lab[32];
            if (hz >= 1000)
                std::snprintf(lab, sizeof lab, "%gk", hz / 1000);
            else
                std::snprintf(lab, sizeof lab, "%g", hz);
            std::fprintf(f, "<text x=\"%.1f\" y=\"%g\" text-anchor=\"middle\">%s</text>\n", x,
                         top + ph + 16, lab);
        }
    }
    const double span = maxDb - minDb;
    const double step = span > 120 ? 20 : span > 48 ? 10 : span > 24 ? 6 : span > 12 ? 3 : 1;
    for (double db = std::ceil(minDb / step) * step; db <= maxDb + 1e-9; db += step) {
        const double y = yOf(db);
        std::fprintf(f, "<line x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" stroke=\"#ddd\"/>\n",
                     left, y, left + pw, y);
        std::fprintf(f, "<text x=\"%g\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n", left - 6,
                     y + 4, db);
    }
    std::fprintf(
        f, "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"none\" stroke=\"#444\"/>\n",
        left, top, pw, ph);
    std::fprintf(f, "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">Frequency (Hz)</text>\n",
                 left + pw / 2, H - 12);
    std::fprintf(f,
                 "<text x=\"16\" y=\"%g\" transform=\"rotate(-90 16 %g)\" "
                 "text-anchor=\"middle\">%s</text>\n",
                 top + ph / 2, top + ph / 2, yLabel.c_str());
    const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"};
    for (size_t s = 0; s < series.size(); ++s) {
        const PlotSeries& ps = series[s];
        std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" points=\"",
                     colours[s % 5]);
        for (size_t i = 0; i < ps.hz.size() && i < ps.db.size(); ++i) {
            if (ps.hz[i] < minHz || ps.hz[i] > maxHz || !std::isfinite(ps.db[i]))
                continue;
            std::fprintf(f, "%.1f,%.1f ", xOf(ps.hz[i]), yOf(ps.db[i]));
        }
        std::fprintf(f, "\"/>\n");
        if (!ps.label.empty())
            std::fprintf(f, "<text x=\"%g\" y=\"%g\" fill=\"%s\">%s</text>\n", left + 10,
                         top + 16 + 16 * double(s), colours[s % 5], ps.label.c_str());
    }
    std::fprintf(f, "</svg>\n");
    if (std::fclose(f) != 0)
        throw UsageError("cannot write " + path);
}

} // namespace cli
