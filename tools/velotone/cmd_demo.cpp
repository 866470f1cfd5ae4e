// "demo": writes the embedded example and runs the other commands' demonstrations on it.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "audio_file.h"
#include "cli.h"
#include "example_signal.h"

namespace {

struct Options {
    std::string dir = "velotone-demo";
    double seconds = 5.0;
};

std::string substitute(std::string s, const std::string& in, const std::string& out) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{out}", out}}) {
        for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + value.size()))
            s.replace(p, key.size(), value);
    }
    return s;
}

int demo(const Options& o) {
    std::filesystem::create_directories(o.dir);
    const std::string example = (std::filesystem::path(o.dir) / "example.wav").string();
    cli::writeAudio(example, cli::exampleSignal(44100, o.seconds));
    std::printf("wrote %s (%.1f s of music-like stereo, 44100 Hz)\n", example.c_str(), o.seconds);
    int failures = 0;
    for (const cli::Command& c : cli::commands()) {
        for (const auto& args : c.demo) {
            std::vector<std::string> line{c.name};
            std::string shown = std::string("velotone ") + c.name;
            for (const std::string& a : args) {
                line.push_back(substitute(a, example, o.dir));
                shown += " " + line.back();
            }
            std::printf("\n$ %s\n", shown.c_str());
            std::fflush(stdout);
            if (cli::run(line) != 0)
                ++failures;
            std::fflush(stdout);
        }
    }
    std::printf("\ndemo outputs are in %s/%s\n", o.dir.c_str(),
                failures ? " (some steps failed)" : "");
    return failures ? 1 : 0;
}

cli::Register reg{{"demo", "write the embedded example signal and run the commands on it",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       app.add_option("DIR", o->dir, "folder for the example and the outputs")
                           ->capture_default_str();
                       cli::addRangeOption(app, "--seconds", o->seconds, "length of the example",
                                           0.5, 600.0);
                       return [o] { return demo(*o); };
                   }}};

} // namespace
