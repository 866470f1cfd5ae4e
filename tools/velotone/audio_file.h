// Audio files for the command-line tool, through libsndfile: WAV, AIFF, FLAC, CAF, ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cli {

struct MemFile; // an in-memory file for standard input and output

struct Audio {
    uint32_t sampleRate = 44100;
    int channels = 1;
    int sampleFormat = 16;      // the library's format code of the file's samples (1, 2, 4, 8, 16)
    std::vector<float> samples; // interleaved, full scale +-1.0

    int64_t frames() const { return channels > 0 ? int64_t(samples.size()) / channels : 0; }
    double seconds() const { return sampleRate ? double(frames()) / sampleRate : 0.0; }
};

// Streams a file as interleaved floats. Throws UsageError for unreadable or unsupported files.
// "-" reads standard input (WAV, AU, or headerless samples with --raw).
class AudioReader {
  public:
    explicit AudioReader(const std::string& path);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;
    uint32_t sampleRate() const { return rate_; }
    int channels() const { return channels_; }
    int sampleFormat() const { return format_; }
    int64_t frames() const { return frames_; }
    std::string formatName() const;
    // Reads up to maxFrames frames into out; returns the frames read (0 at the end).
    int64_t read(float* out, int64_t maxFrames);

  private:
    void* file_ = nullptr;
    std::unique_ptr<MemFile> mem_;
    std::string path_;
    uint32_t rate_ = 0;
    int channels_ = 0;
    int format_ = 16;
    int64_t frames_ = 0;
    int major_ = 0, subtype_ = 0;
};

// Writes to a temporary file beside the target and renames it over the target only on commit(),
// so a failure never leaves a half-written file. The container comes from the extension
// (.wav .aif/.aiff .flac .caf .w64); sampleFormat is the library's code (default float), unless
// --bits or --float names one. "-" writes to standard output (the container of --container) on
// commit(). Integer output with fewer bits than the input gets TPDF dither unless --no-dither.
// The tags and channel map of the first input go along when the channel count matches.
class AudioWriter {
  public:
    AudioWriter(const std::string& path, uint32_t sampleRate, int channels, int sampleFormat = 16);
    ~AudioWriter(); // without commit(): removes the temporary file
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;
    void write(const float* interleaved, int64_t frames);
    // interleaved with the output's dither added (a buffer of the writer's), or itself when
    // OUT takes no dither. write() applies it; callers that convert to bytes call it first.
    const float* dither(const float* interleaved, int64_t frames);
    bool dithers() const { return dither_; }
    // As write, for samples already quantized to the output format (no dither).
    void writeQuantized(const float* interleaved, int64_t frames);
    // Bytes already in the file's sample encoding (little-endian WAV/W64 only).
    void writeRaw(const void* bytes, int64_t size);
    void commit();
    int64_t framesWritten() const { return frames_; }
    int channels() const { return channels_; }
    int sampleFormat() const { return format_; }

  private:
    void tag();
    void* file_ = nullptr;
    std::unique_ptr<MemFile> mem_;
    std::vector<float> dithered_;
    uint32_t noise_ = 0x9E3779B9u;
    bool dither_ = false;
    uint32_t rate_ = 0;
    std::string path_, temp_;
    int channels_;
    int format_;
    int64_t frames_ = 0;
    bool committed_ = false;
};

Audio readAudio(const std::string& path);
void writeAudio(const std::string& path, const Audio& audio, int sampleFormat = 16);

// UsageError when out names the same file as in.
void checkDistinct(const std::string& in, const std::string& out);

} // namespace cli
