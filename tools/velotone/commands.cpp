#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <unistd.h>

#include "cli.h"

namespace cli {

static std::vector<Command>& registry() {
    static std::vector<Command> r;
    return r;
}

Register::Register(Command c) {
    registry().push_back(std::move(c));
}

const std::vector<Command>& commands() {
    auto& r = registry();
    std::sort(r.begin(), r.end(), [](const Command& a, const Command& b) {
        return std::string(a.name) < std::string(b.name);
    });
    return r;
}

CLI::Option* addInput(CLI::App& app, std::string& path) {
    return app.add_option("IN", path, "input audio file")->required()->check(CLI::ExistingFile);
}

CLI::Option* addOutput(CLI::App& app, std::string& path) {
    return app
        .add_option("OUT", path, "output audio file (written only when the command succeeds)")
        ->required();
}

int run(const std::vector<std::string>& args) {
    CLI::App app{"velotone: audio signal processing on files, through the velotone library",
                 "velotone"};
    app.require_subcommand(1);
    std::vector<std::pair<CLI::App*, Action>> actions;
    for (const Command& c : commands()) {
        CLI::App* sub = app.add_subcommand(c.name, c.summary);
        actions.emplace_back(sub, c.setup(*sub));
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 takes them reversed
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e); // --help
        // Every usage error is one line on stderr and exits 2.
        std::string where = "velotone";
        for (auto& [sub, action] : actions)
            if (sub->parsed())
                where += " " + sub->get_name();
        std::fprintf(stderr, "%s: %s (see %s --help)\n", where.c_str(), e.what(), where.c_str());
        return 2;
    }
    for (auto& [sub, action] : actions) {
        if (!sub->parsed())
            continue;
        try {
            return action();
        } catch (const UsageError& e) {
            std::fprintf(stderr, "velotone %s: %s\n", sub->get_name().c_str(), e.what());
            return 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velotone %s: %s\n", sub->get_name().c_str(), e.what());
            return 1;
        }
    }
    return 2;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

Progress::Progress(const char* label, int64_t total)
    : label_(label), total_(total), tty_(isatty(fileno(stderr)) != 0) {}

void Progress::update(int64_t done) {
    if (!tty_ || total_ <= 0)
        return;
    const int pct = static_cast<int>(std::clamp<int64_t>(done * 100 / total_, 0, 100));
    if (pct == lastPercent_)
        return;
    lastPercent_ = pct;
    const int width = 40, filled = pct * width / 100;
    std::fprintf(stderr, "\r%-10s [%.*s%*s] %3d%%", label_, filled,
                 "########################################", width - filled, "", pct);
    std::fflush(stderr);
}

void Progress::finish() {
    if (finished_)
        return;
    finished_ = true;
    if (!tty_ || total_ <= 0)
        return;
    update(total_);
    std::fputc('\n', stderr);
}

Progress::~Progress() {
    finish();
}

} // namespace cli
