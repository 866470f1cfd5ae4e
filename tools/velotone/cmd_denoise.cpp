// "denoise": spectral noise reduction. The noise profile is learned from the first seconds of
// IN, loaded from (and saved to) a profile file, or tracked as the file plays; the output is
// aligned with the input and has its length.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in, out, profile;
    float reductionDb = 10.0f, thresholdDb = 0.0f, smoothingMs = 150.0f, oversubtraction = 5.0f;
    float transient = 1.0f, residual = 0.0f;
    double learnSeconds = 0.0;
    bool adaptive = false, noiseOnly = false;
};

struct DenoiseDel {
    void operator()(VtDenoise* h) const { DeleteDenoise(h); }
};
using DenoisePtr = std::unique_ptr<VtDenoise, DenoiseDel>;

DenoisePtr open(uint32_t rate, int channels, std::vector<unsigned char>& profile) {
    DenoisePtr h(NewDenoise(int32_t(rate), channels, profile.data()));
    if (!h)
        throw std::runtime_error("cannot create the denoiser (out of memory)");
    return h;
}

bool loadProfile(const std::string& path, std::vector<unsigned char>& profile) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)),
                                     std::istreambuf_iterator<char>());
    if (bytes.size() != profile.size())
        throw cli::UsageError("'" + path + "' is not a noise profile (" +
                              std::to_string(profile.size()) + " bytes expected)");
    profile = std::move(bytes);
    return true;
}

void saveProfile(const std::string& path, const std::vector<unsigned char>& profile) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(profile.data()), std::streamsize(profile.size()));
    if (!f)
        throw std::runtime_error("cannot write the noise profile '" + path + "'");
}

// Averages the first `seconds` of IN into the profile (a stretch that holds only noise).
int64_t learn(const std::string& in, double seconds, std::vector<unsigned char>& profile) {
    cli::AudioReader r(in);
    DenoisePtr h = open(r.sampleRate(), r.channels(), profile);
    Denoise_setparam(h.get(), VT_DENOISE_LEARN_PROFILE, 1.0f);
    const int64_t want = std::min<int64_t>(int64_t(seconds * r.sampleRate()), r.frames());
    const int64_t block = 4096;
    std::vector<float> x(size_t(block) * size_t(r.channels())), y(x.size());
    int64_t done = 0;
    for (int64_t n; done < want && (n = r.read(x.data(), std::min(block, want - done))) > 0;) {
        Denoise_process(h.get(), x.data(), y.data(), int32_t(n));
        done += n;
    }
    return done; // the profile reaches the buffer when h is deleted
}

double rmsDb(double sumSquares, int64_t samples) {
    return samples > 0 && sumSquares > 0 ? 10.0 * std::log10(sumSquares / double(samples))
                                         : -HUGE_VAL;
}

int denoise(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& r = job.in();
    if (r.channels() < 1 || r.channels() > 8)
        throw cli::UsageError("the denoiser takes 1 to 8 channels; '" + o.in + "' has " +
                              std::to_string(r.channels()));
    std::vector<unsigned char> profile(Denoise_getnpsize(), 0);
    std::string source = "none";
    if (!o.profile.empty() && loadProfile(o.profile, profile))
        source = "'" + o.profile + "'";
    if (o.learnSeconds > 0.0) {
        const int64_t frames = learn(o.in, o.learnSeconds, profile);
        char text[96];
        std::snprintf(text, sizeof text, "the first %.2f s of the input",
                      double(frames) / r.sampleRate());
        source = text;
    }
    if (o.adaptive)
        source = "tracked (adaptive)";

    DenoisePtr h = open(r.sampleRate(), r.channels(), profile);
    VtDenoise* d = h.get();
    Denoise_setparam(d, VT_DENOISE_REDUCTION_DB, o.reductionDb);
    Denoise_setparam(d, VT_DENOISE_THRESHOLD_DB, o.thresholdDb);
    Denoise_setparam(d, VT_DENOISE_SMOOTHING_MS, o.smoothingMs);
    Denoise_setparam(d, VT_DENOISE_MAX_OVERSUBTRACTION, o.oversubtraction);
    Denoise_setparam(d, VT_DENOISE_TRANSIENT_SENSITIVITY, o.transient);
    Denoise_setparam(d, VT_DENOISE_RESIDUAL_SHAPING, o.residual);
    Denoise_setparam(d, VT_DENOISE_ADAPTIVE, o.adaptive ? 1.0f : 0.0f);
    Denoise_setparam(d, VT_DENOISE_NOISE_ONLY, o.noiseOnly ? 1.0f : 0.0f);
    cli::AudioWriter& w = job.openNearestOutput();

    const size_t C = size_t(r.channels());
    const int64_t block = 4096;
    std::vector<float> out(size_t(std::max<int64_t>(block, 2048)) * C);
    double inSq = 0, outSq = 0;
    auto account = [&](const float* x, size_t n, double& sum) {
        for (size_t i = 0; i < n; ++i)
            sum += double(x[i]) * double(x[i]);
    };
    // The library drops its own 2048-frame latency and its flush returns the held frames, so
    // the output lines up with the input without a silent tail.
    const int64_t inputFrames = job.stream("denoise", block, [&](float* x, int64_t n, int64_t) {
        account(x, size_t(n) * C, inSq);
        const int32_t got = Denoise_process(d, x, out.data(), int32_t(n));
        account(out.data(), size_t(got) * C, outSq);
        job.write(out.data(), got);
    });
    const int32_t tail = Denoise_flush(d, out.data());
    account(out.data(), size_t(tail) * C, outSq);
    job.write(out.data(), tail);
    h.reset(); // saves the profile into the buffer
    job.commit();
    if (!o.profile.empty())
        saveProfile(o.profile, profile);

    const int64_t samples = inputFrames * int64_t(C);
    std::printf("%s: %lld frames, noise profile: %s, reduction %.1f dB\n", o.out.c_str(),
                static_cast<long long>(w.framesWritten()), source.c_str(), double(o.reductionDb));
    std::printf("level: input %.2f dBFS RMS, output %.2f dBFS RMS\n", rmsDb(inSq, samples),
                rmsDb(outSq, samples));
    if (source == "none")
        std::printf("no noise profile: the audio passed unchanged (use --learn, --profile or "
                    "--adaptive)\n");
    if (!o.profile.empty())
        std::printf("profile saved to '%s'\n", o.profile.c_str());
    return 0;
}

cli::Register reg{
    {"denoise",
     "spectral noise reduction with a learned, stored or tracked noise profile",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         cli::addRangeOption(app, "--learn", o->learnSeconds,
                             "learn the noise from the first SECONDS of IN (noise only)", 0.0,
                             3600.0);
         app.add_option("--profile", o->profile,
                        "noise-profile file: used when it exists, saved at the end");
         app.add_flag("--adaptive", o->adaptive, "track the noise continuously");
         app.add_flag("--noise-only", o->noiseOnly, "output only what is removed");
         cli::addRangeOption(app, "--reduction", o->reductionDb,
                             "how far removed noise is lowered, dB", 0.0f, 60.0f);
         cli::addRangeOption(app, "--threshold", o->thresholdDb,
                             "raise (or lower) the noise estimate, dB", -20.0f, 20.0f);
         cli::addRangeOption(app, "--smoothing-ms,--smoothing", o->smoothingMs,
                             "smoothing of rising bin power, ms (0: off)", 0.0f, 2000.0f);
         cli::addRangeOption(app, "--oversubtraction", o->oversubtraction,
                             "largest masking-driven over-subtraction (1: off)", 1.0f, 20.0f);
         cli::addRangeOption(app, "--transient", o->transient,
                             "transient sensitivity (1: off, up to 4.9)", 1.0f, 4.9f);
         cli::addRangeOption(app, "--residual", o->residual,
                             "flattening of the residual noise, percent", 0.0f, 100.0f);
         return [o] { return denoise(*o); };
     },
     {{"{noisy}", "{out}/denoise.wav", "--learn", "1", "--reduction", "18"}}}};

} // namespace
