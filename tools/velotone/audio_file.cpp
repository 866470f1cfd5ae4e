/*
 * Reads and writes audio through libsndfile, with "-" standing for standard input or output. The
 * first AudioReader opened records its format, speaker map and text tags in inputTags(), and an
 * AudioWriter takes its dither decision, map and tags from there, so the input has to be opened
 * before the output. A writer collects its samples in a temporary file beside the target, or in
 * memory for standard output, and commit() then renames the file or sends the bytes. Paths of open
 * temporary files are kept in a fixed table that a signal handler walks to delete them. Failures
 * are reported by throwing UsageError.
 */
#include "audio_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <sndfile.h>

#include "cli.h"
#include "io_options.h"
#include "speaker_layouts.h"

namespace cli {

// A file in memory behind libsndfile's virtual I/O. When reading, data points at bytes held
// elsewhere, which must outlive this object; when writing, owned holds them and size marks how far
// they reach.
struct MemFile {
    std::vector<char> owned;
    const char* data = nullptr; // owned.data() when writing
    sf_count_t size = 0, pos = 0;
    bool writable = false;
};

namespace fs = std::filesystem;

namespace {

SNDFILE* sf(void* p) {
    return static_cast<SNDFILE*>(p);
}

// The codes 1, 2, 4, 8, 16 rise with the resolution of the format, and the writer relies on that
// order when it compares codes to choose a fallback or dither. Whatever is not integer PCM counts
// as float.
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
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes outside ASCII would give as plain char.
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
        // Eight-bit samples are unsigned in the WAV family and signed in the other containers.
        return container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX ||
                       container == SF_FORMAT_W64
                   ? SF_FORMAT_PCM_U8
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

sf_count_t memLength(void* user) {
    return static_cast<MemFile*>(user)->size;
}

// A position past the end is accepted, as with a real file: a read there returns 0 bytes and a
// write fills the gap with zeros. A position before the start is refused and leaves pos unchanged.
sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<MemFile*>(user);
    const sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    if (base + offset < 0)
        return -1;
    m->pos = base + offset;
    return m->pos;
}

sf_count_t memRead(void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemFile*>(user);
    // The difference is negative when a seek went past the end, hence the lower bound of 0.
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, m->size - m->pos));
    if (n > 0)
        std::memcpy(ptr, m->data + m->pos, size_t(n));
    m->pos += n;
    return n;
}

sf_count_t memWrite(const void* ptr, sf_count_t count, void* user) {
    auto* m = static_cast<MemFile*>(user);
    if (!m->writable)
        return 0;
    // libsndfile seeks back to complete the header once the length is known, so a write may land
    // inside existing bytes; the buffer grows only when the write goes past its end.
    if (m->pos + count > sf_count_t(m->owned.size()))
        m->owned.resize(size_t(m->pos + count));
    std::memcpy(m->owned.data() + m->pos, ptr, size_t(count));
    m->pos += count;
    // Rewriting the header must not shorten the file, so size never falls. data is set again
    // because resize may have moved the storage.
    m->size = std::max(m->size, m->pos);
    m->data = m->owned.data();
    return count;
}

sf_count_t memTell(void* user) {
    return static_cast<MemFile*>(user)->pos;
}

SF_VIRTUAL_IO memIo{memLength, memSeek, memRead, memWrite, memTell};

// --raw RATE,CHANNELS,FORMAT into info.
void rawInfo(const std::string& layout, SF_INFO& info) {
    unsigned rate = 0;
    int channels = 0;
    char name[16] = {};
    // The width 15 leaves room for the terminator in name. A negative rate wraps to a huge
    // unsigned number and is caught by the upper limit.
    if (std::sscanf(layout.c_str(), "%u,%d,%15s", &rate, &channels, name) != 3 || rate < 1 ||
        rate > 768000 || channels < 1 || channels > 64)
        throw UsageError("--raw takes RATE,CHANNELS,FORMAT, for example 44100,2,s16; not '" +
                         layout + "'");
    info.samplerate = int(rate);
    info.channels = channels;
    // Passing WAV as the container makes 8-bit raw samples unsigned.
    info.format =
        SF_FORMAT_RAW | subtypeOf(SF_FORMAT_WAV, formatCodeNamed(name)) | SF_ENDIAN_LITTLE;
}

const char* formatWords(int code) {
    switch (code) {
    case 1:
        return "8-bit";
    case 2:
        return "16-bit";
    case 4:
        return "24-bit";
    case 8:
        return "32-bit";
    default:
        return "32-bit float";
    }
}

// The temporary files now open, for the signal handler: fixed storage, no allocation there.
constexpr int kTempSlots = 8;
char tempPaths[kTempSlots][4096];
// The handler can interrupt at any instruction, so it reads flags of the one type the language
// guarantees to be accessed whole.
volatile std::sig_atomic_t tempUsed[kTempSlots];

int claimTempSlot(const std::string& path) {
    // A path too long for its slot, or a ninth open file, gets -1. The file can still be used and
    // TempFile still removes it; it is just unknown to the signal handler.
    if (path.size() >= sizeof tempPaths[0])
        return -1;
    for (int i = 0; i < kTempSlots; ++i)
        if (!tempUsed[i]) {
            // The path is complete before the flag is set, so the handler does not find a slot in
            // use with half a path.
            std::memcpy(tempPaths[i], path.c_str(), path.size() + 1);
            tempUsed[i] = 1;
            return i;
        }
    return -1;
}

void releaseTempSlot(const std::string& path) {
    for (int i = 0; i < kTempSlots; ++i)
        if (tempUsed[i] && path == tempPaths[i]) {
            tempUsed[i] = 0;
            return;
        }
}

// Uses only unlink and _exit, which may be called from a signal handler; destructors and stream
// flushing are skipped. The status follows the shell's custom: SIGINT, number 2, gives 130.
extern "C" void removeTempsAndExit(int sig) {
    for (int i = 0; i < kTempSlots; ++i)
        if (tempUsed[i])
            unlink(tempPaths[i]);
    _exit(128 + sig);
}

// From libsndfile's header log: the data chunk's size and what the file really holds, as in
// "data : 200000 (should be 50001)"; zeros when the log shows no shortfall.
std::pair<int64_t, int64_t> shortfall(SNDFILE* f) {
    char log[8192] = {};
    sf_command(f, SFC_GET_LOG_INFO, log, sizeof log);
    // The first key matches the sample chunk of WAV-like files, the second that of AIFF. The
    // leading newline ties the match to the start of a log line.
    for (const char* key : {"\ndata : ", "\nSSND : "}) {
        const char* p = std::strstr(log, key);
        if (p == nullptr)
            continue;
        long long declared = 0, actual = 0;
        if (std::sscanf(p + std::strlen(key), "%lld (should be %lld)", &declared, &actual) == 2 &&
            actual > 0 && declared > actual)
            return {declared, actual};
    }
    return {0, 0};
}

} // namespace

// Until this has run, these signals end the process by default and leave open temporary files
// behind.
void installSignalCleanup() {
    struct sigaction sa {};
    sa.sa_handler = removeTempsAndExit;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

TempFile::TempFile(const std::string& path) : path_(path) {
    const fs::path target(path);
    // The temporary file goes in the target's own folder because rename() works only within one
    // file system. For out/a.wav the pattern is out/.a.wav.XXXXXX, whose last six characters
    // mkstemp replaces in the buffer.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // Blocks the cleanup signals between creating the file and recording it.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    fd_ = mkstemp(buf.data());
    // Saved at once, because the calls that follow may change errno before the message is built.
    const int err = errno;
    if (fd_ >= 0) {
        temp_ = buf.data();
        claimTempSlot(temp_);
    }
    // A cleanup signal that arrived meanwhile is delivered here, when the handler can already find
    // the file.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd_ < 0)
        throw UsageError("cannot create a file in " + dir.string() + ": " + std::strerror(err));
    // mkstemp makes the file private; give the output the usual permissions under the umask.
    const mode_t mask = umask(0);
    // The umask can be read only by setting it, so it is put back straight away. A mask of 022
    // gives 0666 & ~022 = 0644.
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
}

void TempFile::commit() {
    if (committed_)
        return;
    // Some write errors show up only at close, so it is checked before the rename replaces the
    // target.
    if (fd_ >= 0 && close(fd_) != 0) {
        fd_ = -1;
        throw UsageError("cannot write " + path_ + ": " + std::strerror(errno));
    }
    fd_ = -1;
    // On failure committed_ stays false, so the destructor deletes the temporary file and the old
    // target remains.
    if (std::rename(temp_.c_str(), path_.c_str()) != 0)
        throw UsageError("cannot write " + path_ + ": " + std::strerror(errno));
    releaseTempSlot(temp_);
    committed_ = true;
}

TempFile::~TempFile() {
    if (fd_ >= 0)
        close(fd_);
    // Reached without a commit when an exception unwinds: the partial file goes and the target is
    // left untouched.
    if (!committed_ && !temp_.empty()) {
        std::remove(temp_.c_str());
        releaseTempSlot(temp_);
    }
}

AudioReader::AudioReader(const std::string& path) : path_(path) {
    SF_INFO info{};
    // libsndfile reads the layout of headerless data from info, so it must be filled before
    // opening; for other files info has to be zero.
    if (!io().raw.empty())
        rawInfo(io().raw, info);
    SNDFILE* f = nullptr;
    if (path == "-") {
        const std::vector<char>& bytes = stdinBytes();
        // libsndfile keeps this pointer and calls back through it on each read, so mem_ must live
        // until the handle is closed.
        mem_ = std::make_unique<MemFile>();
        mem_->data = bytes.data();
        mem_->size = sf_count_t(bytes.size());
        f = sf_open_virtual(&memIo, SFM_READ, &info, mem_.get());
        if (f == nullptr)
            throw UsageError(std::string("cannot read standard input: ") + sf_strerror(nullptr) +
                             " (WAV or AU on a pipe; --raw for headerless samples)");
    } else {
        f = sf_open(path.c_str(), SFM_READ, &info);
    }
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
    InputTags& tags = inputTags();
    static std::mutex tagsLock; // analyse opens files on several threads
    std::lock_guard<std::mutex> guard(tagsLock);
    // The first file opened wins. Later inputs leave the tags alone, so the output's tags do not
    // depend on them.
    if (!tags.set) {
        tags.set = true;
        tags.channels = channels_;
        tags.sampleFormat = format_;
        std::vector<int> map(static_cast<size_t>(channels_), 0);
        if (sf_command(f, SFC_GET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int))) ==
            SF_TRUE)
            tags.channelMap = map;
        for (int id = SF_STR_FIRST; id <= SF_STR_LAST; ++id)
            if (const char* text = sf_get_string(f, id); text != nullptr && *text != '\0')
                tags.strings[id] = text;
    }
    promised_ = frames_;
    if (const auto [declared, actual] = shortfall(f); declared > 0 && frames_ > 0) {
        const int64_t frameBytes = std::max<int64_t>(actual / frames_, 1);
        promised_ = declared / frameBytes;
        // Keeps read() from warning a second time about the same file.
        warnedShort_ = true;
        std::fprintf(stderr,
                     "velotone %s: warning: %s is truncated: its header promises %lld frames, "
                     "%lld are present and used\n",
                     commandName().c_str(), path.c_str(), static_cast<long long>(promised_),
                     static_cast<long long>(frames_));
    }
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

// Counts in frames, so out needs room for maxFrames times the channel count. 0 means the end of
// the audio.
int64_t AudioReader::read(float* out, int64_t maxFrames) {
    if (maxFrames <= 0)
        return 0;
    const sf_count_t got = sf_readf_float(sf(file_), out, maxFrames);
    if (got < 0)
        throw UsageError("cannot read " + path_);
    read_ += got;
    if (got == 0 && read_ < frames_ && !warnedShort_) {
        // Compressed files cut short end before the frame count they announced.
        warnedShort_ = true;
        std::fprintf(stderr,
                     "velotone %s: warning: %s is truncated: its header promises %lld frames, "
                     "%lld were read\n",
                     commandName().c_str(), path_.c_str(), static_cast<long long>(frames_),
                     static_cast<long long>(read_));
    }
    return got;
}

AudioWriter::AudioWriter(const std::string& path, uint32_t sampleRate, int channels,
                         int sampleFormat, bool exact)
    : path_(path), channels_(channels), format_(sampleFormat) {
    rate_ = sampleRate;
    bool named = false;
    sampleFormat = chosenFormat(sampleFormat, named);
    // When chosenFormat sets named, the format counts as exact: it is written as it is or refused,
    // with no fallback.
    exact = exact || named;
    format_ = sampleFormat;
    const bool toStdout = path == "-";
    int container = !toStdout                ? containerOf(path)
                    : io().pipeType == "au"  ? SF_FORMAT_AU
                    : io().pipeType == "raw" ? SF_FORMAT_RAW
                                             : SF_FORMAT_WAV;
    // Only the extensible header carries a channel mask, which players need beyond stereo.
    if (container == SF_FORMAT_WAV && channels > 2)
        container = SF_FORMAT_WAVEX;
    const std::string where = toStdout ? io().pipeType : lowerExtension(path);
    const std::string name = toStdout ? std::string("standard output") : path;
    (void)subtypeOf(container, sampleFormat); // refuses unknown codes
    // The requested format, else the nearest the container holds.
    std::vector<int> candidates{sampleFormat};
    // Falls back to 24 and then 16 bits, downwards except from 8 bits: float tries 16, 4, 2;
    // 16-bit tries only 2; 8-bit tries 1, 4, 2. So float samples for FLAC end up as 24-bit.
    for (int code : {4, 2})
        if (!exact && code != sampleFormat && (code < sampleFormat || sampleFormat == 1))
            candidates.push_back(code);
    for (int code : candidates) {
        SF_INFO info{};
        info.samplerate = int(sampleRate);
        info.channels = channels;
        info.format = container | subtypeOf(container, code);
        // The check covers the rate and channel count too, so a container may refuse all the
        // candidates for a reason other than the sample format.
        if (!sf_format_check(&info))
            continue;
        if (code != sampleFormat)
            note("the %s container cannot hold %s samples; %s is written as %s", where.c_str(),
                 formatWords(sampleFormat), name.c_str(), formatWords(code));
        format_ = code;
        open(sampleRate, container, code);
        return;
    }
    if (exact)
        throw UsageError("the " + where + " container cannot hold " + formatWords(sampleFormat) +
                         " samples");
    throw UsageError("the " + where + " container cannot hold " + std::to_string(channels) +
                     " channels at " + std::to_string(sampleRate) + " Hz");
}

void AudioWriter::open(uint32_t sampleRate, int container, int code) {
    SF_INFO info{};
    info.samplerate = int(sampleRate);
    info.channels = channels_;
    info.format = container | subtypeOf(container, code);
    // Dither is needed only where resolution is lost: a 24-bit input written as 16-bit (2 < 4)
    // gets it, while 16-bit to 16-bit does not and keeps its samples unchanged.
    dither_ = code != 16 && !io().noDither && code < inputTags().sampleFormat;
    SNDFILE* f = nullptr;
    if (path_ == "-") {
        mem_ = std::make_unique<MemFile>();
        mem_->writable = true;
        f = sf_open_virtual(&memIo, SFM_WRITE, &info, mem_.get());
        if (f == nullptr)
            throw UsageError(std::string("cannot write standard output: ") + sf_strerror(nullptr));
    } else {
        temp_file_ = std::make_unique<TempFile>(path_);
        f = sf_open_fd(temp_file_->fd(), SFM_WRITE, &info, SF_TRUE);
        if (f == nullptr)
            throw UsageError("cannot write " + path_ + ": " + sf_strerror(nullptr));
        temp_file_->release(); // sf_close closes the descriptor
    }
    file_ = f;
    // The PEAK chunk of float files carries the time of writing: without it, the same command
    // on the same input writes the same bytes.
    sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Float input beyond +-1.0 is clipped when stored as integers.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    tag();
}

// A map of another length is ignored, since it could not name each channel once.
void AudioWriter::setChannelMap(const std::vector<int>& map) {
    if (int(map.size()) != channels_)
        return;
    // sf_command takes a pointer to non-const data, hence the copy.
    std::vector<int> copy = map;
    sf_command(sf(file_), SFC_SET_CHANNEL_MAP_INFO, copy.data(), int(copy.size() * sizeof(int)));
}

// An empty result means that the file names no speakers.
std::vector<int> AudioReader::channelMap() const {
    std::vector<int> map(static_cast<size_t>(channels_), 0);
    if (sf_command(sf(file_), SFC_GET_CHANNEL_MAP_INFO, map.data(),
                   int(map.size() * sizeof(int))) != SF_TRUE)
        return {};
    return map;
}

void AudioWriter::tag() {
    const InputTags& tags = inputTags();
    // Players need the speakers of more than two channels: the default layout unless IN names
    // them.
    if (channels_ > 2 && (!tags.set || tags.channels != channels_ || tags.channelMap.empty()))
        setChannelMap(sndfileChannelMap(defaultLayout(channels_)));
    // Tags and map are carried over only between equal channel counts: a stereo input written as
    // six channels gets the default layout from above and no text tags.
    if (!tags.set || tags.channels != channels_)
        return;
    // Containers without tags or channel maps refuse these; the samples matter more.
    for (const auto& [id, text] : tags.strings)
        sf_set_string(sf(file_), id, text.c_str());
    if (!tags.channelMap.empty()) {
        std::vector<int> map = tags.channelMap;
        sf_command(sf(file_), SFC_SET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int)));
    }
}

const float* AudioWriter::dither(const float* interleaved, int64_t frames) {
    if (dither_) {
        // TPDF: the sum of two uniform values, +-1 LSB of the output format.
        const int bits = format_ == 1 ? 8 : format_ == 2 ? 16 : format_ == 4 ? 24 : 32;
        // The difference of two 32-bit values lies within +-2^32 and has the same triangular
        // distribution as a sum. For 16 bits the factor is 2^-15 / 2^32, so the noise stays within
        // +-2^-15, one step.
        const float lsb = std::ldexp(1.0f, 1 - bits) * (1.0f / 4294967296.0f);
        const size_t n = size_t(frames) * size_t(channels_);
        // The returned pointer refers to this buffer, so it holds only until the next call.
        dithered_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            // A xorshift generator: its state must not be zero, because zero would yield zero for
            // ever. It runs on across blocks, so the noise does not depend on where they are cut.
            noise_ ^= noise_ << 13, noise_ ^= noise_ >> 17, noise_ ^= noise_ << 5;
            const uint32_t a = noise_;
            noise_ ^= noise_ << 13, noise_ ^= noise_ >> 17, noise_ ^= noise_ << 5;
            dithered_[i] = interleaved[i] + (float(a) - float(noise_)) * lsb;
        }
        return dithered_.data();
    }
    return interleaved;
}

void AudioWriter::write(const float* interleaved, int64_t frames) {
    if (frames <= 0)
        return;
    // Counted before dither, so that noise added to a full-scale sample is not reported as
    // clipping.
    countClipped(interleaved, frames);
    put(dither(interleaved, frames), frames);
}

// Like write() but without dither, for samples that already sit on the steps of the output format
// and that noise would move.
void AudioWriter::writeQuantized(const float* interleaved, int64_t frames) {
    if (frames <= 0)
        return;
    countClipped(interleaved, frames);
    put(interleaved, frames);
}

void AudioWriter::countClipped(const float* interleaved, int64_t frames) {
    // Float output keeps values beyond +-1.0 as they are, so nothing is clipped there. Exactly 1.0
    // does not count.
    if (format_ != 16) {
        const size_t n = size_t(frames) * size_t(channels_);
        for (size_t i = 0; i < n; ++i) {
            const float a = std::fabs(interleaved[i]);
            if (a > 1.0f) {
                ++clipped_;
                peak_ = std::max(peak_, a);
            }
        }
    }
}

void AudioWriter::put(const float* interleaved, int64_t frames) {
    if (sf_writef_float(sf(file_), interleaved, frames) != frames)
        throw UsageError("cannot write " + path_);
    frames_ += frames;
}

// Takes samples already encoded in the format of the file and stores them unconverted, so neither
// dither nor libsndfile's clipping applies.
void AudioWriter::writeRaw(const void* bytes, int64_t size) {
    if (size <= 0)
        return;
    // The converter clips to the format's extremes; count the samples that landed there.
    const auto* b = static_cast<const uint8_t*>(bytes);
    const int width = format_ == 1 ? 1 : format_ == 2 ? 2 : format_ == 4 ? 3 : 4;
    if (format_ != 16)
        for (int64_t i = 0; i + width <= size; i += width) {
            int64_t v = 0;
            // Eight-bit samples are read as unsigned, with 128 as silence.
            if (width == 1)
                v = int64_t(b[i]) - 128;
            else {
                // Starts at the last byte because the samples are little-endian: FF 7F becomes
                // 0x7FFF.
                for (int k = width - 1; k >= 0; --k)
                    v = (v << 8) | b[i + k];
                const int64_t sign = int64_t(1) << (8 * width - 1);
                // Extends the sign: for 16 bits 0x8000 becomes 0 and then -32768, while 0x7FFF
                // comes back as 32767.
                v = (v ^ sign) - sign;
            }
            const int64_t top = (int64_t(1) << (8 * width - 1)) - 1;
            // With 16 bits this counts 32767 and -32768 but not -32767.
            if (v >= top || v < -top)
                ++clipped_;
        }
    if (sf_write_raw(sf(file_), bytes, size) != size)
        throw UsageError("cannot write " + path_);
    // For 16-bit stereo, 4000 bytes are 4000 / (2 * 2) = 1000 frames.
    frames_ += size / (int64_t(width) * channels_);
}

void AudioWriter::commit() {
    if (committed_)
        return;
    // Closing completes the header and flushes the last samples, so it has to come before the
    // bytes are sent or the file is renamed.
    const int rc = sf_close(sf(file_));
    // Cleared before the result is checked, so that the destructor does not close the handle again
    // when this throws.
    file_ = nullptr;
    if (rc != 0)
        throw UsageError("cannot write " + (mem_ ? std::string("standard output") : path_));
    if (mem_) {
        const int fd = io().stdoutFd >= 0 ? io().stdoutFd : 1;
        for (sf_count_t at = 0; at < mem_->size;) {
            // A pipe may accept fewer bytes than offered, so the loop goes on from where the last
            // write stopped.
            const ssize_t n = ::write(fd, mem_->data + at, size_t(mem_->size - at));
            if (n <= 0)
                throw UsageError(std::string("cannot write standard output: ") +
                                 std::strerror(errno));
            at += n;
        }
    } else {
        temp_file_->commit();
    }
    committed_ = true;
    // Recorded only once the output is in place, so a failed file does not appear in the list.
    writtenFiles().push_back({path_, frames_, rate_, channels_, format_, clipped_, dither_});
    if (clipped_ > 0) {
        // Only countClipped() raises peak_. Samples counted by writeRaw() were clipped before they
        // arrived, so their true peak is unknown and the second message is used.
        if (peak_ > 1.0f)
            note("%lld samples went beyond full scale (peak %+.2f dBFS) and were clipped in %s",
                 static_cast<long long>(clipped_), 20.0 * std::log10(double(peak_)), path_.c_str());
        else
            note("%lld samples were clipped at full scale in %s", static_cast<long long>(clipped_),
                 path_.c_str());
    }
}

// Without a commit, standard output receives nothing, and the temporary file is deleted by its own
// destructor.
AudioWriter::~AudioWriter() {
    if (file_)
        sf_close(sf(file_));
}

Audio readAudio(const std::string& path) {
    AudioReader r(path);
    Audio a;
    a.sampleRate = r.sampleRate();
    a.channels = r.channels();
    a.sampleFormat = r.sampleFormat();
    // Sized from the header's frame count, then cut below to what was really read, so a truncated
    // file does not end in invented silence.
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
    if (in == "-" || out == "-")
        return; // standard input and output are never the same file
    std::error_code ec;
    // Compares the files themselves, so two names joined by a symbolic or hard link are caught.
    // The output must exist for this.
    if (fs::exists(out, ec) && fs::equivalent(in, out, ec))
        throw UsageError("the output file must not be the input file");
    // Covers what the first test cannot decide by comparing normalised paths: x/../a.wav and a.wav
    // are the same.
    if (fs::weakly_canonical(in, ec) == fs::weakly_canonical(out, ec))
        throw UsageError("the output file must not be the input file");
}

// Run before any work is done, so that a bad path for an extra output shows up early instead of
// after the processing.
void checkSideFile(const std::string& path, const std::string& option,
                   const std::vector<std::string>& others) {
    std::error_code ec;
    for (const std::string& other : others) {
        if (other.empty())
            continue;
        const bool same = (fs::exists(path, ec) && fs::equivalent(path, other, ec)) ||
                          fs::weakly_canonical(path, ec) == fs::weakly_canonical(other, ec);
        if (same)
            throw UsageError(option + " '" + path + "' must not be the file '" + other + "'");
    }
    if (fs::is_directory(path, ec))
        throw UsageError(option + " '" + path + "' is a folder, not a file");
    // A bare file name has no parent path and means the current folder.
    const fs::path parent = fs::path(path).has_parent_path() ? fs::path(path).parent_path() : ".";
    if (!fs::is_directory(parent, ec))
        throw UsageError(option + " '" + path + "': the folder " + parent.string() +
                         " does not exist");
    // The folder's permission is what counts, since writing through TempFile creates a new file
    // there and renames it.
    if (access(parent.c_str(), W_OK) != 0)
        throw UsageError(option + " '" + path + "': cannot write in " + parent.string());
}

// The target holds either its old content or all of bytes, never a part: an error on the way
// throws, and the destructor of t removes the temporary file. Empty bytes give an empty file.
void writeFileAtomically(const std::string& path, const std::string& bytes) {
    TempFile t(path);
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(t.fd(), bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw UsageError("cannot write " + path + ": " + std::strerror(errno));
        done += size_t(n);
    }
    t.commit();
}

} // namespace cli
