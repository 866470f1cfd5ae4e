// Shared pieces of the command-line tool: the subcommand registry (CLI11), messages, progress.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

// A user error (bad value, unusable file): printed as "velotone CMD: message", exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Action = std::function<int()>;

struct Command {
    const char* name;
    const char* summary;
    // Declares the subcommand's options on app and returns what to run once they are parsed.
    std::function<Action(CLI::App& app)> setup;
    // Runs of this command for `velotone demo`: argument lists after the command name, where
    // "{in}" is the example file and "{out}" the demo folder.
    std::vector<std::vector<std::string>> demo = {};
};

// Registers a subcommand at static-initialisation time: static cli::Register reg{{...}};
struct Register {
    explicit Register(Command c);
};
const std::vector<Command>& commands();

// Parses and runs one command line (without the program name); returns the exit code.
int run(const std::vector<std::string>& args);

// Positional IN (must exist) and OUT arguments shared by the file commands.
CLI::Option* addInput(CLI::App& app, std::string& path);
CLI::Option* addOutput(CLI::App& app, std::string& path);
// One or more inputs (IN...), for the analysis commands.
CLI::Option* addInputs(CLI::App& app, std::vector<std::string>& paths);
// Runs one(path) for every input; a file that fails gives its one-line message and the others
// go on. Returns the first failure's exit code, else 0.
int forEachInput(const std::vector<std::string>& paths,
                 const std::function<int(const std::string&)>& one);

// A number for messages: "0.5", "20", "1e+06", never hundreds of digits.
std::string number(double v);

// Numeric checks that refuse NaN and infinities and say the allowed range in words:
// "must be between -60 and 12", "must be greater than 0".
CLI::Validator inRange(double lo, double hi);
CLI::Validator greaterThan(double lo);

// An option whose value must lie in lo..hi, with its default shown in the help.
template <class T>
CLI::Option* addRangeOption(CLI::App& app, const std::string& name, T& value,
                            const std::string& description, T lo, T hi) {
    return app.add_option(name, value, description)
        ->check(inRange(double(lo), double(hi)))
        ->capture_default_str();
}

// Says "velotone CMD: note: ..." on stderr (the summary stays alone on stdout).
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The subcommand now running, for messages.
const std::string& commandName();

// text as a JSON string literal, quotes included, with \", \\ and control characters escaped.
std::string jsonString(const std::string& text);

// A one-line progress bar on stderr, drawn only when stderr is a terminal.
class Progress {
  public:
    Progress(const char* label, int64_t total);
    void update(int64_t done);
    void finish();
    ~Progress();

  private:
    const char* label_;
    int64_t total_;
    int lastPercent_ = -1;
    bool tty_;
    bool finished_ = false;
};

} // namespace cli
