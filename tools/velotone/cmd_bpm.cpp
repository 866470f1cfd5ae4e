// "bpm": tempo of a file with the SoundTouch-based detector or the beat tracker, folded into a
// range by octaves.
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in;
    double min = 60, max = 180;
    bool json = false;
    bool tracker = false;
};

struct BpmDeleter {
    void operator()(VtBPM* h) const { DeleteBPM(h); }
};
struct Bpm2Deleter {
    void operator()(VtBPM2* h) const { DeleteBPM2(h); }
};

// Doubling or halving keeps the beat; stop once inside (a range narrower than an octave may not
// contain any octave of the tempo).
double fold(double bpm, double min, double max) {
    if (bpm <= 0)
        return 0;
    while (bpm < min && bpm * 2 <= max)
        bpm *= 2;
    while (bpm > max && bpm / 2 >= min)
        bpm /= 2;
    return bpm;
}

// The tracker analyses one channel: it gets the mono mix, so any channel count works. It folds
// into whole-number bounds itself and needs about 7.5 s of audio.
int tracker(const Options& o) {
    cli::AudioReader r(o.in);
    std::unique_ptr<VtBPM2, Bpm2Deleter> h(NewBPM2(1, int32_t(r.sampleRate())));
    if (!h)
        throw std::runtime_error("out of memory");
    cli::Progress progress("bpm", r.frames());
    const size_t channels = size_t(r.channels());
    std::vector<float> block(size_t(4096) * channels), mono(4096);
    int64_t done = 0;
    for (int64_t n; (n = r.read(block.data(), 4096)) > 0; done += n) {
        for (size_t i = 0; i < size_t(n); ++i) {
            float sum = 0.0f;
            for (size_t c = 0; c < channels; ++c)
                sum += block[i * channels + c];
            mono[i] = sum / float(channels);
        }
        BPM2_write(h.get(), mono.data(), int32_t(n));
        progress.update(done + n);
    }
    progress.finish();
    const double bpm =
        double(BPM2_value(h.get(), int32_t(std::floor(o.min)), int32_t(std::ceil(o.max))));
    if (o.json) {
        if (bpm > 0)
            std::printf("{\"file\": %s, \"bpm\": %.2f, \"detector\": \"tracker\"}\n",
                        cli::jsonString(o.in).c_str(), bpm);
        else
            std::printf("{\"file\": %s, \"bpm\": null, \"detector\": \"tracker\"}\n",
                        cli::jsonString(o.in).c_str());
    } else if (bpm <= 0) {
        const bool shortFile = double(done) < 7.5 * double(r.sampleRate());
        std::printf("%s: no tempo found%s\n", o.in.c_str(),
                    shortFile ? " (the beat tracker needs about 7.5 s)" : "");
    } else {
        std::printf("%s: %.2f BPM\n", o.in.c_str(), bpm);
    }
    return 0;
}

int bpm(const Options& o) {
    if (o.min >= o.max)
        throw cli::UsageError("--min must be below --max");
    if (o.tracker)
        return tracker(o);
    cli::AudioReader r(o.in);
    std::unique_ptr<VtBPM, BpmDeleter> h(NewBPM(r.channels(), int32_t(r.sampleRate())));
    if (!h)
        throw cli::UsageError("the detector cannot work at " + std::to_string(r.sampleRate()) +
                              " Hz");
    cli::Progress progress("bpm", r.frames());
    std::vector<float> block(size_t(4096) * size_t(r.channels()));
    int64_t done = 0;
    for (int64_t n; (n = r.read(block.data(), 4096)) > 0; done += n) {
        BPM_write(h.get(), block.data(), int32_t(n));
        progress.update(done + n);
    }
    progress.finish();
    const double raw = double(BPM_value(h.get()));
    const double folded = fold(raw, o.min, o.max);
    if (o.json) {
        if (raw > 0)
            std::printf("{\"file\": %s, \"bpm\": %.2f, \"detected_bpm\": %.2f}\n",
                        cli::jsonString(o.in).c_str(), folded, raw);
        else
            std::printf("{\"file\": %s, \"bpm\": null, \"detected_bpm\": null}\n",
                        cli::jsonString(o.in).c_str());
        return 0;
    }
    if (raw <= 0)
        std::printf("%s: no tempo found\n", o.in.c_str());
    else if (folded != raw)
        std::printf("%s: %.2f BPM (detected %.2f)\n", o.in.c_str(), folded, raw);
    else
        std::printf("%s: %.2f BPM\n", o.in.c_str(), folded);
    return 0;
}

cli::Register reg{
    {"bpm",
     "tempo in beats per minute (SoundTouch-based detector, or the beat tracker)",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addRangeOption(app, "--min", o->min, "lowest tempo to report", 20.0, 400.0);
         cli::addRangeOption(app, "--max", o->max, "highest tempo to report", 20.0, 400.0);
         app.add_flag("--json", o->json, "print one JSON object");
         app.add_flag("--tracker", o->tracker,
                      "use the beat tracker on the mono mix (needs about 7.5 s of audio)");
         return [o] { return bpm(*o); };
     },
     {{"{in}"}, {"{in}", "--min", "80", "--max", "160", "--json"}, {"{in}", "--tracker"}}}};

} // namespace
