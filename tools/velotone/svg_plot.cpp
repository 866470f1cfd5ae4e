/*
 * Checks the name of a plot file and draws curves over a logarithmic frequency axis as SVG text.
 * The drawing goes to a memory stream in paint order, background, grid, frame and then curves, so
 * later shapes lie on top. Two small functions turn hertz and decibels into picture coordinates
 * for the grid and the curves alike. The text is copied out of the stream's buffer and handed to
 * writeFileAtomically only once the stream has closed without error.
 */
#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "audio_file.h"
#include "cli.h"

namespace cli {

namespace {

// Makes one pass over the input, so the ampersand of an inserted entity is not escaped a second
// time.
std::string xmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

void checkSvgPath(const std::string& path, const std::string& option,
                  const std::vector<std::string>& others) {
    std::string ext = std::filesystem::path(path).extension().string();
    // The ending is compared in lower case, so plot.SVG passes. The lambda takes unsigned char
    // because std::tolower is undefined for most negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (ext != ".svg")
        throw UsageError(option + " '" + path +
                         "': the plot is written as SVG; give a name "
                         "ending in .svg");
    checkSideFile(path, option, others);
}

void writeLogFrequencyPlot(const std::string& path, const std::string& title,
                           const std::vector<PlotSeries>& series, double minHz, double maxHz,
                           double minDb, double maxDb, const std::string& yLabel) {
    // Built in memory and written in one piece, so an interruption leaves no partial plot.
    char* text = nullptr;
    size_t textSize = 0;
    FILE* f = open_memstream(&text, &textSize);
    if (!f)
        throw UsageError("cannot create " + path);
    const double W = 900, H = 500, left = 70, right = 20, top = 40, bottom = 50;
    const double pw = W - left - right, ph = H - top - bottom;
    // Needs minHz above 0 and maxHz above minHz. From 20 to 20000 Hz, 200 Hz lies one third along:
    // 70 + 810 / 3 = 340.
    auto xOf = [&](double hz) {
        return left + pw * std::log10(hz / minHz) / std::log10(maxHz / minHz);
    };
    // SVG y grows downwards, so maxDb maps to the top edge. From -60 to 0 dB, -30 gives 40 + 410 /
    // 2 = 245.
    auto yOf = [&](double db) {
        return top + ph * (maxDb - std::clamp(db, minDb, maxDb)) / (maxDb - minDb);
    };
    std::fprintf(f,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n",
                 W, H);
    std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(f, "<text x=\"%g\" y=\"24\" font-size=\"16\" text-anchor=\"middle\">%s</text>\n",
                 W / 2, xmlText(title).c_str());
    // Grid: decades and their 2x/5x, and dB steps.
    for (double dec = std::pow(10.0, std::floor(std::log10(minHz))); dec <= maxHz; dec *= 10) {
        for (double m : {1.0, 2.0, 5.0}) {
            const double hz = dec * m;
            // The decades start at or below minHz: for 20 Hz the first is 10, whose 1x line is
            // skipped and whose 2x line is drawn.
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
    // Starts at the first multiple of step inside the range: -65 to 0 dB has step 10 and starts at
    // -60.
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
                 top + ph / 2, top + ph / 2, xmlText(yLabel).c_str());
    const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"};
    for (size_t s = 0; s < series.size(); ++s) {
        const PlotSeries& ps = series[s];
        std::fprintf(f, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" points=\"",
                     colours[s % 5]);
        // Points sharing a half-pixel column are drawn as that column's lowest and highest,
        // so a long FFT makes no bigger a file than the picture needs.
        long column = 0;
        // lo and hi are picture heights: lo holds the largest y, which is the lowest point drawn.
        double lo = 0, hi = 0, x0 = 0;
        bool open = false;
        auto flush = [&] {
            if (!open)
                return;
            std::fprintf(f, "%.1f,%.1f ", x0, hi);
            if (lo != hi)
                std::fprintf(f, "%.1f,%.1f ", x0, lo);
        };
        for (size_t i = 0; i < ps.hz.size() && i < ps.db.size(); ++i) {
            // Values that are not finite, such as the -inf of a zero magnitude in dB, leave no
            // point; the line joins their neighbours.
            if (ps.hz[i] < minHz || ps.hz[i] > maxHz || !std::isfinite(ps.db[i]))
                continue;
            const double x = xOf(ps.hz[i]), y = yOf(ps.db[i]);
            // The plot is 810 wide and so has at most 1621 such columns. With ascending hz a
            // series writes no more than 3242 points.
            const long c = std::lround(x * 2);
            if (open && c == column) {
                lo = std::max(lo, y);
                hi = std::min(hi, y);
                continue;
            }
            flush();
            column = c;
            x0 = x;
            lo = hi = y;
            open = true;
        }
        // The last column has no successor that would flush it.
        flush();
        std::fprintf(f, "\"/>\n");
        if (!ps.label.empty())
            std::fprintf(f, "<text x=\"%g\" y=\"%g\" fill=\"%s\">%s</text>\n", left + 10,
                         top + 16 + 16 * double(s), colours[s % 5], xmlText(ps.label).c_str());
    }
    std::fprintf(f, "</svg>\n");
    // The close settles text and textSize and reports a failed write. The buffer then belongs to
    // this function, which has to free it.
    const bool ok = std::fclose(f) == 0;
    const std::string bytes = ok && text ? std::string(text, textSize) : std::string();
    std::free(text);
    if (!ok)
        throw UsageError("cannot write " + path);
    writeFileAtomically(path, bytes);
}

} // namespace cli
