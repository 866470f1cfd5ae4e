#include "audio_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include "cli.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

SNDFILE* sf(void* p) {
    return static_cast<SNDFILE*>(p);
}

int formatCodeOf(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 4;
    case SF_FORMAT_PCM_32:
        return 8;
    default:
        return 16;
    }
}

std::string lowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

int containerOf(const std::string& path) {
    const std::string ext = lowerExtension(path);
    if (ext == ".wav")
        return SF_FORMAT_WAV;
    if (ext == ".aif" || ext == ".aiff")
        return SF_FORMAT_AIFF;
    if (ext == ".flac")
        return SF_FORMAT_FLAC;
    if (ext == ".caf")
        return SF_FORMAT_CAF;
    if (ext == ".w64")
        return SF_FORMAT_W64;
    throw UsageError("cannot tell the output format from '" + path +
                     "' (use .wav, .aiff, .flac, .caf or .w64)");
}

int subtypeOf(int container, int code) {
    switch (code) {
    case 1:
        return container == SF_FORMAT_WAV || container == SF_FORMAT_W64 ? SF_FORMAT_PCM_U8
                                                                        : SF_FORMAT_PCM_S8;
    case 2:
        return SF_FORMAT_PCM_16;
    case 4:
        return SF_FORMAT_PCM_24;
    case 8:
        return SF_FORMAT_PCM_32;
    case 16:
        return SF_FORMAT_FLOAT;
    default:
        throw UsageError("unknown sample format code " + std::to_string(code));
    }
}

} // namespace

AudioReader::AudioReader(const std::string& path) : path_(path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        throw UsageError("cannot read " + path + ": " + sf_strerror(nullptr));
    file_ = f;
    if (info.channels < 1 || info.samplerate < 1)
        throw UsageError(path + ": no usable audio");
    // Full scale +-1.0 for integer files; float files are read unchanged.
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    rate_ = uint32_t(info.samplerate);
    channels_ = info.channels;
    frames_ = info.frames;
    major_ = info.format & SF_FORMAT_TYPEMASK;
    subtype_ = info.format & SF_FORMAT_SUBMASK;
    format_ = formatCodeOf(subtype_);
}

AudioReader::~AudioReader() {
    if (file_)
        sf_close(sf(file_));
}

std::string AudioReader::formatName() const {
    SF_FORMAT_INFO fi{};
    fi.format = major_;
    std::string name =
        sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 ? fi.name : "unknown";
    SF_FORMAT_INFO si{};
    si.format = subtype_;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &si, sizeof si) == 0)
        name += std::string(", ") + si.name;
    return name;
}

int64_t AudioReader::read(float* out, int64_t maxFrames) {
    if (maxFrames <= 0)
        return 0;
    const sf_count_t got = sf_readf_float(sf(file_), out, maxFrames);
    if (got < 0)
        throw UsageError("cannot read " + path_);
    return got;
}

AudioWriter::AudioWriter(const std::string& path, uint32_t sampleRate, int channels,
                         int sampleFormat)
    : path_(path), channels_(channels), format_(sampleFormat) {
    const int container = containerOf(path);
    SF_INFO info{};
    info.samplerate = int(sampleRate);
    info.channels = channels;
    info.format = container | subtypeOf(container, sampleFormat);
    if (!sf_format_check(&info))
        throw UsageError("the " + lowerExtension(path) +
                         " container cannot hold this sample format");
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = mkstemp(buf.data());
    if (fd < 0)
        throw UsageError("cannot create a file in " + dir.string() + ": " + std::strerror(errno));
    temp_ = buf.data();
    // mkstemp makes the file private; give the output the usual permissions under the umask.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    SNDFILE* f = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (f == nullptr) {
        std::remove(temp_.c_str());
        throw UsageError("cannot write " + path + ": " + sf_strerror(nullptr));
    }
    file_ = f;
    // Float input beyond +-1.0 is clipped when stored as integers.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

void AudioWriter::write(const float* interleaved, int64_t frames) {
    if (frames <= 0)
        return;
    if (sf_writef_float(sf(file_), interleaved, frames) != frames)
        throw UsageError("cannot write " + path_);
    frames_ += frames;
}

void AudioWriter::writeRaw(const void* bytes, int64_t size) {
    if (size <= 0)
        return;
    if (sf_write_raw(sf(file_), bytes, size) != size)
        throw UsageError("cannot write " + path_);
}

void AudioWriter::commit() {
    if (committed_)
        return;
    const int rc = sf_close(sf(file_));
    file_ = nullptr;
    if (rc != 0 || std::rename(temp_.c_str(), path_.c_str()) != 0) {
        std::remove(temp_.c_str());
        throw UsageError("cannot write " + path_);
    }
    committed_ = true;
}

AudioWriter::~AudioWriter() {
    if (file_)
        sf_close(sf(file_));
    if (!committed_ && !temp_.empty())
        std::remove(temp_.c_str());
}

Audio readAudio(const std::string& path) {
    AudioReader r(path);
    Audio a;
    a.sampleRate = r.sampleRate();
    a.channels = r.channels();
    a.sampleFormat = r.sampleFormat();
    a.samples.resize(size_t(std::max<int64_t>(r.frames(), 0)) * size_t(r.channels()));
    const int64_t got = r.read(a.samples.data(), r.frames());
    a.samples.resize(size_t(got) * size_t(r.channels()));
    return a;
}

void writeAudio(const std::string& path, const Audio& audio, int sampleFormat) {
    AudioWriter w(path, audio.sampleRate, audio.channels, sampleFormat);
    w.write(audio.samples.data(), audio.frames());
    w.commit();
}

void checkDistinct(const std::string& in, const std::string& out) {
    std::error_code ec;
    if (fs::exists(out, ec) && fs::equivalent(in, out, ec))
        throw UsageError("the output file must not be the input file");
    if (fs::weakly_canonical(in, ec) == fs::weakly_canonical(out, ec))
        throw UsageError("the output file must not be the input file");
}

} // namespace cli
