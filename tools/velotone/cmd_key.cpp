// "key": musical key of a file with the library's key detector.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "file_analysis.h"
#include "level_gate.h"
#include "velotone/velotone.h"

namespace {

// The parser fills the list; the single path is set in a per-file copy, which is what key() reads.
struct Options {
    std::vector<std::string> inputs;
    std::string in;
    bool json = false;
};

struct KeyDeleter {
    void operator()(VtKeyDetector* h) const { DeleteKeyDetector(h); }
};

// One pass over the file feeds the key detector and the level gate side by side. The gate then
// decides whether the detector's answer is used at all.
int key(const Options& o) {
    cli::AudioReader r(o.in);
    std::unique_ptr<VtKeyDetector, KeyDeleter> h(
        NewKeyDetector(r.channels(), int32_t(r.sampleRate())));
    // A null handle is reported as a sample rate that is too low.
    if (!h)
        throw cli::UsageError("the key detector needs a rate of at least 4348 Hz, not " +
                              std::to_string(r.sampleRate()) + " Hz");
    cli::LevelGate gate(r.channels(), r.sampleRate());
    cli::Progress progress("key", r.frames());
    constexpr int64_t kBlock = 16384;
    std::vector<float> block(size_t(kBlock) * size_t(r.channels()));
    int64_t done = 0;
    // The running total advances after the body, so progress is given the total including the
    // current block.
    for (int64_t n; (n = r.read(block.data(), kBlock)) > 0; done += n) {
        // The detector takes a count of samples, the gate below a count of frames. A full stereo
        // block is 32768 for the first and 16384 for the second.
        KeyDetector_write(h.get(), block.data(), int32_t(n * r.channels()));
        gate.add(block.data(), n);
        progress.update(done + n);
    }
    progress.finish();
    // Asked only after the last block, so the verdict covers the whole file.
    const bool quiet = gate.quiet();
    // For quiet input the detector is not asked; the code is set to the no-key value, which also
    // makes the test below fail.
    const int32_t code = quiet ? VT_KEY_NONE : KeyDetector_value(h.get());
    // Valid keys run from 0 up to, but not including, VT_KEY_NONE.
    const bool found = code >= 0 && code < VT_KEY_NONE;
    const std::string name = found ? cli::keyName(code) : "none";
    // There are three outcomes: a key, input too quiet, or no key found. Each JSON object has the
    // same fields, with null where there is no value. Odd codes are minor and even ones major, so
    // 0 is major and 1 minor. Having no key is a result, not an error, so the return is still 0.
    if (o.json) {
        if (found)
            std::printf("{\"file\": %s, \"key\": %s, \"key_code\": %d, \"mode\": \"%s\", "
                        "\"reason\": null}\n",
                        cli::jsonString(o.in).c_str(), cli::jsonString(name).c_str(), int(code),
                        code % 2 == 1 ? "minor" : "major");
        else if (quiet)
            std::printf("{\"file\": %s, \"key\": null, \"key_code\": null, \"mode\": null, "
                        "\"reason\": %s}\n",
                        cli::jsonString(o.in).c_str(), cli::jsonString(gate.reason()).c_str());
        else
            std::printf("{\"file\": %s, \"key\": null, \"key_code\": null, \"mode\": null, "
                        "\"reason\": \"no key found\"}\n",
                        cli::jsonString(o.in).c_str());
        return 0;
    }
    if (found)
        std::printf("%s: %s\n", o.in.c_str(), name.c_str());
    else if (quiet)
        std::printf("%s: no key (%s)\n", o.in.c_str(), gate.reason().c_str());
    else
        std::printf("%s: no key found\n", o.in.c_str());
    return 0;
}

cli::Register reg{{"key",
                   "musical key (one of 24, or none)",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       cli::addInputs(app, o->inputs);
                       app.add_flag("--json", o->json, "print one JSON object per file");
                       app.footer("Example: velotone key song.wav other.flac --json");
                       return [o] {
                           return cli::forEachInput(o->inputs, [o](const std::string& path) {
                               // Works on a copy, so the options shared between files stay
                               // unchanged.
                               Options one = *o;
                               one.in = path;
                               return key(one);
                           });
                       };
                   },
                   {{"{in}"}, {"{in}", "--json"}}}};

} // namespace
