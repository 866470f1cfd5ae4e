// "downmix": 1 to 8 channels to stereo through the library's downmix_to_stereo.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in, out;
};

int downmix(const Options& o) {
    cli::checkDistinct(o.in, o.out);
    cli::AudioReader r(o.in);
    const int channels = r.channels();
    if (channels > 8)
        throw cli::UsageError(o.in + " has " + std::to_string(channels) +
                              " channels; downmix takes 1 to 8");
    auto w = cli::openOutput(o.out, r.sampleRate(), 2, r.sampleFormat());
    std::vector<float> in(size_t(cli::kBlockFrames) * size_t(channels)),
        stereo(size_t(cli::kBlockFrames) * 2);
    cli::Progress progress("downmix", r.frames());
    int64_t done = 0;
    for (int64_t n; (n = r.read(in.data(), cli::kBlockFrames)) > 0; done += n) {
        downmix_to_stereo(in.data(), stereo.data(), channels, int32_t(n));
        w->write(stereo.data(), n);
        progress.update(done + n);
    }
    progress.finish();
    w->commit();
    std::printf("%s: %d channel%s to stereo, %lld frames\n", o.out.c_str(), channels,
                channels == 1 ? "" : "s", static_cast<long long>(done));
    return 0;
}

cli::Register reg{{"downmix",
                   "mix 1 to 8 channels down to stereo with fixed gains",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       cli::addInput(app, o->in);
                       cli::addOutput(app, o->out);
                       app.footer(
                           "Mono is copied to both sides and stereo passes unchanged; 3 to 8 "
                           "channels are mixed with fixed gains per channel count.");
                       return [o] { return downmix(*o); };
                   },
                   {{"{in}", "{out}/downmix.wav"}}}};

} // namespace
