// Block-wise IN -> OUT processing shared by the file commands.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"

namespace cli {

constexpr int64_t kBlockFrames = 16384;

// A writer for out in the preferred sample format, or the nearest one its container can hold
// (FLAC has no float, for example; AudioWriter says so in a note).
std::unique_ptr<AudioWriter> openOutput(const std::string& out, uint32_t rate, int channels,
                                        int preferredFormat);

// Reads IN in blocks of up to blockFrames and hands each to step(block, frames, start): writable
// interleaved floats, start counting frames from the beginning. Then it hands over tailFrames
// frames of silence in the same way (start running on past the input), which push out what a
// processor with that latency still holds. Draws a progress bar over the input; returns the
// input frames read.
template <class Step>
int64_t pumpBlocks(AudioReader& in, const char* label, int64_t blockFrames, int64_t tailFrames,
                   Step&& step) {
    std::vector<float> block(size_t(blockFrames) * size_t(in.channels()));
    Progress progress(label, in.frames());
    int64_t done = 0;
    for (int64_t n; (n = in.read(block.data(), blockFrames)) > 0;) {
        step(block.data(), n, done);
        done += n;
        progress.update(done);
    }
    const int64_t inputFrames = done;
    std::fill(block.begin(), block.end(), 0.0f);
    for (int64_t left = tailFrames; left > 0;) {
        const int64_t n = std::min(left, blockFrames);
        step(block.data(), n, done);
        done += n;
        left -= n;
    }
    progress.finish();
    return inputFrames;
}

// One IN -> OUT run of a file command. It refuses an OUT that names IN and opens IN; the command
// opens OUT once it knows the output's shape, writes through write(), which removes a processor's
// latency and keeps the output's peak, and commits. Until commit() OUT is a temporary file that
// is removed on failure.
class FileJob {
  public:
    static constexpr int kSameAsInput = 0;

    FileJob(const std::string& in, const std::string& out);

    AudioReader& in() { return reader_; }
    const std::string& inPath() const { return inPath_; }
    const std::string& outPath() const { return outPath_; }

    // OUT with the given channels, sample format and rate (by default the input's). A format
    // given here was asked for by name and is refused where the container cannot hold it; the
    // input's format falls back to the nearest one the container holds.
    AudioWriter& openOutput(int channels = kSameAsInput, int sampleFormat = kSameAsInput,
                            uint32_t sampleRate = kSameAsInput);
    // As openOutput in the input's format, or where the container cannot hold it, the nearest
    // one it can (24-bit, then 16-bit).
    AudioWriter& openNearestOutput(int channels = kSameAsInput, uint32_t sampleRate = kSameAsInput);
    AudioWriter& out() { return *writer_; }

    // The first frames written are dropped (output frames): the latency of a processor, whose
    // held frames a silent tail (input frames, see stream) then pushes out, so that the output
    // lines up with the input.
    void dropLeading(int64_t frames) { toDrop_ = frames; }
    void write(const float* interleaved, int64_t frames);
    // The largest magnitude written (after the dropped frames).
    float peak() const { return peak_; }
    void commit() { writer_->commit(); }

    // pumpBlocks over IN.
    template <class Step>
    int64_t stream(const char* label, int64_t blockFrames, Step&& step, int64_t tailFrames = 0) {
        return pumpBlocks(reader_, label, blockFrames, tailFrames, step);
    }
    // stream for a processor whose output lags its input by latency frames at the same rate: the
    // lag is dropped from the start and as much silence pushes the held frames out, so the
    // output lines up with the input and has its length.
    template <class Step>
    int64_t streamWithLatency(const char* label, int64_t blockFrames, int64_t latency,
                              Step&& step) {
        dropLeading(latency);
        return stream(label, blockFrames, step, latency);
    }
    // Streams IN through process(block, frames, start), which changes the samples in place, to
    // OUT. Returns the frames read.
    template <class F> int64_t streamInPlace(const char* label, int64_t blockFrames, F&& process) {
        return stream(label, blockFrames, [&](float* x, int64_t frames, int64_t start) {
            process(x, frames, start);
            write(x, frames);
        });
    }

  private:
    std::string inPath_, outPath_;
    AudioReader reader_;
    std::unique_ptr<AudioWriter> writer_;
    int64_t toDrop_ = 0;
    float peak_ = 0.0f;
};

} // namespace cli
