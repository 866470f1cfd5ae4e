// "downmix": 1 to 8 channels to stereo through the library's downmix_to_stereo.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

// Streams a file of up to 8 channels through the library's stereo mixdown, block by block, into an
// output opened with two channels whatever the input has, and commits it after the last block.
struct Options {
    std::string in, out;
};

int downmix(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& r = job.in();
    const int channels = r.channels();
    // Refused before the output is opened, and before the library is handed a channel count beyond
    // the range this command offers.
    if (channels > 8)
        throw cli::UsageError(o.in + " has " + std::to_string(channels) +
                              " channels; downmix takes 1 to 8");
    job.openNearestOutput(2);
    // Sized by the two output channels, not by the input's count, and reused for each block.
    std::vector<float> stereo(size_t(cli::kBlockFrames) * 2);
    const int64_t done =
        job.stream("downmix", cli::kBlockFrames, [&](const float* in, int64_t n, int64_t) {
            // Only the width of a frame changes, from channels samples to two, so the same n
            // serves the mix and the write.
            downmix_to_stereo(in, stereo.data(), channels, int32_t(n));
            job.write(stereo.data(), n);
        });
    job.commit();
    std::printf("%s: %d channel%s to stereo, %lld frames\n", o.out.c_str(), channels,
                channels == 1 ? "" : "s", static_cast<long long>(done));
    return 0;
}

cli::Register reg{{"downmix",
                   "mix 1 to 8 channels down to stereo with fixed gains",
                   [](CLI::App& app) -> cli::Action {
                       // Shared ownership keeps the parsed fields alive in the returned action
                       // after this lambda has ended.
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
