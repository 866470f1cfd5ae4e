// Options every file command shares: output encoding, replacing OUT, pipes, quiet runs and the
// JSON summary. They are set while a command line is parsed and read by the audio files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

struct IoSettings {
    int bits = 0;                 // --bits: 16, 24 or 32; 0 = the command's own choice
    bool floatOut = false;        // --float
    bool noDither = false;        // --no-dither
    bool overwrite = false;       // --overwrite
    bool noClobber = false;       // --no-clobber
    bool quiet = false;           // --quiet
    bool json = false;            // --json on a file command: the summary as one JSON object
    std::string pipeType = "wav"; // --container: what is written to standard output: wav, au or raw
    std::string raw;              // --raw RATE,CHANNELS,FORMAT: IN is headerless samples
    int stdoutFd = -1;            // the real standard output while OUT is "-"
};
IoSettings& io();

// The output format code for a writer: the command's choice unless --bits or --float overrides
// it. Sets exact when the user named the format.
int chosenFormat(int commandFormat, bool& exact);

// Registers --bits, --float, --no-dither, --overwrite, --no-clobber, --type and --json.
void addOutputOptions(CLI::App& app);
// Registers --raw for a command that reads IN.
void addRawInputOption(CLI::App& app);

// What the first input file carried besides samples, copied to the outputs that match it.
struct InputTags {
    bool set = false;
    int channels = 0;
    std::vector<int> channelMap;        // libsndfile's channel-map codes, empty if none
    std::map<int, std::string> strings; // libsndfile's SF_STR_* ids
    int sampleFormat = 16;              // the input's sample format code (for dither)
};
InputTags& inputTags();

// One written file, for the JSON summary.
struct WrittenFile {
    std::string path;
    int64_t frames = 0;
    uint32_t sampleRate = 0;
    int channels = 0;
    int sampleFormat = 16;
    int64_t clipped = 0;
    bool dithered = false;
};
std::vector<WrittenFile>& writtenFiles();
// A command's own figure for the JSON summary (value is already JSON: a number, string or null).
void summaryValue(const std::string& key, const std::string& jsonValue);
std::string jsonNumberOrNull(double v, int decimals = 2);
// Prints the JSON summary of a file command: command, file, output and the written files' shape.
void printSummaryJson(const std::string& command, const std::string& in, int fd);
void resetRunState();

// The whole of standard input, read once.
const std::vector<char>& stdinBytes();

// The format codes by the names convert and resample share: u8, s16, s24, s32, float.
int formatCodeNamed(const std::string& name);
// A sample-format option spelled the same in every command: u8, s16, s24, s32 or float (f32 is
// taken for float).
CLI::Option* addSampleFormatOption(CLI::App& app, const std::string& name, std::string& value,
                                   const std::string& description);
const char* formatName(int code);

} // namespace cli
