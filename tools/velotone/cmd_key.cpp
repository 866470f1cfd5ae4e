// "key": musical key of a file with the library's key detector.
#include <cstdio>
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

// Names by key code (VT_KEY_*): 2 * (tonic in semitones above A) + (1 for minor).
const char* const kKeyNames[VT_KEY_NONE] = {
    "A major",     "A minor",     "Bb/A# major", "Bb/A# minor", "B major",     "B minor",
    "C major",     "C minor",     "Db/C# major", "Db/C# minor", "D major",     "D minor",
    "Eb/D# major", "Eb/D# minor", "E major",     "E minor",     "F major",     "F minor",
    "Gb/F# major", "Gb/F# minor", "G major",     "G minor",     "Ab/G# major", "Ab/G# minor"};

struct KeyDeleter {
    void operator()(VtKeyDetector* h) const { DeleteKeyDetector(h); }
};

int key(const Options& o) {
    cli::AudioReader r(o.in);
    std::unique_ptr<VtKeyDetector, KeyDeleter> h(
        NewKeyDetector(r.channels(), int32_t(r.sampleRate())));
    if (!h)
        throw cli::UsageError("the key detector needs a rate of at least 4348 Hz, not " +
                              std::to_string(r.sampleRate()) + " Hz");
    cli::Progress progress("key", r.frames());
    constexpr int64_t kBlock = 16384;
    std::vector<float> block(size_t(kBlock) * size_t(r.channels()));
    int64_t done = 0;
    for (int64_t n; (n = r.read(block.data(), kBlock)) > 0; done += n) {
        KeyDetector_write(h.get(), block.data(), int32_t(n * r.channels()));
        progress.update(done + n);
    }
    progress.finish();
    const int32_t code = KeyDetector_value(h.get());
    const bool found = code >= 0 && code < VT_KEY_NONE;
    const std::string name = found ? kKeyNames[code] : "none";
    if (o.json) {
        if (found)
            std::printf("{\"file\": %s, \"key\": %s, \"code\": %d, \"mode\": \"%s\"}\n",
                        cli::jsonString(o.in).c_str(), cli::jsonString(name).c_str(), int(code),
                        code % 2 == 1 ? "minor" : "major");
        else
            std::printf("{\"file\": %s, \"key\": null, \"code\": %d, \"mode\": null}\n",
                        cli::jsonString(o.in).c_str(), int(code));
        return 0;
    }
    if (found)
        std::printf("%s: %s\n", o.in.c_str(), name.c_str());
    else
        std::printf("%s: no key found\n", o.in.c_str());
    return 0;
}

cli::Register reg{{"key",
                   "musical key (one of 24, or none)",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       cli::addInput(app, o->in);
                       app.add_flag("--json", o->json, "print one JSON object");
                       return [o] { return key(*o); };
                   },
                   {{"{in}"}, {"{in}", "--json"}}}};

} // namespace
