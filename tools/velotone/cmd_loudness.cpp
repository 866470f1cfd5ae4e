// "loudness": ReplayGain track gain, EBU R128 integrated loudness and loudness range, sample and
// true peak of a file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in;
    bool json = false;
};

struct EbuDeleter {
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
struct LoudnessDeleter {
    void operator()(VtLoudness* h) const { DeleteLoudness(h); }
};

double toDb(double linear) {
    return linear > 0 ? 20 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

// JSON has no infinities: silence reads null.
std::string jsonNumber(double v) {
    if (!std::isfinite(v))
        return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

int loudness(const Options& o) {
    cli::AudioReader r(o.in);
    const int channels = r.channels();
    std::unique_ptr<ebur128_state, EbuDeleter> ebu(ebur128_init(
        unsigned(channels), r.sampleRate(),
        EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK));
    if (!ebu)
        throw cli::UsageError("EBU R128 measurement cannot handle this channel count or rate");
    std::unique_ptr<VtLoudness, LoudnessDeleter> rg(NewLoudness(channels, int32_t(r.sampleRate())));
    bool replayGain = rg != nullptr;

    cli::Progress progress("loudness", r.frames());
    std::vector<float> block(size_t(4096) * size_t(channels));
    int64_t done = 0;
    for (int64_t n; (n = r.read(block.data(), 4096)) > 0; done += n) {
        ebur128_add_frames_float(ebu.get(), block.data(), size_t(n));
        if (replayGain)
            replayGain = Loudness_write(rg.get(), block.data(), uint32_t(n * channels));
        progress.update(done + n);
    }
    progress.finish();

    const float gain = replayGain ? Loudness_value(rg.get()) : VT_LOUDNESS_NO_RESULT;
    const bool haveGain = gain != VT_LOUDNESS_NO_RESULT;
    double integrated = -std::numeric_limits<double>::infinity(), range = 0;
    ebur128_loudness_global(ebu.get(), &integrated);
    ebur128_loudness_range(ebu.get(), &range);
    double samplePeak = 0, truePeak = 0;
    for (int c = 0; c < channels; ++c) {
        double p = 0;
        if (ebur128_sample_peak(ebu.get(), unsigned(c), &p) == EBUR128_SUCCESS)
            samplePeak = std::max(samplePeak, p);
        if (ebur128_true_peak(ebu.get(), unsigned(c), &p) == EBUR128_SUCCESS)
            truePeak = std::max(truePeak, p);
    }

    if (o.json) {
        std::printf(
            "{\"file\": %s, \"replaygain_track_gain_db\": %s, \"integrated_lufs\": %s, "
            "\"loudness_range_lu\": %s, \"sample_peak_dbfs\": %s, \"true_peak_dbtp\": %s}\n",
            cli::jsonString(o.in).c_str(), haveGain ? jsonNumber(double(gain)).c_str() : "null",
            jsonNumber(integrated).c_str(), jsonNumber(range).c_str(),
            jsonNumber(toDb(samplePeak)).c_str(), jsonNumber(toDb(truePeak)).c_str());
        return 0;
    }
    std::printf("%s\n", o.in.c_str());
    if (haveGain)
        std::printf("  ReplayGain track gain: %+.2f dB\n", double(gain));
    else if (rg == nullptr || !replayGain)
        std::printf("  ReplayGain track gain: n/a (mono or stereo at 8000..48000 Hz only)\n");
    else
        std::printf("  ReplayGain track gain: n/a (shorter than 50 ms)\n");
    std::printf("  integrated loudness:   %.1f LUFS\n", integrated);
    std::printf("  loudness range:        %.1f LU\n", range);
    std::printf("  sample peak:           %.2f dBFS\n", toDb(samplePeak));
    std::printf("  true peak:             %.2f dBTP\n", toDb(truePeak));
    return 0;
}

cli::Register reg{{"loudness",
                   "ReplayGain track gain, EBU R128 loudness and range, sample and true peak",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       cli::addInput(app, o->in);
                       app.add_flag("--json", o->json, "print one JSON object");
                       return [o] { return loudness(*o); };
                   },
                   {{"{in}"}, {"{in}", "--json"}}}};

} // namespace
