#include "audio_file.h"

#include <cstdio>
#include <cstring>

#include "cli.h"
#include "velotone/velotone.h"

namespace cli {

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

int bytesOf(int format) {
    switch (format) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    case 8: return 4;
    case 16: return 4;
    default: return 0;
    }
}

FILE* asFile(void* f) { return static_cast<FILE*>(f); }

} // namespace

WavReader::WavReader(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw UsageError("cannot open " + path + ": " + std::strerror(errno));
    file_ = f;
    uint8_t riff[12];
    if (std::fread(riff, 1, 12, f) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw UsageError(path + " is not a WAV file");
    bool haveFmt = false;
    for (;;) {
        uint8_t hdr[8];
        if (std::fread(hdr, 1, 8, f) != 8) throw UsageError(path + " has no audio data");
        const uint32_t size = le32(hdr + 4);
        if (std::memcmp(hdr, "fmt ", 4) == 0) {
            std::vector<uint8_t> fmt(size);
            if (size < 16 || std::fread(fmt.data(), 1, size, f) != size)
                throw UsageError(path + " has a broken format chunk");
            if (size & 1) std::fgetc(f);
            uint16_t tag = le16(&fmt[0]);
            channels_ = le16(&fmt[2]);
            rate_ = le32(&fmt[4]);
            const int bits = le16(&fmt[14]);
            if (tag == 0xFFFE && size >= 26) tag = le16(&fmt[24]); // extensible: sub-format
            if (tag == 1 && bits == 8) format_ = 1;
            else if (tag == 1 && bits == 16) format_ = 2;
            else if (tag == 1 && bits == 24) format_ = 4;
            else if (tag == 1 && bits == 32) format_ = 8;
            else if (tag == 3 && bits == 32) format_ = 16;
            else throw UsageError(path + ": unsupported WAV encoding (PCM 8/16/24/32-bit or float 32-bit)");
            if (channels_ < 1 || rate_ == 0) throw UsageError(path + ": bad channel count or rate");
            bytes_ = bytesOf(format_);
            haveFmt = true;
        } else if (std::memcmp(hdr, "data", 4) == 0) {
            if (!haveFmt) throw UsageError(path + ": data before format chunk");
            frames_ = size / (uint32_t(bytes_) * uint32_t(channels_));
            left_ = frames_;
            return;
        } else {
            if (std::fseek(f, long(size + (size & 1)), SEEK_CUR) != 0)
                throw UsageError(path + " is truncated");
        }
    }
}

WavReader::~WavReader() {
    if (file_) std::fclose(asFile(file_));
}

int64_t WavReader::read(float* out, int64_t maxFrames) {
    const int64_t n = std::min(maxFrames, left_);
    if (n <= 0) return 0;
    raw_.resize(size_t(n) * size_t(bytes_) * size_t(channels_));
    const size_t got = std::fread(raw_.data(), size_t(bytes_) * size_t(channels_), size_t(n), asFile(file_));
    left_ = got < size_t(n) ? 0 : left_ - n;
    convertToFloat(raw_.data(), out, format_, int32_t(got * size_t(channels_)));
    return int64_t(got);
}

WavWriter::WavWriter(const std::string& path, uint32_t sampleRate, int channels, int sampleFormat)
    : path_(path), channels_(channels), format_(sampleFormat), bytes_(bytesOf(sampleFormat)) {
    if (bytes_ == 0) throw UsageError("unsupported output format code");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw UsageError("cannot create " + path + ": " + std::strerror(errno));
    file_ = f;
    uint8_t h[44] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, format_ == 16 ? 3 : 1);
    put16(h + 22, uint16_t(channels));
    put32(h + 24, sampleRate);
    put32(h + 28, sampleRate * uint32_t(bytes_ * channels));
    put16(h + 32, uint16_t(bytes_ * channels));
    put16(h + 34, uint16_t(bytes_ * 8));
    std::memcpy(h + 36, "data", 4);
    if (std::fwrite(h, 1, 44, f) != 44) throw UsageError("cannot write " + path);
}

void WavWriter::write(const float* interleaved, int64_t frames) {
    if (frames <= 0) return;
    const size_t samples = size_t(frames) * size_t(channels_);
    raw_.resize(samples * size_t(bytes_));
    convertFromFloat(interleaved, raw_.data(), format_, int32_t(samples));
    if (std::fwrite(raw_.data(), 1, raw_.size(), asFile(file_)) != raw_.size())
        throw UsageError("cannot write " + path_);
    frames_ += frames;
}

void WavWriter::close() {
    if (!file_) return;
    FILE* f = asFile(file_);
    file_ = nullptr;
    const uint32_t data = uint32_t(frames_ * bytes_ * channels_);
    uint8_t b[4];
    bool ok = true;
    if (data & 1) ok = std::fputc(0, f) != EOF;
    put32(b, 36 + data + (data & 1));
    ok = ok && std::fseek(f, 4, SEEK_SET) == 0 && std::fwrite(b, 1, 4, f) == 4;
    put32(b, data);
    ok = ok && std::fseek(f, 40, SEEK_SET) == 0 && std::fwrite(b, 1, 4, f) == 4;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) throw UsageError("cannot write " + path_);
}

WavWriter::~WavWriter() {
    if (file_) std::fclose(asFile(file_));
}

Audio readWav(const std::string& path) {
    WavReader r(path);
    Audio a;
    a.sampleRate = r.sampleRate();
    a.channels = r.channels();
    a.sampleFormat = r.sampleFormat();
    a.samples.resize(size_t(r.frames()) * size_t(r.channels()));
    const int64_t got = r.read(a.samples.data(), r.frames());
    a.samples.resize(size_t(got) * size_t(r.channels()));
    return a;
}

void writeWav(const std::string& path, const Audio& audio, int sampleFormat) {
    WavWriter w(path, audio.sampleRate, audio.channels, sampleFormat);
    w.write(audio.samples.data(), audio.frames());
    w.close();
}

} // namespace cli
