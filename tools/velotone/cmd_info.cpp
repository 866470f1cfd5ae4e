// "info": format, rate, channels, length and peak level per channel.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "io_options.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::vector<std::string> in;
    bool json = false;
};

// Reads the whole file, because the peaks need every sample. The length printed is the number of
// frames actually read, not a figure taken from the header.
int info(const std::string& path, bool json) {
    cli::AudioReader r(path);
    // One linear peak per channel. Zero is the starting value and also the mark of a silent
    // channel in the reports below.
    std::vector<double> peak(size_t(r.channels()), 0.0);
    std::vector<float> block(size_t(4096) * size_t(r.channels()));
    int64_t frames = 0;
    const int channels = r.channels();
    std::vector<float> lo(static_cast<size_t>(channels)), hi(static_cast<size_t>(channels));
    // The count is in frames, and the loop ends when a read returns zero or less. The total grows
    // after the body has handled the block.
    for (int64_t n; (n = r.read(block.data(), 4096)) > 0; frames += n) {
        // The library helper is used for up to 8 channels; wider files take the plain scan below,
        // which gives the same kind of peak.
        if (channels <= 8) {
            // The library's meter helper: its minimum is at most 1.0 and its maximum at least
            // -1.0, so the larger magnitude of the two is the block's peak.
            matrix_minmax_sse2(block.data(), int32_t(n), channels, lo.data(), hi.data());
            // For a block between -0.7 and 0.5 the result is 0.7. If a channel stays between 1.2
            // and 1.5, the minimum reads 1.0 and the maximum 1.5, so 1.5 still wins.
            for (int c = 0; c < channels; ++c)
                peak[size_t(c)] = std::max({peak[size_t(c)], std::fabs(double(lo[size_t(c)])),
                                            std::fabs(double(hi[size_t(c)]))});
        } else {
            // Samples are interleaved: with 10 channels, channel 3 of frame 2 is at index 23.
            for (int64_t i = 0; i < n; ++i)
                for (int c = 0; c < channels; ++c)
                    peak[size_t(c)] = std::max(peak[size_t(c)],
                                               double(std::fabs(block[size_t(i * channels + c)])));
        }
    }
    if (json) {
        std::string peaks;
        // A peak of 0.5 gives about -6.02 dB. A silent channel passes minus infinity instead,
        // which keeps log10 away from zero.
        for (int c = 0; c < channels; ++c)
            peaks += (c ? ", " : "") +
                     cli::jsonNumberOrNull(peak[size_t(c)] > 0
                                               ? 20 * std::log10(peak[size_t(c)])
                                               : -std::numeric_limits<double>::infinity());
        // The path and the container's name go through jsonString, which adds their quotes. The
        // sample format's name is placed between quotes as it is, so it must not contain
        // characters that JSON needs escaped.
        std::printf(
            "{\"file\": %s, \"format\": %s, \"sample_format\": \"%s\", \"sample_rate\": %u, "
            "\"channels\": %d, \"frames\": %lld, \"duration_s\": %s, \"peak_dbfs\": [%s]}\n",
            cli::jsonString(path).c_str(), cli::jsonString(r.formatName()).c_str(),
            cli::formatName(r.sampleFormat()), r.sampleRate(), channels,
            static_cast<long long>(frames),
            cli::jsonNumberOrNull(double(frames) / r.sampleRate(), 3).c_str(), peaks.c_str());
        return 0;
    }
    std::printf(
        "%s\n  format:   %s\n  rate:     %u Hz\n  channels: %d\n  length:   %lld frames (%.3f s)\n",
        path.c_str(), r.formatName().c_str(), r.sampleRate(), r.channels(),
        static_cast<long long>(frames), double(frames) / r.sampleRate());
    // Channels are numbered from 0, in the order of the interleaved samples.
    for (int c = 0; c < r.channels(); ++c) {
        const double p = peak[size_t(c)];
        if (p > 0)
            std::printf("  peak %d:   %.2f dBFS\n", c, 20 * std::log10(p));
        else
            std::printf("  peak %d:   silent\n", c);
    }
    return 0;
}

cli::Register reg{{"info",
                   "print format, rate, channels, length and peak level per channel",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       cli::addInputs(app, o->in);
                       app.add_flag("--json", o->json, "print one JSON object per file");
                       app.footer("Example: velotone info *.wav --json");
                       return [o] {
                           // The inner lambda may capture by reference because it is used only
                           // while this action runs.
                           return cli::forEachInput(
                               o->in, [&](const std::string& path) { return info(path, o->json); });
                       };
                   },
                   {{"{in}"}}}};

} // namespace
