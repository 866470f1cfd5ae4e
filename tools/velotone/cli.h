// Shared pieces of the command-line tool: subcommand registry, argument parsing, messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

// A user error: printed as "velotone: <message>" with exit code 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Positional arguments and --options. An option takes the next word as its value unless it is
// declared as a flag.
class Args {
public:
    Args(std::vector<std::string> words, const std::vector<std::string>& flags);

    const std::vector<std::string>& positional() const { return positional_; }
    const std::string& input(size_t index, const char* what) const; // UsageError when missing
    bool flag(const std::string& name) const;
    bool has(const std::string& name) const;
    std::optional<std::string> text(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const; // repeated options, in order
    double number(const std::string& name, double fallback, double lo, double hi) const;
    int64_t integer(const std::string& name, int64_t fallback, int64_t lo, int64_t hi) const;
    // UsageError naming the first option the command does not know.
    void allowOnly(const std::vector<std::string>& names) const;

private:
    std::vector<std::string> positional_;
    std::multimap<std::string, std::string> options_;
    std::vector<std::string> order_;
};

double parseNumber(const std::string& text, const std::string& what);

struct Command {
    const char* name;
    const char* usage;   // one line: arguments and options
    const char* summary; // one line: what it does
    std::vector<std::string> flags;
    std::function<int(const Args&)> run;
};

// Registers a subcommand at static-initialisation time: static cli::Register r{{...}};
struct Register {
    explicit Register(Command c);
};
const std::vector<Command>& commands();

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
