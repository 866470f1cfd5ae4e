// WAV files for the command-line tool: PCM 8/16/24/32-bit and 32-bit float, any channel count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct Audio {
    uint32_t sampleRate = 44100;
    int channels = 1;
    int sampleFormat = 16; // the library's format code the file was stored in (1, 2, 4, 8, 16)
    std::vector<float> samples; // interleaved, full scale +-1.0

    int64_t frames() const { return channels > 0 ? int64_t(samples.size()) / channels : 0; }
    double seconds() const { return sampleRate ? double(frames()) / sampleRate : 0.0; }
};

// Throws UsageError with a readable message for missing or unsupported files.
Audio readWav(const std::string& path);
// Writes in the given format code (default 32-bit float).
void writeWav(const std::string& path, const Audio& audio, int sampleFormat = 16);

// Streams a WAV file in blocks of interleaved floats.
class WavReader {
public:
    explicit WavReader(const std::string& path);
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;
    uint32_t sampleRate() const { return rate_; }
    int channels() const { return channels_; }
    int sampleFormat() const { return format_; }
    int64_t frames() const { return frames_; }
    // Reads up to maxFrames frames into out; returns the frames read (0 at the end).
    int64_t read(float* out, int64_t maxFrames);

private:
    void* file_ = nullptr;
    uint32_t rate_ = 0;
    int channels_ = 0;
    int format_ = 0;
    int bytes_ = 0;
    int64_t frames_ = 0;
    int64_t left_ = 0;
    std::vector<uint8_t> raw_;
};

class WavWriter {
public:
    WavWriter(const std::string& path, uint32_t sampleRate, int channels, int sampleFormat = 16);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    void write(const float* interleaved, int64_t frames);
    void close(); // patches the header sizes; throws on write errors

private:
    void* file_ = nullptr;
    std::string path_;
    int channels_;
    int format_;
    int bytes_;
    int64_t frames_ = 0;
    std::vector<uint8_t> raw_;
};

} // namespace cli
