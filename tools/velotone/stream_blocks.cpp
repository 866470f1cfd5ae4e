/*
 * Creates the writer for OUT from the input's shape and the overrides a command gives, then passes
 * interleaved blocks to it. Leading frames still owed to toDrop_ are removed on the way, and the
 * rest update the peak. One of the two open methods has to run before write(), out() or commit(),
 * which all use writer_.
 */
#include "stream_blocks.h"

#include <cmath>
#include <cstdio>

#include "velotone/velotone.h"

namespace cli {

std::unique_ptr<AudioWriter> openOutput(const std::string& out, uint32_t rate, int channels,
                                        int preferredFormat) {
    return std::make_unique<AudioWriter>(out, rate, channels, preferredFormat);
}

namespace {

// Checks before IN is opened, so a refused OUT costs nothing.
const std::string& distinct(const std::string& in, const std::string& out) {
    checkDistinct(in, out);
    return in;
}

} // namespace

// distinct() runs before reader_ opens IN only because inPath_ is declared ahead of reader_.
FileJob::FileJob(const std::string& in, const std::string& out)
    : inPath_(distinct(in, out)), outPath_(out), reader_(in) {}

AudioWriter& FileJob::openOutput(int channels, int sampleFormat, uint32_t sampleRate) {
    writer_ = std::make_unique<AudioWriter>(
        outPath_, sampleRate == kSameAsInput ? reader_.sampleRate() : sampleRate,
        channels == kSameAsInput ? reader_.channels() : channels,
        sampleFormat == kSameAsInput ? reader_.sampleFormat() : sampleFormat,
        sampleFormat != kSameAsInput);
    return *writer_;
}

AudioWriter& FileJob::openNearestOutput(int channels, uint32_t sampleRate) {
    writer_ = cli::openOutput(
        outPath_, sampleRate == kSameAsInput ? reader_.sampleRate() : sampleRate,
        channels == kSameAsInput ? reader_.channels() : channels, reader_.sampleFormat());
    return *writer_;
}

void FileJob::write(const float* interleaved, int64_t frames) {
    // With 20000 frames to drop and blocks of 16384, the first block goes whole and the second
    // loses 3616.
    const int64_t drop = std::min(toDrop_, frames);
    toDrop_ -= drop;
    const size_t C = size_t(writer_->channels());
    for (size_t k = size_t(drop) * C; k < size_t(frames) * C; ++k)
        peak_ = std::max(peak_, std::fabs(interleaved[k]));
    writer_->write(interleaved + size_t(drop) * C, frames - drop);
}

} // namespace cli
