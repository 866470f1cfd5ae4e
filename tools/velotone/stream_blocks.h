// Block-wise file processing shared by the sample-utility commands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"

namespace cli {

constexpr int64_t kBlockFrames = 16384;

// A writer for out in the preferred sample format, or the nearest one its container can hold
// (FLAC has no float, for example).
inline std::unique_ptr<AudioWriter> openOutput(const std::string& out, uint32_t rate, int channels,
                                               int preferredFormat) {
    try {
        return std::make_unique<AudioWriter>(out, rate, channels, preferredFormat);
    } catch (const UsageError&) {
        for (int fallback : {4, 2}) {
            try {
                return std::make_unique<AudioWriter>(out, rate, channels, fallback);
            } catch (const UsageError&) {
            }
        }
        throw;
    }
}

// Reads IN block by block, lets process(block, frames) change the interleaved floats in place and
// writes them to the writer, with a progress bar. Returns the frames written.
template <class F>
int64_t streamBlocks(AudioReader& in, AudioWriter& out, const char* label, F&& process) {
    std::vector<float> block(size_t(kBlockFrames) * size_t(in.channels()));
    Progress progress(label, in.frames());
    int64_t done = 0;
    for (int64_t n; (n = in.read(block.data(), kBlockFrames)) > 0; done += n) {
        process(block.data(), n, done);
        out.write(block.data(), n);
        progress.update(done + n);
    }
    progress.finish();
    return done;
}

} // namespace cli
