// "demo": writes the embedded example (clean, with hiss, with clicks) and runs the other commands'
// demonstrations on it, saying what to listen for in each output.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "example_signal.h"

namespace {

// Writes a synthetic example in three variants and runs the demonstrations that the registered
// commands carry with them. The three files must exist before the loop starts, since the
// demonstrations read them through placeholders such as {in} and {clicks}. For each argument list,
// demo fills in the paths with substitute, prints the command with a hint from listenFor and runs
// it in the same process through cli::run. A failed step is counted and the next one still runs.
// This command registers no demonstration of its own, so the loop does not start it again.
struct Options {
    std::string dir = "velotone-demo";
    // Long enough for the beat tracker, so the default run needs no added --from-bpm.
    double seconds = 12.0;
};

// Replaces all occurrences of each key. The search goes on behind the inserted text, so a value
// that contains its own key cannot cause an endless loop. With the default folder,
// "{out}/gain.wav" becomes "velotone-demo/gain.wav".
std::string substitute(std::string s, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values)
        for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + value.size()))
            s.replace(p, key.size(), value);
    return s;
}

// What each output is for, by the output file's name (the analysis commands by their name).
const std::map<std::string, const char*> kListenFor = {
    {"analyse", "one JSON line per file: tempo 120 BPM, key, ReplayGain and loudness of every "
                "demo input"},
    {"biquad-lowshelf.wav", "fuller, heavier bass below 150 Hz; the chord above is unchanged"},
    {"biquad-highpass.wav", "the kick loses its body, only its click and the chord remain"},
    {"bpm", "120 BPM: the example's kick comes every half second"},
    {"compress.wav", "the kick stands out less against the chord; the whole is louder"},
    {"convert-s16.wav", "no audible change: 16-bit with dither"},
    {"convert-u8-plain.wav", "8-bit without dither: a rough, grainy noise floor under the chord"},
    {"declick.wav", "the ticks of example-clicks.wav are gone; the music is untouched "
                    "(declick-clicks.tsv lists where)"},
    {"denoise.wav", "the hiss of example-noisy.wav is much lower, the chord and the kick are "
                    "intact (the profile was learned from the first second, hiss only)"},
    {"downmix.wav", "the same stereo picture (the input was stereo already)"},
    {"duck.wav", "the chord dips by 12 dB whenever the signal is loud (a ducker)"},
    {"eq.wav", "a little more low bass, a softer midrange, more air above 10 kHz"},
    {"fade.wav", "fades in over half a second and out over the last 1.5 s"},
    {"gain.wav", "the same sound 6 dB quieter"},
    {"gate.wav", "the quiet tail between kicks is pulled down; the kicks pass"},
    {"info", "format, rate, length and the peak of each channel"},
    {"key", "the key of the example's A-major chord"},
    {"limit.wav", "louder, with the kick's peaks held 1 dB below full scale"},
    {"loudness", "ReplayGain gain, integrated loudness (LUFS) and the peaks"},
    {"matrix", "how each input speaker feeds each output speaker"},
    {"mix-5.1.wav", "six channels: front left and right carry the music (play on a 5.1 system)"},
    {"mix-mono.wav", "both channels summed into one, centred"},
    {"normalize-14.wav", "as loud as streaming services play (-14 LUFS), no peak above -1 dBTP"},
    {"resample-48k.wav", "no audible change at 48 kHz"},
    {"resample-soxr-32k-mono.wav", "mono, 3 dB quieter, the top above 16 kHz gone"},
    {"spectrum", "the strongest partials of the chord, at 220, 277, 330 and 440 Hz and their "
                 "harmonics"},
    {"stretch-duration-1.25.wav", "a quarter longer (the kick at 96 BPM), same pitch, no echo"},
    {"stretch-to-100bpm.wav", "the kick at 100 BPM (the tracker found 120), pitch unchanged"},
    {"stretch-pitch+3.wav", "three semitones higher (C major), same tempo"},
    {"stretch-pitch-4-keep-formants.wav", "four semitones lower with the tone colour kept"},
    {"stretch-vocoder-0.8.wav", "20 % faster through the phase vocoder: smooth, a little soft"},
    {"timestretch-slower.wav", "25 % slower (SoundTouch), same pitch"},
    {"timestretch-up3.wav", "three semitones higher (SoundTouch), same tempo"},
};

// Looks up the file name of each argument first and the command name last, because one command can
// have several outputs with different hints. The arguments may still hold placeholders:
// "{out}/gain.wav" has the file name gain.wav either way. Returns null when nothing matches, and
// the caller then prints no hint.
const char* listenFor(const std::string& command, const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        const std::string name = std::filesystem::path(a).filename().string();
        if (auto it = kListenFor.find(name); it != kListenFor.end())
            return it->second;
    }
    auto it = kListenFor.find(command);
    return it != kListenFor.end() ? it->second : nullptr;
}

// The example with hiss at -45 dBFS; the first second is hiss alone, for learning the profile.
cli::Audio noisy(const cli::Audio& clean) {
    cli::Audio a = clean;
    const auto lead = int64_t(a.sampleRate);
    // One second of silence goes in front before the hiss is added to all samples, so that second
    // ends up as hiss alone. A 12 s example becomes 13 s long.
    a.samples.insert(a.samples.begin(), size_t(lead) * size_t(a.channels), 0.0f);
    // A fixed seed gives the same hiss on each run.
    uint32_t seed = 777;
    for (float& x : a.samples) {
        // The unsigned product wraps modulo 2^32, which this kind of generator relies on.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits give a number from 0 to just below 1, which is then spread over -1 to
        // 1. Uniform noise has an RMS of its peak divided by sqrt(3), so the factor sqrt(3) makes
        // 0.0056 the RMS, and 20 * log10(0.0056) is about -45 dB.
        x += float((double(seed >> 8) / 16777216.0 - 0.5) * 2 * 0.0056 * std::sqrt(3.0));
    }
    return a;
}

// The example with a short click (2 to 9 samples) every 0.6 s, as on a worn record.
cli::Audio clicky(const cli::Audio& clean) {
    cli::Audio a = clean;
    const auto C = size_t(a.channels);
    int k = 0;
    // At 44100 Hz the clicks start at frame 14700 and follow every 26460 frames. The margin of 16
    // frames keeps even the longest click, 9 frames, inside the buffer.
    for (int64_t at = a.sampleRate / 3; at + 16 < a.frames(); at += a.sampleRate * 6 / 10, ++k) {
        // The length cycles with the click number: 2 for the first, 9 for the eighth, then 2
        // again.
        const int length = 2 + k % 8;
        // The click alternates between +0.7 and -0.6, is the same on all channels and is added to
        // the music rather than replacing it.
        for (int i = 0; i < length; ++i)
            for (size_t c = 0; c < C; ++c)
                a.samples[size_t(at + i) * C + c] += (i % 2 ? -0.6f : 0.7f);
    }
    return a;
}

int demo(const Options& o) {
    namespace fs = std::filesystem;
    // Creates missing parent folders too and accepts a folder that already exists.
    fs::create_directories(o.dir);
    const auto file = [&](const char* name) { return (fs::path(o.dir) / name).string(); };
    // {out} stands for the folder itself, the other keys for complete file paths.
    const std::map<std::string, std::string> values = {{"{in}", file("example.wav")},
                                                       {"{noisy}", file("example-noisy.wav")},
                                                       {"{clicks}", file("example-clicks.wav")},
                                                       {"{out}", o.dir}};
    const cli::Audio clean = cli::exampleSignal(44100, o.seconds);
    cli::writeAudio(values.at("{in}"), clean);
    cli::writeAudio(values.at("{noisy}"), noisy(clean));
    cli::writeAudio(values.at("{clicks}"), clicky(clean));
    std::printf("wrote %s (%.1f s of music-like stereo at 44100 Hz: an A-major chord and a kick "
                "at 120 BPM),\n  example-noisy.wav (with hiss) and example-clicks.wav (with "
                "clicks) beside it\n",
                values.at("{in}").c_str(), o.seconds);
    int failures = 0;
    for (const cli::Command& c : cli::commands()) {
        for (const auto& args : c.demo) {
            // line holds the arguments for cli::run and starts with the command name; shown is the
            // same command as text for the reader.
            std::vector<std::string> line{c.name};
            std::string shown = std::string("velotone ") + c.name;
            for (const std::string& a : args) {
                line.push_back(substitute(a, values));
                shown += " " + line.back();
            }
            // The beat tracker needs about 8 s; a shorter example says its tempo itself.
            if (o.seconds < 8 && std::find(args.begin(), args.end(), "--to-bpm") != args.end()) {
                // 120 is the tempo of the example's kick. With --seconds 5, for instance, a step
                // that uses --to-bpm gets it here.
                line.insert(line.end(), {"--from-bpm", "120"});
                shown += " --from-bpm 120";
            }
            // A demo run again replaces its own outputs.
            if (args.size() > 1 && args[1].rfind("{out}/", 0) == 0)
                line.push_back("--overwrite");
            // The text includes an added --from-bpm but not an added --overwrite.
            std::printf("\n$ %s\n", shown.c_str());
            if (const char* what = listenFor(c.name, args))
                std::printf("# listen for: %s\n", what);
            // stdout is usually buffered when it goes to a file or pipe; flushing before and after
            // the step keeps its text in order with anything sent to stderr.
            std::fflush(stdout);
            // Any non-zero result counts as a failure, but the remaining steps still run.
            if (cli::run(line) != 0)
                ++failures;
            std::fflush(stdout);
        }
    }
    std::printf("\ndemo outputs are in %s/%s\n", o.dir.c_str(),
                failures ? " (some steps failed)" : "");
    // The exit status is 1 however many steps failed.
    return failures ? 1 : 0;
}

cli::Register reg{
    {"demo", "write the embedded example signal and run the commands on it",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         // A positional argument that may be left out; the help text then shows the default
         // folder.
         app.add_option("DIR", o->dir, "folder for the example and the outputs")
             ->capture_default_str();
         cli::addRangeOption(app, "--seconds", o->seconds,
                             "length of the example in seconds, 0.5 to 600 (the tempo needs "
                             "about 8)",
                             0.5, 600.0);
         app.footer("Each step prints the command it runs and what to listen for in its "
                    "output.\nExample: velotone demo /tmp/demo --seconds 20");
         return [o] { return demo(*o); };
     }}};

} // namespace
