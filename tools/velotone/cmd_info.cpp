// "info": format, length, peak and RMS of a WAV file.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio_file.h"
#include "cli.h"

namespace {

int run(const cli::Args& args) {
    args.allowOnly({});
    const std::string& in = args.input(0, "input file");
    const cli::Audio a = cli::readWav(in);
    std::printf("%s: %u Hz, %d channel(s), format code %d, %lld frames (%.3f s)\n", in.c_str(), a.sampleRate,
                a.channels, a.sampleFormat, static_cast<long long>(a.frames()), a.seconds());
    for (int c = 0; c < a.channels; ++c) {
        double peak = 0, sum = 0;
        for (int64_t i = 0; i < a.frames(); ++i) {
            const double v = a.samples[size_t(i * a.channels + c)];
            peak = std::max(peak, std::fabs(v));
            sum += v * v;
        }
        const double rms = a.frames() ? std::sqrt(sum / double(a.frames())) : 0;
        std::printf("  channel %d: peak %.2f dBFS, RMS %.2f dBFS\n", c, 20 * std::log10(std::max(peak, 1e-12)),
                    20 * std::log10(std::max(rms, 1e-12)));
    }
    return 0;
}

cli::Register reg{{"info", "IN.wav", "print format, length, peak and RMS level", {}, run}};

} // namespace
