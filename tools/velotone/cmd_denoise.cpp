// "denoise": spectral noise reduction. The noise profile is learned from the first seconds of
// IN, loaded from (and saved to) a profile file, or tracked as the file plays; the output is
// aligned with the input and has its length.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

// Streams a recording through the library's spectral denoiser, guided by a noise profile that is
// loaded, learned or tracked. denoise() settles the profile first, through loadProfile() or
// learn(), then opens a second handle for the audio, streams and flushes it, commits the output
// and saves a newly learned profile last. The stages share one byte buffer, which open() hands to
// the library as a raw pointer. The library writes into it when a handle is deleted, so the buffer
// must outlive each handle, and the order of deletions and reads matters.
struct Options {
    std::string in, out, profile, noise;
    float reductionDb = 10.0f, thresholdDb = 0.0f, smoothingMs = 150.0f, oversubtraction = 5.0f;
    float transient = 1.0f, residual = 0.0f;
    double learnSeconds = 0.0, learnFrom = -1.0, learnTo = -1.0;
    bool adaptive = false, noiseOnly = false;
};

// Deleting the handle does more than free it: that is when a learned profile arrives in the
// caller's buffer, so the place where a DenoisePtr ends or is reset decides when the profile can
// be read.
struct DenoiseDel {
    void operator()(VtDenoise* h) const { DeleteDenoise(h); }
};
using DenoisePtr = std::unique_ptr<VtDenoise, DenoiseDel>;

// The handle works on the vector's own storage, so the caller must neither resize the vector nor
// let it die while the handle exists.
DenoisePtr open(uint32_t rate, int channels, std::vector<unsigned char>& profile) {
    DenoisePtr h(NewDenoise(int32_t(rate), channels, profile.data()));
    if (!h)
        throw std::runtime_error("cannot create the denoiser (out of memory)");
    return h;
}

// A profile file: this magic, the sample rate and channel count it was learned at (u32 each,
// little-endian), then the denoiser's profile buffer.
constexpr char kMagic[8] = {'V', 'T', 'N', 'O', 'I', 'S', 'E', '1'};
// 8 bytes of magic and two 4-byte integers make 16, the offset at which the profile bytes start.
constexpr size_t kHeader = sizeof kMagic + 8;

// Assembling the value byte by byte makes it independent of the machine's byte order and
// alignment. The casts come before the shifts so that a high top byte is not shifted into the sign
// bit of an int. Bytes 44 AC 00 00 (hex) give 68 + 172 * 256 = 44100.
uint32_t readU32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Counterpart of readU32, lowest byte first: 48000 is BB80 in hex and is appended as 80 BB 00 00.
void putU32(std::string& s, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        s += char((v >> (8 * k)) & 0xFF);
}

// Loads path into profile when it exists; refuses a file that is no profile or was learned at
// another rate or channel count. Returns whether it existed.
bool loadProfile(const std::string& path, uint32_t rate, int channels,
                 std::vector<unsigned char>& profile) {
    // With an error code, exists() returns false instead of throwing when the path cannot be
    // examined, so that case is reported to the caller as an absent file.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return false;
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw cli::UsageError("--profile '" + path + "' cannot be read");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. Stream buffer iterators deliver the raw bytes, without skipping whitespace.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)),
                                     std::istreambuf_iterator<char>());
    // The size is compared first, so the magic comparison never runs past the end of a short file.
    // An exact match is required, which also refuses a profile whose size differs from the one the
    // library asks for now.
    if (bytes.size() != kHeader + profile.size() ||
        !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
        throw cli::UsageError("--profile '" + path + "' is not a noise profile of this tool");
    const uint32_t fileRate = readU32(bytes.data() + 8), fileChannels = readU32(bytes.data() + 12);
    if (fileRate != rate || fileChannels != uint32_t(channels))
        throw cli::UsageError("--profile '" + path + "' was learned at " +
                              std::to_string(fileRate) + " Hz with " +
                              std::to_string(fileChannels) + " channel(s); the audio has " +
                              std::to_string(rate) + " Hz and " + std::to_string(channels));
    // Copying into the existing storage keeps the vector's size, and the size check above
    // guarantees that the bytes fill it exactly.
    std::copy(bytes.begin() + long(kHeader), bytes.end(), profile.begin());
    return true;
}

// Writes the layout loadProfile() expects: magic, rate, channels, profile bytes. Any change here
// must be made there and in kHeader too.
std::string profileFile(uint32_t rate, int channels, const std::vector<unsigned char>& profile) {
    std::string s(kMagic, sizeof kMagic);
    putU32(s, rate);
    putU32(s, uint32_t(channels));
    s.append(reinterpret_cast<const char*>(profile.data()), profile.size());
    return s;
}

// Averages frames start .. end of path (a stretch that holds only noise) into the profile;
// returns the frames learned from.
int64_t learn(const std::string& path, double startSeconds, double endSeconds,
              std::vector<unsigned char>& profile) {
    // A reader of its own leaves the position of the job's reader alone when the noise is learned
    // from the input itself.
    cli::AudioReader r(path);
    // Seconds become frame numbers, with the end held to the file's length: 0.5 s to 1e9 s of a 10
    // s file at 44100 Hz gives frames 22050 up to, but not including, 441000.
    const int64_t first = std::llround(startSeconds * r.sampleRate());
    const int64_t last = std::min<int64_t>(std::llround(endSeconds * r.sampleRate()), r.frames());
    // This also catches an empty file, a start beyond the end of the audio and a range so short
    // that both ends round to the same frame.
    if (first >= last)
        throw cli::UsageError(path + " has no audio between " + cli::number(startSeconds) +
                              " and " + cli::number(endSeconds) + " s to learn the noise from");
    // The profile averages from scratch.
    std::fill(profile.begin(), profile.end(), 0);
    DenoisePtr h = open(r.sampleRate(), r.channels(), profile);
    Denoise_setparam(h.get(), VT_DENOISE_LEARN_PROFILE, 1.0f);
    const int64_t block = 4096;
    // y only receives the processed audio, which is discarded; learning is done for the profile
    // alone.
    std::vector<float> x(size_t(block) * size_t(r.channels())), y(x.size());
    int64_t at = 0;
    // Reading starts at the beginning of the file and runs through the frames before the range
    // without using them. The min() stops the last read at the end of the range.
    for (int64_t n; at < last && (n = r.read(x.data(), std::min(block, last - at))) > 0;) {
        // Counts the frames of this block that lie before the range. With first = 5000 and full
        // blocks, the first block skips all 4096 frames and is not processed, the second skips 904
        // and later ones skip none, because the negative difference is clamped to 0.
        const int64_t skip = std::clamp<int64_t>(first - at, 0, n);
        if (skip < n)
            Denoise_process(h.get(), x.data() + size_t(skip) * size_t(r.channels()), y.data(),
                            int32_t(n - skip));
        at += n;
    }
    return last - first; // the profile reaches the buffer when h is deleted
}

// Ten times the logarithm of the mean square equals twenty times that of the RMS, so no root is
// needed: a mean square of 0.25 gives about -6.02 dB. Silence or zero samples give minus infinity
// instead of a division by zero or the logarithm of zero.
double rmsDb(double sumSquares, int64_t samples) {
    return samples > 0 && sumSquares > 0 ? 10.0 * std::log10(sumSquares / double(samples))
                                         : -HUGE_VAL;
}

int denoise(const Options& o) {
    // The defaults of -1 stand for "not given", which leaves 0 usable as a real start time.
    const bool learnRange = o.learnFrom >= 0 || o.learnTo >= 0;
    // --noise on its own counts as learning; its whole length is then used.
    const bool learns = o.learnSeconds > 0 || learnRange || !o.noise.empty();
    if (learnRange && !(o.learnTo > o.learnFrom && o.learnFrom >= 0))
        throw cli::UsageError("--learn-from and --learn-to take a start and a later end, seconds");
    if (!o.profile.empty())
        cli::checkSideFile(o.profile, "--profile", {o.in, o.out, o.noise});
    if (!o.noise.empty())
        cli::checkDistinct(o.noise, o.out);
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& r = job.in();
    if (r.channels() < 1 || r.channels() > 8)
        throw cli::UsageError("the denoiser takes 1 to 8 channels; '" + o.in + "' has " +
                              std::to_string(r.channels()));
    std::vector<unsigned char> profile(Denoise_getnpsize(), 0);
    std::string source = "none";
    // An existing profile file is checked even when a new profile is about to be learned, so a
    // file that does not match stops the run before it could be replaced.
    const bool loaded =
        !o.profile.empty() && loadProfile(o.profile, r.sampleRate(), r.channels(), profile);
    // An absent profile file is an error only when nothing will be learned; otherwise the run goes
    // on and creates it at the end.
    if (loaded)
        source = "'" + o.profile + "'";
    else if (!o.profile.empty() && !learns)
        throw cli::UsageError("--profile '" + o.profile +
                              "' does not exist; learn one with --learn, --learn-from/--learn-to "
                              "or --noise to create it");
    // This reader only compares the format; learn() opens the recording again. The match is needed
    // because learn() creates its handle with the recording's rate and channel count, while the
    // result is used with those of the input.
    if (!o.noise.empty()) {
        cli::AudioReader noise(o.noise);
        if (noise.sampleRate() != r.sampleRate() || noise.channels() != r.channels())
            throw cli::UsageError(
                "--noise '" + o.noise + "' has " + std::to_string(noise.sampleRate()) + " Hz and " +
                std::to_string(noise.channels()) + " channel(s); '" + o.in + "' has " +
                std::to_string(r.sampleRate()) + " Hz and " + std::to_string(r.channels()));
    }
    if (learns) {
        const std::string& from = o.noise.empty() ? o.in : o.noise;
        const double start = learnRange ? o.learnFrom : 0.0;
        // An explicit range comes first, then --learn, then the whole recording. The 1e9 seconds
        // are cut to the real length inside learn().
        const double end = learnRange           ? o.learnTo
                           : o.learnSeconds > 0 ? o.learnSeconds
                                                : 1e9; // all of --noise
        // learn() clears the buffer before averaging, so a profile loaded above is replaced, not
        // refined.
        const int64_t frames = learn(from, start, end, profile);
        char text[160];
        std::snprintf(text, sizeof text, "%.2f s of %s from %.2f s",
                      double(frames) / r.sampleRate(),
                      o.noise.empty() ? "the input" : "the noise recording", start);
        source = text;
    }
    // Tracking rewrites the description even without a starting profile, so the "none" test at the
    // end holds only when there was no noise source whatsoever.
    if (o.adaptive)
        source =
            loaded || learns ? "tracked (adaptive), starting from " + source : "tracked (adaptive)";

    // Must come after learn() has returned: its handle is deleted by then, and the buffer holds
    // the learned profile this new handle starts from.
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
    // The output is opened only after the format, the profile and the handle have been accepted,
    // so the refusals above come before this step.
    cli::AudioWriter& w = job.openNearestOutput();

    const size_t C = size_t(r.channels());
    const int64_t block = 4096;
    // Serves both the blocks and the flush, which can return up to 2048 held frames. The max()
    // keeps room for that tail should the block size ever be lowered; for stereo the buffer holds
    // 8192 floats.
    std::vector<float> out(size_t(std::max<int64_t>(block, 2048)) * C);
    double inSq = 0, outSq = 0;
    // Adds up all channels together, so the totals must later be divided by samples, not frames.
    auto account = [&](const float* x, size_t n, double& sum) {
        for (size_t i = 0; i < n; ++i)
            sum += double(x[i]) * double(x[i]);
    };
    // The library drops its own 2048-frame latency and its flush returns the held frames, so
    // the output lines up with the input without a silent tail.
    const int64_t inputFrames = job.stream("denoise", block, [&](float* x, int64_t n, int64_t) {
        account(x, size_t(n) * C, inSq);
        // got can be smaller than n while the library holds frames back, so measuring and writing
        // go by got.
        const int32_t got = Denoise_process(d, x, out.data(), int32_t(n));
        account(out.data(), size_t(got) * C, outSq);
        job.write(out.data(), got);
    });
    // Fetches the frames still held after the last block; without this the end of the output would
    // be missing.
    const int32_t tail = Denoise_flush(d, out.data());
    account(out.data(), size_t(tail) * C, outSq);
    job.write(out.data(), tail);
    // Deletes the handle before profileFile() reads the buffer, since deletion is when the library
    // writes to it. d dangles from here on.
    h.reset();
    // A newly learned profile is kept; a loaded one, or one the tracking moved, is left as it
    // was.
    const bool save = !o.profile.empty() && learns;
    // The audio is committed before the profile is written, so if the commit throws, the profile
    // file is left as it was.
    job.commit();
    if (save)
        cli::writeFileAtomically(o.profile, profileFile(r.sampleRate(), r.channels(), profile));

    // One sample count serves both levels because the output has the input's length.
    const int64_t samples = inputFrames * int64_t(C);
    std::printf("%s: %lld frames, noise profile: %s, reduction %.1f dB\n", o.out.c_str(),
                static_cast<long long>(w.framesWritten()), source.c_str(), double(o.reductionDb));
    std::printf("level: input %.2f dBFS RMS, output %.2f dBFS RMS\n", rmsDb(inSq, samples),
                rmsDb(outSq, samples));
    if (source == "none")
        std::printf("no noise profile: the audio passed unchanged (use --learn, --learn-from, "
                    "--noise, --profile or --adaptive)\n");
    if (save)
        std::printf("profile saved to '%s'\n", o.profile.c_str());
    return 0;
}

cli::Register reg{
    {"denoise",
     "spectral noise reduction with a learned, stored or tracked noise profile",
     [](CLI::App& app) -> cli::Action {
         // The options are bound to fields of this object and filled in after the lambda has
         // returned; the copy of the pointer in the returned action keeps it alive until the
         // command runs.
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         auto* learnFirst = cli::addRangeOption(
             app, "--learn", o->learnSeconds,
             "learn the noise from the first SECONDS of IN (noise only)", 0.0, 3600.0);
         auto* from = app.add_option("--learn-from", o->learnFrom,
                                     "learn the noise from IN starting here, seconds")
                          ->check(cli::inRange(0.0, 86400.0))
                          ->excludes(learnFirst);
         auto* to = app.add_option("--learn-to", o->learnTo,
                                   "... up to here, seconds (a stretch that holds only noise)")
                        ->check(cli::inRange(0.0, 86400.0))
                        ->excludes(learnFirst);
         // Requiring each other makes the parser refuse a lone start or end; denoise() still has
         // to check that the end is later than the start.
         from->needs(to);
         to->needs(from);
         app.add_option("--noise", o->noise,
                        "learn the noise from all of this recording (same rate and channels), "
                        "or from --learn/--learn-from ... of it")
             ->check(CLI::ExistingFile);
         app.add_option("--profile", o->profile,
                        "noise-profile file: used when it exists; written when the noise is "
                        "learned (--learn, --learn-from, --noise)");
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
