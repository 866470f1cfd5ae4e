// velotone: command-line front end to the library's families, working on WAV files.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"

static void usage(FILE* out) {
    std::fprintf(out, "usage: velotone COMMAND [ARGS]\n\ncommands:\n");
    for (const cli::Command& c : cli::commands())
        std::fprintf(out, "  %-10s %s\n  %-10s   velotone %s %s\n", c.name, c.summary, "", c.name, c.usage);
}

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string name = argv[1];
    for (const cli::Command& c : cli::commands()) {
        if (name != c.name) continue;
        try {
            std::vector<std::string> words(argv + 2, argv + argc);
            for (const std::string& w : words)
                if (w == "--help") {
                    std::printf("velotone %s %s\n  %s\n", c.name, c.usage, c.summary);
                    return 0;
                }
            return c.run(cli::Args(words, c.flags));
        } catch (const cli::UsageError& e) {
            std::fprintf(stderr, "velotone %s: %s\nusage: velotone %s %s\n", c.name, e.what(), c.name, c.usage);
            return 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velotone %s: %s\n", c.name, e.what());
            return 1;
        }
    }
    std::fprintf(stderr, "velotone: unknown command '%s'\n", name.c_str());
    usage(stderr);
    return 2;
}
