// "resample": sample-rate, format and mono/stereo conversion through the byte-buffer converters
// (SRC with the own resampler, SRC2 with libsoxr), the path hosts use.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

// The recommended own settings (see the README's resampling results).
constexpr int32_t kAttenuationDb = 140, kTransitionHz = 2000, kBaseLength = 1023;

struct Options {
    std::string in, out;
    int32_t rate = 0;
    std::string engine = "own";
    std::string format; // empty: the input's
    int channels = 0;   // 0: the input's
    double gainDb = 0.0;
    bool gain = false;
};

const std::map<std::string, int> kFormats = {{"u8", VT_FORMAT_UINT8},
                                             {"s16", VT_FORMAT_INT16},
                                             {"s24", VT_FORMAT_INT24},
                                             {"s32", VT_FORMAT_INT32},
                                             {"f32", VT_FORMAT_FLOAT32}};

int bytesOf(int format) {
    return format == VT_FORMAT_INT24   ? 3
           : format == VT_FORMAT_UINT8 ? 1
           : format == VT_FORMAT_INT16 ? 2
                                       : 4;
}

bool rawContainer(const std::string& path) {
    const auto dot = path.find_last_of('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".wav" || ext == ".w64";
}

struct SrcDeleter {
    void operator()(VtSrc* h) const { DeleteSRC(h); }
};

int resample(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& reader = job.in();
    const int32_t inRate = int32_t(reader.sampleRate());
    const int inChannels = reader.channels();
    const int outChannels = o.channels ? o.channels : inChannels;
    if (outChannels != inChannels && inChannels > 2)
        throw cli::UsageError("--channels converts only between mono and stereo; the input has " +
                              std::to_string(inChannels) + " channels");
    const bool own = o.engine == "own";
    if (own && inRate != o.rate &&
        !SRC_supported(inRate, o.rate, kAttenuationDb, kTransitionHz, kBaseLength))
        throw cli::UsageError("the own resampler does not support " + std::to_string(inRate) +
                              " -> " + std::to_string(o.rate) +
                              " Hz (with g = gcd of the rates, the lower rate / g must "
                              "be 1, even or a multiple of 3); use --engine soxr");
    const int fileFormat = o.format.empty() ? reader.sampleFormat() : kFormats.at(o.format);
    // The converter writes the file's encoding directly where the container is little-endian PCM.
    const int outFormat = rawContainer(o.out) ? fileFormat : VT_FORMAT_FLOAT32;
    std::unique_ptr<VtSrc, SrcDeleter> h(
        own ? NewSRC(inRate, o.rate, inChannels, outChannels, VT_FORMAT_FLOAT32, outFormat,
                     kAttenuationDb, kTransitionHz, kBaseLength)
            : NewSRC2(inRate, o.rate, inChannels, outChannels, VT_FORMAT_FLOAT32, outFormat, 0));
    if (!h)
        throw cli::UsageError("out of memory");
    if (o.gain)
        SRC2_normalize(h.get(), std::pow(10.0, o.gainDb / 20.0), 1);

    cli::AudioWriter& writer = job.openOutput(outChannels, fileFormat, uint32_t(o.rate));
    const double ratio = double(o.rate) / inRate;
    // Room for one call, from the header's bounds.
    const double d = (kAttenuationDb - 7.95) / 14.36;
    const int64_t slack =
        int64_t(4.0 * o.rate *
                ((kBaseLength + 16.0) / std::max(inRate, o.rate) + 2.0 * d / kTransitionHz)) +
        16;
    const int outBytes = bytesOf(outFormat);
    const int64_t frameBytes = int64_t(outBytes) * outChannels;
    std::vector<uint8_t> out;
    int64_t framesOut = 0;
    // Output room for a call of frames after framesBefore, from the header's bounds: per call for
    // SRC, from the running totals for SRC2.
    auto room = [&](int64_t frames, int64_t framesBefore) {
        const int64_t n =
            own ? int64_t(std::floor(double(frames) * ratio)) + slack + 2
                : int64_t(std::floor(double(framesBefore + frames) * ratio)) + 1 - framesOut;
        const size_t bytes = size_t(std::max<int64_t>(n, 0) * frameBytes) + 64;
        if (out.size() < bytes)
            out.resize(bytes);
        return out.data();
    };
    auto emit = [&](uint32_t bytes) {
        if (bytes == 0)
            return;
        if (outFormat == fileFormat)
            writer.writeRaw(out.data(), bytes);
        else
            writer.write(reinterpret_cast<const float*>(out.data()), bytes / (4 * outChannels));
        framesOut += bytes / frameBytes;
    };
    const int64_t framesIn =
        job.stream("resample", cli::kBlockFrames, [&](float* x, int64_t n, int64_t start) {
            uint32_t bytes = 0;
            SRC_process(h.get(), x, uint32_t(n * inChannels * 4), room(n, start), &bytes);
            emit(bytes);
        });
    uint32_t bytes = 0;
    // The tail stays within the bound of an empty call plus 2 frames.
    SRC_flush(h.get(), room(0, framesIn), &bytes);
    emit(bytes);
    job.commit();
    std::printf("%s: %lld frames at %d Hz -> %lld frames at %d Hz (%s, %d channel%s)\n",
                o.out.c_str(), static_cast<long long>(framesIn), inRate,
                static_cast<long long>(framesOut), o.rate, own ? "own resampler" : "libsoxr",
                outChannels, outChannels == 1 ? "" : "s");
    return 0;
}

cli::Register reg{
    {"resample",
     "change sample rate, sample format and mono/stereo through the byte-buffer converters",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         app.add_option("--rate", o->rate, "output sample rate in Hz")
             ->required()
             ->check(CLI::Range(1000, 768000));
         app.add_option("--engine", o->engine,
                        "own: the rational resampler (140 dB, 2000 Hz transition); soxr: libsoxr, "
                        "28-bit")
             ->check(CLI::IsMember({"own", "soxr"}))
             ->capture_default_str();
         app.add_option("--format", o->format, "output sample format (default: the input's)")
             ->check(CLI::IsMember({"u8", "s16", "s24", "s32", "f32"}));
         app.add_option("--channels", o->channels, "output channels (default: the input's)")
             ->check(CLI::IsMember({1, 2}));
         app.add_option_function<double>(
                "--gain",
                [o](double db) {
                    o->gainDb = db;
                    o->gain = true;
                },
                "gain in dB, output clipped to full scale")
             ->check(CLI::Range(-60.0, 40.0));
         return [o] { return resample(*o); };
     },
     {{"{in}", "{out}/resample-48k.wav", "--rate", "48000"},
      {"{in}", "{out}/resample-soxr-32k-mono.wav", "--rate", "32000", "--engine", "soxr",
       "--format", "s16", "--channels", "1", "--gain", "-3"}}}};

} // namespace
