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
    // What the header promised where the file is cut short (then more than frames()), else
    // frames().
    int64_t promisedFrames() const { return promised_; }
    std::string formatName() const;
    // Reads up to maxFrames frames into out; returns the frames read (0 at the end).
    int64_t read(float* out, int64_t maxFrames);
    // The file's speaker positions (libsndfile's SF_CHANNEL_MAP_* codes), empty when it names
    // none.
    std::vector<int> channelMap() const;

  private:
    void* file_ = nullptr;
    std::unique_ptr<MemFile> mem_;
    std::string path_;
    uint32_t rate_ = 0;
    int channels_ = 0;
    int format_ = 16;
    int64_t frames_ = 0;
    int64_t promised_ = 0;
    int64_t read_ = 0;
    bool warnedShort_ = false;
    int major_ = 0, subtype_ = 0;
};

// A file written beside path under a hidden temporary name and renamed over path on commit(),
// removed if the process is interrupted or the object goes away first.
class TempFile {
  public:
    explicit TempFile(const std::string& path);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    const std::string& tempPath() const { return temp_; }
    // Closes the descriptor (if still open) and renames the file over the target.
    void commit();
    // Closes the descriptor without renaming, for writers that took it over.
    void release() { fd_ = -1; }

  private:
    std::string path_, temp_;
    int fd_ = -1;
    bool committed_ = false;
};

// Writes to a temporary file beside the target and renames it over the target only on commit(),
// so a failure or an interruption never leaves a half-written file. The container comes from the
// extension (.wav .aif/.aiff .flac .caf .w64); sampleFormat is the library's code (default
// float), unless --bits or --float names one. Where the container cannot hold that format, the
// nearest one it can is used (float, then 24-bit, then 16-bit) and a note says so: the one rule
// for every command, unless the format was asked for by name. Samples beyond full scale in an
// integer format are clipped, counted and, on commit, reported in a note. "-" writes to standard
// output (the container of --container) on commit(). Integer output with fewer bits than the
// input gets TPDF dither unless --no-dither. The tags and channel map of the first input go
// along when the channel count matches.
class AudioWriter {
  public:
    // exact: refuse a format the container cannot hold (the user asked for it by name).
    AudioWriter(const std::string& path, uint32_t sampleRate, int channels, int sampleFormat = 16,
                bool exact = false);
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
    // Names the speakers of the channels (libsndfile's SF_CHANNEL_MAP_* codes, a WAVE channel
    // mask in WAV); before the first write. Multichannel output otherwise gets the input's map,
    // or the default layout of its channel count.
    void setChannelMap(const std::vector<int>& map);
    int64_t framesWritten() const { return frames_; }
    int channels() const { return channels_; }
    int sampleFormat() const { return format_; }
    // Samples clipped at full scale so far (integer formats only).
    int64_t clipped() const { return clipped_; }
    // For samples a processor clipped itself before they reached write(): count and peak.
    void addClipped(int64_t count, float peak) {
        clipped_ += count;
        peak_ = peak > peak_ ? peak : peak_;
    }

  private:
    void open(uint32_t sampleRate, int container, int sampleFormat);
    void tag();
    void countClipped(const float* interleaved, int64_t frames);
    void put(const float* interleaved, int64_t frames);
    void* file_ = nullptr;
    std::string path_;
    std::unique_ptr<TempFile> temp_file_;
    std::unique_ptr<MemFile> mem_;
    std::vector<float> dithered_;
    uint32_t noise_ = 0x9E3779B9u;
    bool dither_ = false;
    uint32_t rate_ = 0;
    int channels_;
    int format_;
    int64_t frames_ = 0;
    int64_t clipped_ = 0;
    float peak_ = 0.0f;
    bool committed_ = false;
};

// On SIGINT, SIGTERM and SIGHUP removes every temporary file still open and exits 128 + signal.
void installSignalCleanup();

Audio readAudio(const std::string& path);
void writeAudio(const std::string& path, const Audio& audio, int sampleFormat = 16);

// UsageError when out names the same file as in.
void checkDistinct(const std::string& in, const std::string& out);

// Checks, before any work, a file an option writes beside OUT (a report, a profile, a plot):
// it must not name any of the files in others, must not be a folder and its folder must exist.
void checkSideFile(const std::string& path, const std::string& option,
                   const std::vector<std::string>& others);
// Writes bytes to path through a temporary file renamed over it, so a failure or an
// interruption never leaves a partial file.
void writeFileAtomically(const std::string& path, const std::string& bytes);

} // namespace cli
