/*
 * Keeps the state that file commands share during a run, and turns it into command-line options,
 * format choices and a JSON summary. The state sits in function-local statics reached through
 * accessors, and the registered options write straight into it during parsing. Commands then add
 * written files and extra figures, which printSummaryJson reads at the end. Another run in the
 * same process needs resetRunState first, or it inherits settings and results.
 */
#include "io_options.h"

#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "cli.h"

namespace cli {

IoSettings& io() {
    static IoSettings s;
    return s;
}

InputTags& inputTags() {
    static InputTags t;
    return t;
}

std::vector<WrittenFile>& writtenFiles() {
    static std::vector<WrittenFile> w;
    return w;
}

namespace {

// A vector of pairs rather than a map, so the summary lists the figures in the order they were
// first set.
std::vector<std::pair<std::string, std::string>>& extraValues() {
    static std::vector<std::pair<std::string, std::string>> v;
    return v;
}

} // namespace

// Setting a key again replaces its value in place, so the JSON object never holds one of these
// keys twice.
void summaryValue(const std::string& key, const std::string& jsonValue) {
    for (auto& [k, v] : extraValues())
        if (k == key) {
            v = jsonValue;
            return;
        }
    extraValues().emplace_back(key, jsonValue);
}

// JSON has no infinity or NaN, so silence at -infinity dB comes out as null.
std::string jsonNumberOrNull(double v, int decimals) {
    if (!std::isfinite(v))
        return "null";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Assigns into the existing objects, so references and options bound to their fields stay valid.
// The saved output descriptor is carried over. Standard input bytes are kept too, since a pipe
// cannot be read again.
void resetRunState() {
    const int fd = io().stdoutFd;
    io() = IoSettings{};
    io().stdoutFd = fd;
    inputTags() = InputTags{};
    writtenFiles().clear();
    extraValues().clear();
}

// Matches exact lower-case names and is the reverse of formatName, with f32 as a second name for
// float.
int formatCodeNamed(const std::string& name) {
    if (name == "u8")
        return 1;
    if (name == "s16")
        return 2;
    if (name == "s24")
        return 4;
    if (name == "s32")
        return 8;
    if (name == "float" || name == "f32")
        return 16;
    throw UsageError("unknown sample format '" + name + "' (use u8, s16, s24, s32 or float)");
}

// The transform runs before the check: F32 or float32 becomes float in any letter case, while the
// other names must be typed in lower case.
CLI::Option* addSampleFormatOption(CLI::App& app, const std::string& name, std::string& value,
                                   const std::string& description) {
    return app
        .add_option(name, value,
                    description + ": u8, s16, s24, s32 or float (8-, 16-, 24-, 32-bit integer "
                                  "or 32-bit float)")
        ->transform(CLI::Transformer(
            std::map<std::string, std::string>{{"f32", "float"}, {"float32", "float"}},
            CLI::ignore_case))
        ->check(CLI::IsMember({"u8", "s16", "s24", "s32", "float"}));
}

// Code 16 has no case of its own: it shares the default with unknown codes.
const char* formatName(int code) {
    switch (code) {
    case 1:
        return "u8";
    case 2:
        return "s16";
    case 4:
        return "s24";
    case 8:
        return "s32";
    default:
        return "float";
    }
}

// exact is only ever set to true, so the caller must initialise it. --float takes precedence over
// --bits, and --bits 24 gives code 4 whatever the command chose.
int chosenFormat(int commandFormat, bool& exact) {
    if (io().floatOut) {
        exact = true;
        return 16;
    }
    if (io().bits != 0) {
        exact = true;
        return io().bits == 16 ? 2 : io().bits == 24 ? 4 : 8;
    }
    return commandFormat;
}

// The options hold references to the fields of io(), which live until the program ends. The
// contradictory pairs, --float with --bits and --no-clobber with --overwrite, are rejected by the
// parser.
void addOutputOptions(CLI::App& app) {
    IoSettings& s = io();
    auto* bits = app.add_option("--bits", s.bits,
                                "integer sample size of OUT in bits: 16, 24 or 32 (default: as "
                                "the input where the container holds it); e.g. --bits 16")
                     ->check(CLI::IsMember({16, 24, 32}));
    app.add_flag("--float", s.floatOut, "write OUT as 32-bit float samples")->excludes(bits);
    app.add_flag("--no-dither", s.noDither,
                 "truncate without TPDF dither when OUT has fewer bits than IN");
    auto* over = app.add_flag("--overwrite", s.overwrite, "replace OUT if it exists");
    app.add_flag("--no-clobber", s.noClobber, "never replace an existing OUT (the default)")
        ->excludes(over);
    app.add_option("--container", s.pipeType,
                   "container written when OUT is - (standard output): wav, au or raw")
        ->check(CLI::IsMember({"wav", "au", "raw"}))
        ->capture_default_str();
    app.add_flag("--json", s.json, "print the summary as one JSON object");
}

void addRawInputOption(CLI::App& app) {
    app.add_option("--raw", io().raw,
                   "read IN as headerless little-endian samples: RATE,CHANNELS,FORMAT with "
                   "FORMAT u8, s16, s24, s32 or float; e.g. --raw 44100,2,s16");
}

// Writes to the given descriptor directly, not through stdio. The output fields appear only if a
// file was written, and the command's own figures follow them.
void printSummaryJson(const std::string& command, const std::string& in, int fd) {
    std::string s = "{\"command\": " + jsonString(command);
    if (!in.empty())
        s += ", \"file\": " + jsonString(in);
    const auto& files = writtenFiles();
    if (!files.empty()) {
        // With several outputs, only the last one written is described.
        const WrittenFile& w = files.back();
        char buf[512];
        std::snprintf(
            buf, sizeof buf,
            ", \"output\": %s, \"frames\": %lld, \"sample_rate\": %u, \"channels\": %d, "
            "\"duration_s\": %s, \"sample_format\": \"%s\", \"clipped_samples\": %lld, "
            "\"dithered\": %s",
            jsonString(w.path).c_str(), static_cast<long long>(w.frames), w.sampleRate, w.channels,
            jsonNumberOrNull(w.sampleRate ? double(w.frames) / w.sampleRate : 0.0, 3).c_str(),
            formatName(w.sampleFormat), static_cast<long long>(w.clipped),
            w.dithered ? "true" : "false");
        s += buf;
    }
    for (const auto& [k, v] : extraValues())
        s += ", " + jsonString(k) + ": " + v;
    s += "}\n";
    if (write(fd, s.data(), s.size()) < 0)
        return;
}

const std::vector<char>& stdinBytes() {
    static std::vector<char> bytes;
    static bool read = false;
    if (!read) {
        // Set before reading, so empty or failed input is not tried again and later calls return
        // the same buffer.
        read = true;
        char buf[65536];
        for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;)
            bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

} // namespace cli
