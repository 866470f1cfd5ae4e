/*
 * Splits command-line words into options and positionals, reads them back with type and range
 * checks, and holds the list of subcommands and a progress bar for stderr. The Args constructor
 * does the splitting; the numeric getters go through text() and parseNumber(). Bad input surfaces
 * as UsageError, either while splitting or when a value is asked for, and names nobody knows are
 * checked separately by allowOnly(). Register objects fill the list that commands() sorts and
 * returns.
 */
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace cli {

Args::Args(std::vector<std::string> words, const std::vector<std::string>& flags) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // The size test keeps a bare "--" positional, and so are "-" and single-dash words.
        if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
            std::string name = w, value;
            const size_t eq = w.find('=');
            if (eq != std::string::npos) { // --name=value
                name = w.substr(0, eq);
                value = w.substr(eq + 1);
            } else if (std::find(flags.begin(), flags.end(), w) == flags.end()) {
                // An option not listed in flags takes the next word whatever it looks like, so
                // "--gain -6" works.
                if (i + 1 >= words.size()) throw UsageError("option " + w + " needs a value");
                value = words[++i];
            }
            options_.emplace(name, value);
            order_.push_back(name);
        } else {
            positional_.push_back(w);
        }
    }
}

const std::string& Args::input(size_t index, const char* what) const {
    if (index >= positional_.size()) throw UsageError(std::string("missing ") + what);
    return positional_[index];
}

bool Args::flag(const std::string& name) const { return options_.count(name) != 0; }
bool Args::has(const std::string& name) const { return options_.count(name) != 0; }

std::optional<std::string> Args::text(const std::string& name) const {
    auto range = options_.equal_range(name);
    if (range.first == range.second) return std::nullopt;
    // Equal keys keep insertion order in the multimap, so the element before the range's end is
    // the latest.
    return std::prev(range.second)->second; // the last one given wins
}

std::vector<std::string> Args::all(const std::string& name) const {
    std::vector<std::string> out;
    auto range = options_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

double parseNumber(const std::string& text, const std::string& what) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it can't use: "12abc" leaves end on 'a' and is refused.
    // "1e999" sets ERANGE, which is why errno is cleared first, and "nan" fails isfinite.
    if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw UsageError(what + ": '" + text + "' is not a number");
    return v;
}

double Args::number(const std::string& name, double fallback, double lo, double hi) const {
    auto t = text(name);
    // The fallback is returned without the range check; lo and hi themselves are allowed.
    if (!t) return fallback;
    const double v = parseNumber(*t, name);
    if (v < lo || v > hi) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s %s is out of range (%g to %g)", name.c_str(), t->c_str(), lo, hi);
        throw UsageError(buf);
    }
    return v;
}

int64_t Args::integer(const std::string& name, int64_t fallback, int64_t lo, int64_t hi) const {
    auto t = text(name);
    if (!t) return fallback;
    const double v = parseNumber(*t, name);
    if (v != std::floor(v)) throw UsageError(name + " " + *t + " must be a whole number");
    if (v < double(lo) || v > double(hi)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s %s is out of range (%lld to %lld)", name.c_str(), t->c_str(),
                      static_cast<long long>(lo), static_cast<long long>(hi));
        throw UsageError(buf);
    }
    return static_cast<int64_t>(v);
}

void Args::allowOnly(const std::vector<std::string>& names) const {
    for (const std::string& n : order_)
        if (std::find(names.begin(), names.end(), n) == names.end())
            throw UsageError("unknown option " + n);
}

static std::vector<Command>& registry() {
    // A function-local static is built on first use, so Register objects in other source files can
    // add to it during static initialisation, whatever their order.
    static std::vector<Command> r;
    return r;
}

Register::Register(Command c) { registry().push_back(std::move(c)); }

const std::vector<Command>& commands() {
    auto& r = registry();
    // Registration order across source files is unspecified; sorting by name makes the listing
    // stable.
    std::sort(r.begin(), r.end(), [](const Command& a, const Command& b) {
        return std::string(a.name) < std::string(b.name);
    });
    return r;
}

Progress::Progress(const char* label, int64_t total)
    : label_(label), total_(total), tty_(isatty(fileno(stderr)) != 0) {}

void Progress::update(int64_t done) {
    if (!tty_ || total_ <= 0) return;
    const int pct = static_cast<int>(std::min<int64_t>(100, done * 100 / total_));
    if (pct == lastPercent_) return;
    lastPercent_ = pct;
    // 50 of 200 gives 25%, so filled is 10: ten # signs, then 30 spaces of padding. The literal
    // below must hold at least width characters.
    const int width = 40, filled = pct * width / 100;
    std::fprintf(stderr, "\r%-10s [%.*s%*s] %3d%%", label_, filled,
                 "########################################", width - filled, "", pct);
    std::fflush(stderr);
}

void Progress::finish() {
    // The destructor calls this too, so a second call must print nothing.
    if (finished_) return;
    finished_ = true;
    if (!tty_ || total_ <= 0) return;
    update(total_);
    std::fputc('\n', stderr);
}

Progress::~Progress() { finish(); }

} // namespace cli
