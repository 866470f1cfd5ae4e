// "resample": sample-rate, format and mono/stereo conversion through the byte-buffer converters
// (SRC with the own resampler, SRC2 with libsoxr), the path hosts use.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "cli.h"
#include "io_options.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

// The recommended own settings (see the README's resampling results).
constexpr int32_t kAttenuationDb = 140, kTransitionHz = 2000, kBaseLength = 1023;

struct Options {
    std::string in, out;
    int32_t rate = 0;
    std::string engine = "own";
    bool engineGiven = false;
    std::string format; // empty: the input's
    int channels = 0;   // 0: the input's
    double gainDb = 0.0;
    bool gain = false;
};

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

// Where the own resampler's passband ends, in Hz, from its filter design: its lowpass runs at
// F times the higher rate and gets a transition no wider than kTransitionHz, centred on half the
// input rate going up and below half the output rate going down.
double ownPassbandEdge(int64_t inRate, int64_t outRate) {
    const bool up = outRate > inRate;
    const int64_t g = std::gcd(inRate, outRate);
    const int64_t q = up ? inRate / g : outRate / g;
    const int64_t factor = q == 1 ? 1 : q % 2 == 0 ? 2 : 3;
    const double mid = double(factor) * double(up ? outRate : inRate);
    const double d = (kAttenuationDb - 7.95) * 0.06963788300835655;
    double width = 0;
    for (int64_t n = kBaseLength;; n *= 2) {
        const int64_t taps = n % 2 == 0 ? n - 1 : n;
        width = mid * d / double(taps - 1);
        if (kTransitionHz > width)
            break;
    }
    return up ? double(inRate) / 2 - width / 2 : double(outRate) / 2 - width;
}

// The own resampler's delay in output frames: where a band-limited pulse comes out against
// where it went in.
double ownDelay(int32_t inRate, int32_t outRate) {
    std::unique_ptr<VtSrc, SrcDeleter> h(NewSRC(inRate, outRate, 1, 1, VT_FORMAT_FLOAT32,
                                                VT_FORMAT_FLOAT32, kAttenuationDb, kTransitionHz,
                                                kBaseLength));
    if (!h)
        return 0;
    const double ratio = double(outRate) / inRate;
    const int64_t at = std::max<int64_t>(4096, int64_t(8.0 / std::min(1.0, ratio)) * 512);
    std::vector<float> in(size_t(2 * at), 0.0f);
    const double fc = 0.2 * std::min(1.0, ratio); // of the input rate
    for (int64_t i = -400; i <= 400; ++i) {
        const double x = double(i);
        const double v = i == 0 ? 2 * fc : std::sin(2 * M_PI * fc * x) / (M_PI * x);
        in[size_t(at + i)] = float(v * (0.5 + 0.5 * std::cos(M_PI * x / 400)));
    }
    std::vector<float> out;
    std::vector<uint8_t> buf(size_t(double(in.size()) * ratio + 65536) * 4);
    uint32_t bytes = 0;
    SRC_process(h.get(), in.data(), uint32_t(in.size() * 4), buf.data(), &bytes);
    out.insert(out.end(), reinterpret_cast<float*>(buf.data()),
               reinterpret_cast<float*>(buf.data() + bytes));
    SRC_flush(h.get(), buf.data(), &bytes);
    out.insert(out.end(), reinterpret_cast<float*>(buf.data()),
               reinterpret_cast<float*>(buf.data() + bytes));
    if (out.size() < 3)
        return 0;
    size_t k = 1;
    for (size_t i = 1; i + 1 < out.size(); ++i)
        if (std::fabs(out[i]) > std::fabs(out[k]))
            k = i;
    k = std::clamp<size_t>(k, 1, out.size() - 2);
    const double a = double(out[k - 1]), b = double(out[k]), c = double(out[k + 1]),
                 den = a - 2 * b + c;
    const double peak = double(k) + (den != 0 ? 0.5 * (a - c) / den : 0.0);
    return peak - double(at) * ratio;
}

int resample(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& reader = job.in();
    const int32_t inRate = int32_t(reader.sampleRate());
    const int inChannels = reader.channels();
    const int outChannels = o.channels ? o.channels : inChannels;
    if (outChannels != inChannels && inChannels > 2)
        throw cli::UsageError("--channels converts only between mono and stereo; the input has " +
                              std::to_string(inChannels) + " channels");
    bool own = o.engine == "own";
    if (own && inRate != o.rate &&
        !SRC_supported(inRate, o.rate, kAttenuationDb, kTransitionHz, kBaseLength))
        throw cli::UsageError("the own resampler does not support " + std::to_string(inRate) +
                              " -> " + std::to_string(o.rate) +
                              " Hz (with g = gcd of the rates, the lower rate / g must "
                              "be 1, even or a multiple of 3); use --engine soxr");
    // Below a few kHz the own filter's transition leaves little of the band: use libsoxr then.
    if (own && inRate != o.rate) {
        const double edge = ownPassbandEdge(inRate, o.rate);
        const double nyquist = std::min(inRate, o.rate) / 2.0;
        if (edge < 0.5 * nyquist) {
            if (o.engineGiven)
                throw cli::UsageError("the own resampler would keep only " +
                                      std::to_string(int(std::max(edge, 0.0))) + " Hz of the " +
                                      std::to_string(int(nyquist)) + " Hz band between " +
                                      std::to_string(inRate) + " and " + std::to_string(o.rate) +
                                      " Hz; use --engine soxr");
            cli::note("the own resampler would keep only %d Hz of the %d Hz band; using libsoxr",
                      int(std::max(edge, 0.0)), int(nyquist));
            own = false;
        }
    }
    // The input's format falls back to the nearest the container holds; a named one must fit.
    cli::AudioWriter& writer =
        o.format.empty()
            ? job.openNearestOutput(outChannels, uint32_t(o.rate))
            : job.openOutput(outChannels, cli::formatCodeNamed(o.format), uint32_t(o.rate));
    const int fileFormat = writer.sampleFormat();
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
    // The own resampler comes out late and long; like libsoxr's, the output starts with the
    // input's first frame and holds input frames x ratio (rounded).
    int64_t toDrop =
        own && inRate != o.rate ? std::max<int64_t>(0, std::llround(ownDelay(inRate, o.rate))) : 0;
    const int64_t expected = std::llround(double(reader.frames()) * ratio);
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
        int64_t frames = int64_t(bytes) / frameBytes, first = 0;
        const int64_t drop = std::min(toDrop, frames);
        toDrop -= drop;
        first = drop;
        frames -= drop;
        if (own)
            frames = std::min(frames, expected - framesOut);
        if (frames <= 0)
            return;
        const uint8_t* start = out.data() + first * frameBytes;
        if (outFormat == fileFormat)
            writer.writeRaw(start, frames * frameBytes);
        else
            writer.write(reinterpret_cast<const float*>(start), frames);
        framesOut += frames;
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
             ->check(cli::inRange(1000, 768000));
         auto* engine =
             app.add_option(
                    "--engine", o->engine,
                    "own: the rational resampler (140 dB, 2000 Hz transition); soxr: libsoxr, "
                    "28-bit")
                 ->check(CLI::IsMember({"own", "soxr"}))
                 ->capture_default_str();
         cli::addSampleFormatOption(app, "--format", o->format,
                                    "output sample format (default: the input's)");
         app.add_option("--channels", o->channels, "output channels (default: the input's)")
             ->check(CLI::IsMember({1, 2}));
         app.add_option_function<double>(
                "--gain",
                [o](double db) {
                    o->gainDb = db;
                    o->gain = true;
                },
                "gain in dB, output clipped to full scale")
             ->check(cli::inRange(-60.0, 40.0));
         return [o, engine] {
             o->engineGiven = engine->count() > 0;
             return resample(*o);
         };
     },
     {{"{in}", "{out}/resample-48k.wav", "--rate", "48000"},
      {"{in}", "{out}/resample-soxr-32k-mono.wav", "--rate", "32000", "--engine", "soxr",
       "--format", "s16", "--channels", "1", "--gain", "-3"}}}};

} // namespace
