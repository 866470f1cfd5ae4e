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
#include "file_analysis.h"
#include "level_gate.h"
#include "velotone/velotone.h"

namespace {

// Estimates a tempo for each input file and prints it as text or as a JSON object. For one file,
// bpm opens the reader, passes it with a level gate to one of two detectors, and folds the
// returned Estimate by octaves into the wanted range. Both detectors feed the same blocks to their
// handle and to the gate, and a quiet verdict from the gate overrides the detector. A tempo of 0
// stands for none and travels with a reason in words; it is a normal result, so bpm still returns
// 0.
struct Options {
    // Holds the paths from the command line; in is set per file, on the copy that bpm receives.
    std::vector<std::string> inputs;
    std::string in;
    double min = 60, max = 180;
    bool json = false;
    bool tracker = false;
    std::string detector = "tracker";
};

struct BpmDeleter {
    void operator()(VtBPM* h) const { DeleteBPM(h); }
};
struct Bpm2Deleter {
    void operator()(VtBPM2* h) const { DeleteBPM2(h); }
};

using cli::foldTempo;

// Holds the value before folding. bpm may still fill in reason when a tempo was detected but no
// octave of it fits the range.
struct Estimate {
    double detected = 0; // the detector's own value, 0 for none
    std::string reason;  // why there is no tempo, empty when there is one
};

// The tracker analyses one channel: it gets the mono mix, so any channel count works. It needs
// about 7.5 s of audio.
Estimate tracker(cli::AudioReader& r, cli::LevelGate& gate) {
    std::unique_ptr<VtBPM2, Bpm2Deleter> h(NewBPM2(1, int32_t(r.sampleRate())));
    if (!h)
        throw std::runtime_error("out of memory");
    cli::Progress progress("bpm", r.frames());
    const size_t channels = size_t(r.channels());
    std::vector<float> block(size_t(4096) * channels), mono(4096);
    int64_t done = 0;
    // read returns frames, not samples, and zero or less ends the loop. done grows only after the
    // body, hence done + n in the progress call.
    for (int64_t n; (n = r.read(block.data(), 4096)) > 0; done += n) {
        for (size_t i = 0; i < size_t(n); ++i) {
            float sum = 0.0f;
            for (size_t c = 0; c < channels; ++c)
                sum += block[i * channels + c];
            // Dividing by the channel count keeps the mix inside the range of its inputs: 0.5 and
            // 0.3 give 0.4, not 0.8.
            mono[i] = sum / float(channels);
        }
        BPM2_write(h.get(), mono.data(), int32_t(n));
        // The gate gets the original channels, so material that cancels out in the mono mix still
        // reaches it at its own level.
        gate.add(block.data(), n);
        progress.update(done + n);
    }
    progress.finish();
    // Checked before the tracker is asked, so a signal the gate calls quiet yields the gate's
    // reason and no tempo.
    if (gate.quiet())
        return {0, gate.reason()};
    // Bounds 0, 0: the tracker's own octave, folded here like the other detector's.
    const double bpm = double(BPM2_value(h.get(), 0, 0));
    if (bpm > 0)
        return {bpm, {}};
    // done counts frames: at 44100 Hz the hint about length appears below 330750 frames.
    return {0, double(done) < 7.5 * double(r.sampleRate())
                   ? "no tempo found (the beat tracker needs about 7.5 s)"
                   : "no tempo found"};
}

// Runs the same loop as tracker, but the handle is made for the file's own channel count and takes
// the interleaved blocks without a mix. A null handle is reported here as an unsupported sample
// rate, a usage error, whereas tracker reports it as lack of memory.
Estimate soundtouch(cli::AudioReader& r, cli::LevelGate& gate) {
    std::unique_ptr<VtBPM, BpmDeleter> h(NewBPM(r.channels(), int32_t(r.sampleRate())));
    if (!h)
        throw cli::UsageError("the detector cannot work at " + std::to_string(r.sampleRate()) +
                              " Hz");
    cli::Progress progress("bpm", r.frames());
    std::vector<float> block(size_t(4096) * size_t(r.channels()));
    int64_t done = 0;
    for (int64_t n; (n = r.read(block.data(), 4096)) > 0; done += n) {
        BPM_write(h.get(), block.data(), int32_t(n));
        gate.add(block.data(), n);
        progress.update(done + n);
    }
    progress.finish();
    if (gate.quiet())
        return {0, gate.reason()};
    const double bpm = double(BPM_value(h.get()));
    return bpm > 0 ? Estimate{bpm, {}} : Estimate{0, "no tempo found"};
}

// Zero or less means no tempo and becomes the JSON word null, without quotes; 119.996 becomes
// 120.00.
std::string jsonBpm(double v) {
    if (v <= 0)
        return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

int bpm(const Options& o) {
    // Equal bounds are refused too.
    if (o.min >= o.max)
        throw cli::UsageError("--min must be below --max");
    cli::AudioReader r(o.in);
    cli::LevelGate gate(r.channels(), r.sampleRate());
    // The --tracker flag wins, even next to --detector soundtouch.
    const std::string detector = o.tracker ? "tracker" : o.detector;
    Estimate e = detector == "tracker" ? tracker(r, gate) : soundtouch(r, gate);
    const double folded = foldTempo(e.detected, o.min, o.max);
    // A range narrower than an octave can miss: with 100 ... 150, a detected 160 is too high and
    // its half, 80, too low. The text then replaces the empty reason that came with the detected
    // value.
    if (e.detected > 0 && folded <= 0)
        e.reason = "no octave of the detected " + jsonBpm(e.detected) + " BPM lies within " +
                   cli::number(o.min) + " ... " + cli::number(o.max) + " BPM";
    if (o.json) {
        // detected_bpm keeps the value before folding, so it can be a number while tempo_bpm is
        // null.
        std::printf("{\"file\": %s, \"tempo_bpm\": %s, \"detected_bpm\": %s, \"detector\": \"%s\", "
                    "\"reason\": %s}\n",
                    cli::jsonString(o.in).c_str(), jsonBpm(folded).c_str(),
                    jsonBpm(e.detected).c_str(), detector.c_str(),
                    e.reason.empty() ? "null" : cli::jsonString(e.reason).c_str());
        return 0;
    }
    if (folded <= 0)
        std::printf("%s: no tempo (%s)\n", o.in.c_str(), e.reason.c_str());
    else if (folded != e.detected)
        std::printf("%s: %.2f BPM (detected %.2f)\n", o.in.c_str(), folded, e.detected);
    else
        std::printf("%s: %.2f BPM\n", o.in.c_str(), folded);
    return 0;
}

cli::Register reg{
    {"bpm",
     "tempo in beats per minute (beat tracker, or the SoundTouch-based detector)",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInputs(app, o->inputs);
         cli::addRangeOption(app, "--min", o->min, "lowest tempo to report, BPM", 20.0, 400.0);
         cli::addRangeOption(app, "--max", o->max, "highest tempo to report, BPM", 20.0, 400.0);
         app.add_flag("--json", o->json, "print one JSON object per file");
         app.add_option("--detector", o->detector,
                        "tracker: the beat tracker on the mono mix (needs about 7.5 s); "
                        "soundtouch: the SoundTouch-based detector")
             ->check(CLI::IsMember({"tracker", "soundtouch"}))
             ->capture_default_str();
         app.add_flag("--tracker", o->tracker, "the same as --detector tracker");
         app.footer("The tempo is folded by octaves (doubled or halved) into --min ... --max; "
                    "when no octave fits, no tempo is reported.\nExample: velotone bpm "
                    "*.wav --min 80 --max 160 --json");
         return [o] {
             return cli::forEachInput(o->inputs, [o](const std::string& path) {
                 // Working on a copy leaves the shared options as they were parsed for the next
                 // file.
                 Options one = *o;
                 one.in = path;
                 return bpm(one);
             });
         };
     },
     {{"{in}"},
      {"{in}", "--min", "80", "--max", "160", "--json"},
      {"{in}", "--detector", "soundtouch"}}}};

} // namespace
