/*
 * Collects the commands, builds the command line from them, runs the one chosen and turns its
 * outcome into an exit code. Commands add themselves during static initialisation; run() calls
 * their setups, looks for unknown words, parses, and then calls the action of the parsed
 * subcommand. While an action runs, StdoutRoute may point file descriptor 1 elsewhere, and io()
 * holds the shared input and output settings. Usage errors end with 2 and other caught exceptions
 * with 1. The remaining helpers give commands their value checks, notes, JSON strings and progress
 * bar.
 */
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unistd.h>

#include "audio_file.h"
#include "cli.h"
#include "io_options.h"

#include "velotone/velotone.h"
#include <fcntl.h>
#include <filesystem>

namespace cli {

namespace fs = std::filesystem;

// A function-local static is built on first use. Register objects in other source files may be
// constructed before this file's globals, so a plain global vector might not exist yet when they
// push into it.
static std::vector<Command>& registry() {
    static std::vector<Command> r;
    return r;
}

Register::Register(Command c) {
    registry().push_back(std::move(c));
}

// Registration order depends on static initialisation across files, so sorting by name makes the
// help order stable. It sorts the registry itself and returns a reference to it.
const std::vector<Command>& commands() {
    auto& r = registry();
    std::sort(r.begin(), r.end(), [](const Command& a, const Command& b) {
        return std::string(a.name) < std::string(b.name);
    });
    return r;
}

namespace {

// In CLI11 an empty string from a validator means success. "-" is let through before the file
// test, which would look for a file of that name.
CLI::Validator existingOrStdin() {
    return CLI::Validator(
        [](std::string& path) -> std::string {
            if (path == "-")
                return {};
            return CLI::ExistingFile(path);
        },
        "FILE or -");
}

CLI::App* findSubcommand(CLI::App& app, const std::string& name) {
    // The empty filter makes CLI11 return all subcommands; without an argument it would return
    // only those already parsed, and there are none before the parse.
    for (CLI::App* sub : app.get_subcommands({}))
        if (sub->get_name() == name)
            return sub;
    return nullptr;
}

std::string& currentCommand() {
    static std::string name;
    return name;
}

// Reads text as a number the way the option will; nullopt-like false when it is not one.
bool parseNumber(const std::string& text, double& v) {
    return CLI::detail::lexical_cast(text, v);
}

// Builds a validator that checks the text without changing it. The words and the test are captured
// by value because the validator outlives this call.
CLI::Validator numberCheck(std::string words, std::function<bool(double)> ok) {
    return CLI::Validator(
        [words, ok](std::string& text) -> std::string {
            double v = 0;
            if (!parseNumber(text, v))
                return "'" + text + "' is not a number (" + words + ")";
            // Infinity parses as a number and would pass a test such as "greater than 0", so
            // finiteness is checked first.
            if (!std::isfinite(v) || !ok(v))
                return "must be " + words + ", not " + text;
            return {};
        },
        words, "NUMBER");
}

// A short option-like token: "--name", "--name=value" or "-x", but not "-" or "-3.5".
bool looksLikeOption(const std::string& a) {
    if (a.size() < 2 || a[0] != '-')
        return false;
    double v = 0;
    // Negative numbers are values, not options: in "--pitch -4" the "-4" parses as a number and is
    // left alone.
    return !parseNumber(a, v);
}

// Cuts "--mode=201" down to "--mode" for the lookup and the message.
std::string optionName(const std::string& a) {
    const auto eq = a.find('=');
    return eq == std::string::npos ? a : a.substr(0, eq);
}

// CLI11 checks values (such as IN exists) before it reports unknown options, which blamed a
// mistyped option's value on IN. Name the problem first: an unknown command or option.
std::string unknownWord(CLI::App& app, const std::vector<std::string>& args) {
    CLI::App* sub = nullptr;
    bool afterSeparator = false;
    for (const std::string& a : args) {
        // Words after "--" are positional even if they begin with a dash, so they are not
        // examined.
        if (afterSeparator)
            continue;
        if (a == "--") {
            afterSeparator = true;
            continue;
        }
        if (sub == nullptr) {
            // Help or version ahead of a command needs no further check; the parser answers it.
            if (a == "--help" || a == "-h" || a == "--version")
                return {};
            if (looksLikeOption(a))
                return "unknown option " + optionName(a);
            sub = findSubcommand(app, a);
            if (sub == nullptr)
                return "unknown command '" + a + "'";
            continue;
        }
        // Only option-like words are judged here. Other words may be files or option values, and
        // telling those apart is left to the parser.
        if (looksLikeOption(a) && sub->get_option_no_throw(optionName(a)) == nullptr)
            return "unknown option " + optionName(a);
    }
    return {};
}

} // namespace

// %g drops trailing zeros and keeps six significant digits: 0.1 stays "0.1" and 1000.0 becomes
// "1000".
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

CLI::Validator inRange(double lo, double hi) {
    return numberCheck("between " + number(lo) + " and " + number(hi),
                       [lo, hi](double v) { return v >= lo && v <= hi; });
}

CLI::Validator greaterThan(double lo) {
    return numberCheck("greater than " + number(lo), [lo](double v) { return v > lo; });
}

const std::string& commandName() {
    return currentCommand();
}

void note(const char* format, ...) {
    if (io().quiet)
        return;
    std::fprintf(stderr, "velotone %s: note: ", currentCommand().c_str());
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

CLI::Option* addInput(CLI::App& app, std::string& path) {
    // CLI11 throws when an option name is added twice, so --raw is added only if the command does
    // not have it yet.
    if (app.get_option_no_throw("--raw") == nullptr)
        addRawInputOption(app);
    return app.add_option("IN", path, "input audio file, or - for standard input")
        ->required()
        ->check(existingOrStdin());
}

CLI::Option* addInputs(CLI::App& app, std::vector<std::string>& paths) {
    if (app.get_option_no_throw("--raw") == nullptr)
        addRawInputOption(app);
    return app.add_option("IN", paths, "input audio files, or - for standard input")
        ->required()
        ->check(existingOrStdin());
}

int forEachInput(const std::vector<std::string>& paths,
                 const std::function<int(const std::string&)>& one) {
    // With a single input, exceptions pass on to run(). With several, they are caught per file so
    // that the remaining files are still processed.
    if (paths.size() == 1)
        return one(paths.front());
    int result = 0;
    for (const std::string& p : paths) {
        int code = 0;
        try {
            // Pushes out the text of the previous file before this one can write to stderr, which
            // keeps the two streams in order on a terminal.
            std::fflush(stdout);
            code = one(p);
        } catch (const UsageError& e) {
            std::fprintf(stderr, "velotone %s: %s\n", commandName().c_str(), e.what());
            code = 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velotone %s: %s: %s\n", commandName().c_str(), p.c_str(),
                         e.what());
            code = 1;
        }
        // The first failure decides the result: codes 0, 1, 2 give 1.
        if (result == 0)
            result = code;
    }
    return result;
}

CLI::Option* addOutput(CLI::App& app, std::string& path) {
    // Whether OUT already exists is not checked while parsing, since --overwrite may come later on
    // the command line; run() checks it afterwards.
    addOutputOptions(app);
    return app
        .add_option("OUT", path,
                    "output audio file (written only when the command succeeds), or - for "
                    "standard output")
        ->required();
}

namespace {

// "Example: velotone CMD ..." from the command's first demonstration, unless its help has one.
void addExample(CLI::App& sub, const Command& c) {
    const std::string footer = sub.get_footer();
    if (c.demo.empty() || footer.find("Example:") != std::string::npos)
        return;
    std::string line = std::string("Example: velotone ") + c.name;
    // Takes each argument by value, so the stored demonstration keeps its placeholders. "{in}"
    // becomes "song.wav" and "{out}/stretch-pitch+3.wav" loses its "{out}/" prefix.
    for (std::string a : c.demo.front()) {
        for (auto [key, value] : {std::pair<const char*, const char*>{"{in}", "song.wav"},
                                  {"{noisy}", "noisy.wav"},
                                  {"{clicks}", "clicks.wav"},
                                  {"{out}/", ""}})
            for (size_t p = a.find(key); p != std::string::npos; p = a.find(key))
                a.replace(p, std::strlen(key), value);
        line += " " + a;
    }
    sub.footer(footer.empty() ? line : footer + "\n" + line);
}

// The value of a parsed positional (IN, OUT) of sub, or "".
std::string positional(CLI::App* sub, const char* name) {
    const CLI::Option* o = sub->get_option_no_throw(name);
    if (o == nullptr || o->count() == 0)
        return {};
    return o->results().front();
}

// Standard output carries the audio while OUT is "-", and nothing while a summary is hidden:
// the command's text goes to stderr or nowhere instead. Undone when the command ends.
class StdoutRoute {
  public:
    StdoutRoute(bool audioOnStdout, bool hideText) {
        if (!audioOnStdout && !hideText)
            return;
        // Text already buffered belongs to the old destination, so it has to leave before
        // descriptor 1 is changed.
        std::fflush(stdout);
        saved_ = dup(1);
        if (saved_ < 0)
            return;
        // Descriptor 1 is about to point elsewhere, so the saved duplicate is published as the way
        // to the real stdout for the audio.
        if (audioOnStdout)
            io().stdoutFd = saved_;
        // Audio on stdout sends text to stderr, unless it is to be hidden, which takes precedence.
        // The extra descriptor is closed after dup2, as descriptor 1 then refers to the same
        // target.
        const int target = hideText ? open("/dev/null", O_WRONLY) : dup(2);
        if (target >= 0) {
            dup2(target, 1);
            close(target);
        }
    }
    // Where the command's JSON summary goes: the real stdout unless audio took it.
    int summaryFd() const { return saved_ >= 0 && io().stdoutFd != saved_ ? saved_ : 2; }
    ~StdoutRoute() {
        if (saved_ < 0)
            return;
        // Flushed before the restore, so that text still in the buffer goes to the diverted target
        // and not into the real stdout.
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        io().stdoutFd = -1;
    }
    bool active() const { return saved_ >= 0; }

  private:
    int saved_ = -1;
};

} // namespace

int run(const std::vector<std::string>& args) {
    CLI::App app{"velotone: audio signal processing on files, through the velotone library",
                 "velotone"};
    app.require_subcommand(1);
    // Comes before the setups, because options such as --quiet are bound to fields of io().
    resetRunState();
    app.set_version_flag("--version", "velotone " + std::to_string(VELOTONE_VERSION_MAJOR) + "." +
                                          std::to_string(VELOTONE_VERSION_MINOR) + "." +
                                          std::to_string(VELOTONE_VERSION_PATCH));
    std::vector<std::pair<CLI::App*, Action>> actions;
    for (const Command& c : commands()) {
        CLI::App* sub = app.add_subcommand(c.name, c.summary);
        // Each setup runs on every call, whichever command is wanted. Its action is stored beside
        // the subcommand and called only if that one was parsed.
        actions.emplace_back(sub, c.setup(*sub));
        sub->add_flag("--quiet,-q", io().quiet, "no progress bar, notes or summary text");
        addExample(*sub, c);
    }
    installSignalCleanup();
    if (args.empty()) {
        std::fprintf(stderr, "velotone: a command is required (see velotone --help)\n");
        return 2;
    }
    // Has to precede the parse, whose own value checks would otherwise report first.
    const std::string unknown = unknownWord(app, args);
    if (!unknown.empty()) {
        std::string where = "velotone";
        if (!args.empty() && findSubcommand(app, args.front()) != nullptr)
            where += " " + args.front();
        std::fprintf(stderr, "%s: %s (see %s --help)\n", where.c_str(), unknown.c_str(),
                     where.c_str());
        return 2;
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 takes them reversed
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports help and version as exceptions with exit code 0; app.exit prints their
        // text.
        if (e.get_exit_code() == 0)
            return app.exit(e); // --help, --version
        // Every usage error is one line on stderr and exits 2.
        std::string where = "velotone";
        for (auto& [sub, action] : actions)
            if (sub->parsed())
                where += " " + sub->get_name();
        std::fprintf(stderr, "%s: %s (see %s --help)\n", where.c_str(), e.what(), where.c_str());
        return 2;
    }
    // The parser requires exactly one subcommand, and the branch for it returns from inside the
    // loop.
    for (auto& [sub, action] : actions) {
        if (!sub->parsed())
            continue;
        currentCommand() = sub->get_name();
        // Points into a static string, so it is still valid in the handlers below.
        const char* name = currentCommand().c_str();
        try {
            const std::string in = positional(sub, "IN"), out = positional(sub, "OUT");
            const bool writes = sub->get_option_no_throw("OUT") != nullptr;
            if (!out.empty() && out != "-" && !io().overwrite && fs::exists(out))
                throw UsageError(out + " exists; give --overwrite to replace it");
            // Lives inside the try block, so stdout is restored before any handler prints or the
            // function returns.
            StdoutRoute route(out == "-", writes && (io().quiet || io().json));
            const int code = action();
            // The summary is printed only after success, and while the route still exists, because
            // its descriptor closes with it.
            if (writes && io().json && code == 0) {
                std::fflush(stdout);
                printSummaryJson(sub->get_name(), in, route.active() ? route.summaryFd() : 1);
            }
            return code;
        } catch (const UsageError& e) {
            std::fprintf(stderr, "velotone %s: %s\n", name, e.what());
            return 2;
        } catch (const std::filesystem::filesystem_error& e) {
            // The library's text repeats itself; say what failed on which file.
            std::string where = e.path1().empty() ? "" : e.path1().string() + ": ";
            std::fprintf(stderr, "velotone %s: %s%s\n", name, where.c_str(),
                         e.code().message().c_str());
            return 1;
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "velotone %s: out of memory\n", name);
            return 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velotone %s: %s\n", name, e.what());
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

// The bar is drawn only on a terminal and without --quiet, so logs and redirected stderr stay free
// of carriage returns.
Progress::Progress(const char* label, int64_t total)
    : label_(label), total_(total), tty_(isatty(fileno(stderr)) != 0 && !io().quiet) {}

void Progress::update(int64_t done) {
    if (!tty_ || total_ <= 0)
        return;
    // 4096 of 10000 frames give 40 percent, which fills 16 of the 40 places. The clamp covers
    // counts beyond the total, and redrawing happens only when the whole percentage changes.
    const int pct = static_cast<int>(std::clamp<int64_t>(done * 100 / total_, 0, 100));
    if (pct == lastPercent_)
        return;
    lastPercent_ = pct;
    const int width = 40, filled = pct * width / 100;
    // The precision takes the first part of the hash string and the padded empty string fills the
    // rest, so width must equal the length of that string.
    std::fprintf(stderr, "\r%-10s [%.*s%*s] %3d%%", label_, filled,
                 "########################################", width - filled, "", pct);
    std::fflush(stderr);
}

void Progress::finish() {
    // The destructor calls this again after an explicit finish(); the flag prevents a second
    // newline.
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
