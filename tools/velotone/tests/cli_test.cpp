// The velotone tool as a user runs it: the built binary on files in a scratch folder.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "cli_support.h"

namespace fs = std::filesystem;

namespace {

using clitest::FileInfo;
using clitest::probe;
using clitest::Result;
using clitest::samples;
using clitest::slurp;

// ASSERT_NE can only be used in a function returning void. A failure is recorded and leaves this
// helper, but the calling function carries on.
void writeSamples(const fs::path& p, int channels, int rate, int format,
                  const std::vector<float>& x) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // libsndfile counts frames here, not samples: 88200 interleaved stereo values are 44100
    // frames.
    sf_writef_float(f, x.data(), sf_count_t(x.size()) / channels);
    sf_close(f);
}

// Makes a repeatable signal from the frame number alone, so the inputs hold the same samples on
// each run. Frame i of channel c lands at i * channels + c.
void writeFile(const fs::path& p, int channels, int rate, int format, int64_t frames) {
    // Three partials and a decaying pulse every half second, below -6 dBFS.
    std::vector<float> x(size_t(frames) * size_t(channels));
    for (int64_t i = 0; i < frames; ++i) {
        // beat is the time since the last half second, so the pulse restarts twice a second: t =
        // 1.2 gives a beat of 0.2.
        const double t = double(i) / rate, beat = std::fmod(t, 0.5);
        // The amplitudes add up to 0.1 + 0.08 + 0.05 + 0.2 = 0.43, which bounds the peak below one
        // half. The pulse has fallen to about 5 % of its start after 0.1 s, as exp(-3) is 0.05.
        const double v = 0.1 * std::sin(2 * M_PI * 220 * t) + 0.08 * std::sin(2 * M_PI * 331 * t) +
                         0.05 * std::sin(2 * M_PI * 1210 * t) +
                         0.2 * std::exp(-beat * 30) * std::sin(2 * M_PI * 60 * beat);
        // Each further channel is quieter by a tenth of the first, so channels can be told apart.
        // The tenth channel of ten.wav still carries 0.1 of the signal; an eleventh would be
        // silent.
        for (int c = 0; c < channels; ++c)
            x[size_t(i * channels + c)] = float(v * (1.0 - 0.1 * c));
    }
    writeSamples(p, channels, rate, format, x);
}

// Writes a mono float WAV, so the amplitude is not rounded to integer steps. An amplitude of 0
// gives pure silence of the wanted length.
void writeSine(const fs::path& p, int rate, double hz, double amplitude, int64_t frames) {
    std::vector<float> x(static_cast<size_t>(frames));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
    writeSamples(p, 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, x);
}

// The keys of a flat JSON object (string, number, true/false or null values) on one line, in
// order; nullopt when text is not exactly one such object.
std::optional<std::vector<std::string>> jsonKeys(const std::string& text) {
    // The one read position, shared by the three lambdas below. Each moves it past what it
    // accepted, and it may end up at text.size(), so it is checked before text[i] is read.
    size_t i = 0;
    auto ws = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
    };
    auto string = [&](std::string& s) {
        if (i >= text.size() || text[i] != '"')
            return false;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            // The cast keeps UTF-8 bytes of 0x80 and above from turning negative where char is
            // signed, which would make them look like control characters in the next check.
            const auto c = static_cast<unsigned char>(text[i]);
            // JSON allows no raw control characters in a string. This also means that a newline in
            // accepted text can only stand between tokens, which the newline count at the end
            // relies on.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (++i >= text.size())
                    return false;
                if (text[i] == 'u') {
                    // The bounds test comes first because all_of reads the four characters behind
                    // the u.
                    if (i + 4 >= text.size() ||
                        !std::all_of(text.begin() + long(i) + 1, text.begin() + long(i) + 5,
                                     [](unsigned char h) { return std::isxdigit(h) != 0; }))
                        return false;
                    // Stops on the last hex digit; the loop's own ++i then steps past it.
                    i += 4;
                } else if (std::string("\"\\/bfnrt").find(text[i]) == std::string::npos) {
                    return false;
                }
            }
            s += text[i];
        }
        // The loop ran off the text without meeting a closing quote.
        if (i >= text.size())
            return false;
        ++i;
        return true;
    };
    // Tries a string, then the three words, then a number. An opening brace or bracket fits none
    // of them and leaves an empty number, which is how nested objects and arrays are refused.
    auto value = [&] {
        std::string ignored;
        if (i < text.size() && text[i] == '"')
            return string(ignored);
        for (const char* word : {"null", "true", "false"})
            if (text.compare(i, std::strlen(word), word) == 0) {
                i += std::strlen(word);
                return true;
            }
        // When number characters run to the end of the text, end is npos. substr then takes the
        // rest, and i becomes npos, which the caller's bounds check after value() turns into
        // nullopt.
        const size_t end = text.find_first_not_of("-+.0123456789eE", i);
        const std::string number = text.substr(i, end - i);
        char* stop = nullptr;
        // strtod must use up the whole run of characters: for 1.2.3 it stops at the second dot, so
        // *stop is not 0 and the value is refused. The comma operator makes the call happen before
        // *stop is read.
        if (number.empty() || number == "-" || (std::strtod(number.c_str(), &stop), *stop != 0))
            return false;
        i = end;
        return true;
    };
    std::vector<std::string> keys;
    ws();
    if (i >= text.size() || text[i++] != '{')
        return std::nullopt;
    ws();
    // An empty object is accepted here with no keys, because the loop below insists on at least
    // one pair.
    bool closed = i < text.size() && text[i] == '}';
    if (closed)
        ++i;
    // Each round reads one key, colon and value, then a comma or the closing brace. After a comma
    // a new key is required, so {"a": 1,} fails when string() meets the brace.
    while (!closed) {
        std::string key;
        ws();
        if (!string(key))
            return std::nullopt;
        ws();
        if (i >= text.size() || text[i++] != ':')
            return std::nullopt;
        ws();
        if (!value())
            return std::nullopt;
        // Keys are kept in the order read and duplicates are not merged, so a repeated or moved
        // key shows up when the list is compared.
        keys.push_back(key);
        ws();
        if (i >= text.size())
            return std::nullopt;
        const char c = text[i++];
        if (c == '}')
            closed = true;
        else if (c != ',')
            return std::nullopt;
    }
    ws();
    // Nothing but white space may follow the brace, which refuses a second object. Exactly one
    // newline in the whole text refuses both a report spread over several lines and one without a
    // line end.
    if (i != text.size() || std::count(text.begin(), text.end(), '\n') != 1)
        return std::nullopt;
    return keys;
}

// Every entry below root: path -> size and modification time, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keyed by path, so an added, removed or renamed entry makes two snapshots differ just as a
    // changed size or time does.
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        // lstat describes a symbolic link itself rather than its target, so replacing link.wav by
        // a regular file would show as a change.
        lstat(e.path().c_str(), &st);
        // The nanoseconds are not padded to nine digits; the text serves for equality and is not
        // meant to be read back as a number. A rewrite with the same size still shows through the
        // time.
        m[e.path().string()] = std::to_string(st.st_size) + "@" +
                               std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
    }
    return m;
}

// Fixture that shares one scratch tree among the tests. Inputs are written once under root/in and
// must be left unchanged, since later tests rely on their lengths and content. Tool logs go to
// root/logs, and tests put their outputs in folders under root/work, or root/demo for the demo. A
// test usually calls folder(), then run(), then inspects the exit code, the captured text and the
// files.
class Cli : public ::testing::Test {
  protected:
    // Static because googletest calls SetUpTestSuite without a fixture object and creates a new
    // Cli for each test.
    static fs::path root, inputs, logs;
    static fs::path example; // 1 s of float stereo at 44100 Hz
    static fs::path sine;    // 0.5 s of a 1 kHz sine at half scale, float mono at 44100 Hz

    static void SetUpTestSuite() {
        std::string tmpl = (fs::temp_directory_path() / "velotone-cli-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer, and root may be taken from tmpl only after the call.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        inputs = root / "in";
        logs = root / "logs";
        fs::create_directories(inputs);
        fs::create_directories(logs);
        example = inputs / "example.wav";
        writeFile(example, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100);
        writeFile(inputs / "mono16.wav", 1, 22050, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 5000);
        // More channels than downmix, denoise and resampling to mono accept. Its 100 frames also
        // serve as the short file for the spectrum plot.
        writeFile(inputs / "ten.wav", 10, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 100);
        // A valid file whose 4000 Hz rate is too low for the key command, so the refusal comes
        // from the rate and not from reading.
        writeFile(inputs / "low.wav", 1, 4000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 400);
        // The quotes and the backslash in the name must be escaped when the JSON reports print the
        // path.
        writeFile(inputs / "say \"hi\" \\ bye.wav", 1, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                  4410);
        sine = inputs / "sine1k.wav";
        writeSine(sine, 44100, 1000.0, 0.5, 22050);
        // With amplitude 0 the frequency plays no part. This is the input for which reports have
        // no key and no finite levels.
        writeSine(inputs / "silence.wav", 44100, 1000.0, 0.0, 4410);
        // Has the ending of an audio file but no audio header, so the tool finds the file and then
        // fails to read it.
        std::ofstream(inputs / "junk.wav") << "not audio\n";
        // The target is relative to the link's own folder. The link is a second name for the
        // example, used to check that the tool notices when the output is its input.
        fs::create_symlink("example.wav", inputs / "link.wav");
        fs::create_directories(inputs / "taken.wav"); // a folder where an output file would go
    }

    static void TearDownTestSuite() {
        std::error_code ec;
        // One test takes write permission from a folder. Owner rights are added back before the
        // removal, which could otherwise fail on entries inside such a folder. The error_code
        // forms keep a failed cleanup from throwing.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& e : fs::recursive_directory_iterator(root, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }

    // Runs the tool with args and waits for it; stdout and stderr go to files outside the folders
    // the tests inspect.
    static Result run(const std::vector<std::string>& args) {
        // Numbers the log files across the whole suite, so a second run within a test does not
        // overwrite the logs of the first.
        static int serial = 0;
        const fs::path outLog = logs / ("out" + std::to_string(serial) + ".txt");
        const fs::path errLog = logs / ("err" + std::to_string(serial) + ".txt");
        ++serial;
        std::vector<char*> argv;
        std::string program = VELOTONE_CLI;
        argv.push_back(program.data());
        // execv wants writable char pointers, and args is const. The copy owns the characters argv
        // points to and must not be changed after the loop.
        std::vector<std::string> copy = args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(outLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Descriptors 1 and 2 survive execv, so the tool writes straight into the log files.
            // As these are not terminals, no progress bar is expected in them.
            dup2(o, 1);
            dup2(e, 2);
            execv(argv[0], argv.data());
            // If the binary cannot be started, the child must not go on running tests as a second
            // copy of this process. The code 127 differs from the 0 and 2 the tests expect, so the
            // run fails visibly.
            _exit(127);
        }
        int status = 0;
        // Waiting first makes sure the logs are complete before they are read, and leaves no
        // zombie behind.
        waitpid(pid, &status, 0);
        Result r;
        // A tool ended by a signal yields -1, so a crash cannot pass for the exit code 2 of a
        // refused input.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(outLog);
        r.err = slurp(errLog);
        return r;
    }

    // A fresh empty folder for one case's outputs.
    static fs::path folder(const std::string& name) {
        // Creates root/work as well when needed. A folder that already exists is handed back with
        // its content, so each caller has to use a name of its own.
        const fs::path p = root / "work" / name;
        fs::create_directories(p);
        return p;
    }
};

// Static members that are not inline need one definition outside the class. They stay empty until
// SetUpTestSuite fills them.
fs::path Cli::root, Cli::inputs, Cli::logs, Cli::example, Cli::sine;

TEST_F(Cli, DemoWritesTheExampleAndEveryCommandsOutputs) {
    const fs::path demo = root / "demo";
    // The length of 1 s fixes the frame counts expected below: 44100 for the example and multiples
    // of it for what changes the duration.
    const Result r = run({"demo", demo.string(), "--seconds", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* name : {"example.wav",
                             "gain.wav",
                             "fade.wav",
                             "convert-s16.wav",
                             "convert-u8-plain.wav",
                             "downmix.wav",
                             "mix-5.1.wav",
                             "mix-mono.wav",
                             "biquad-lowshelf.wav",
                             "biquad-highpass.wav",
                             "eq.wav",
                             "compress.wav",
                             "gate.wav",
                             "duck.wav",
                             "limit.wav",
                             "timestretch-slower.wav",
                             "timestretch-up3.wav",
                             "stretch-duration-1.25.wav",
                             "stretch-pitch+3.wav",
                             "stretch-pitch-4-keep-formants.wav",
                             "stretch-vocoder-0.8.wav",
                             "resample-48k.wav",
                             "resample-soxr-32k-mono.wav",
                             "denoise.wav",
                             "normalize-14.wav"}) {
        SCOPED_TRACE(name);
        const FileInfo f = probe(demo / name);
        // probe() gives -1 for a missing or unreadable file, so this one check covers existence, a
        // valid header and some content.
        EXPECT_GT(f.frames, 0);
    }
    for (const char* name : {"biquad-lowshelf.svg", "eq.svg", "spectrum.svg"}) {
        SCOPED_TRACE(name);
        const std::string svg = slurp(demo / name);
        // rfind with position 0 can match only at the start, so this asks whether the text begins
        // with <svg without searching the rest.
        EXPECT_EQ(svg.rfind("<svg", 0), 0u);
        EXPECT_NE(svg.find("</svg>"), std::string::npos);
    }
    const FileInfo ex = probe(demo / "example.wav");
    EXPECT_EQ(ex.frames, 44100);
    EXPECT_EQ(ex.channels, 2);
    EXPECT_EQ(probe(demo / "mix-5.1.wav").channels, 6);
    // 44100 frames x 1.25 = 55125, with no tolerance.
    EXPECT_EQ(probe(demo / "stretch-duration-1.25.wav").frames, 55125);
    EXPECT_EQ(probe(demo / "resample-soxr-32k-mono.wav").channels, 1);
    // denoise learns from the hiss-only second that leads the noisy example.
    EXPECT_EQ(probe(demo / "example-noisy.wav").frames, 2 * 44100);
    EXPECT_EQ(probe(demo / "denoise.wav").frames, 2 * 44100);
    EXPECT_EQ(probe(demo / "declick.wav").frames, 44100);
    // Slowing down lengthens the file by the ratio of the tempos: 44100 x 120 / 100 = 52920.
    EXPECT_EQ(probe(demo / "stretch-to-100bpm.wav").frames, 52920); // 120 -> 100 BPM
    // Nothing but the outputs: no temporary file stays behind.
    for (const auto& e : fs::directory_iterator(demo))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// Runs the tool once per bad command line and compares the file tree before and after. Besides the
// exit code, it checks that neither an output, a leftover temporary file nor a change to an input
// results.
TEST_F(Cli, BadInputsExitWithCode2AndOneLineAndWriteNothing) {
    const std::string in = example.string(), mono = (inputs / "mono16.wav").string();
    const fs::path locked = folder("locked");
    // Without the write bit no file can be created in the folder, but it can still be listed,
    // which snapshot() needs.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // Root may write despite the missing bit. The effect is therefore measured, and the case that
    // depends on it is skipped when the folder turns out to be writable.
    const bool lockedIsLocked = access(locked.c_str(), W_OK) != 0; // not so for root
    struct Case {
        const char* what;
        std::vector<std::string> args; // "OUT" stands for a file in the case's own folder
        bool skip = false;
    };
    const std::string lockedOut = (locked / "out.wav").string();
    // Some values are bad only for their input: mono16.wav runs at 22050 Hz, so its Nyquist
    // frequency is 11025 Hz and a 12000 Hz filter is out of range, while the 44100 Hz example
    // would allow it. 7919 is prime and shares no factor with 44100, so that resampling ratio
    // cannot be reduced.
    const std::vector<Case> cases = {
        {"missing input", {"gain", (inputs / "nothere.wav").string(), "OUT", "--db", "1"}},
        {"unreadable input", {"gain", (inputs / "junk.wav").string(), "OUT", "--db", "1"}},
        {"unknown output container", {"gain", in, "OUT.txt", "--db", "1"}},
        {"gain above range", {"gain", in, "OUT", "--db", "300"}},
        {"compress ratio below 1", {"compress", in, "OUT", "--ratio", "0.5"}},
        {"limit release 0", {"limit", in, "OUT", "--release", "0"}},
        {"fade curve 16", {"fade", in, "OUT", "--curve", "16"}},
        {"timestretch tempo -99", {"timestretch", in, "OUT", "--tempo", "-99"}},
        {"eq band 99", {"eq", in, "OUT", "--band", "99=3"}},
        {"convert unknown format", {"convert", in, "OUT", "--format", "s12"}},
        {"biquad above Nyquist", {"biquad", mono, "OUT", "--type", "lowpass", "--freq", "12000"}},
        {"downmix of 10 channels", {"downmix", (inputs / "ten.wav").string(), "OUT"}},
        {"mix layout of other width", {"mix", in, "OUT", "--from", "5.1", "--to", "mono"}},
        {"float into FLAC", {"convert", in, "OUT.flac", "--format", "float"}},
        {"missing required option", {"mix", in, "OUT"}},
        {"unknown option", {"gain", in, "OUT", "--db", "1", "--bogus"}},
        {"unknown command", {"frobnicate", in, "OUT"}},
        {"OUT is IN", {"gain", in, in, "--db", "1"}},
        {"OUT is IN through ./",
         {"gain", in, (inputs / "." / "example.wav").string(), "--db", "1"}},
        {"OUT is IN through ../",
         {"fade", in, (inputs / ".." / "in" / "example.wav").string(), "--in", "10"}},
        {"OUT is IN through a link", {"limit", in, (inputs / "link.wav").string()}},
        {"output folder missing",
         {"gain", in, (root / "nowhere" / "out.wav").string(), "--db", "1"}},
        {"output folder read-only", {"gain", in, lockedOut, "--db", "1"}, !lockedIsLocked},
        // The output is written to a temporary file that cannot replace a folder.
        {"OUT is a folder", {"gain", in, (inputs / "taken.wav").string(), "--db", "1"}},
        {"spectrum size 1000", {"spectrum", in, "--size", "1000"}},
        {"spectrum size not a number", {"spectrum", in, "--size", "4k"}},
        {"spectrum plot over IN", {"spectrum", in, "--svg", in}},
        {"stretch mode 199", {"stretch", in, "OUT", "--mode", "199"}},
        {"stretch duration 20", {"stretch", in, "OUT", "--duration", "20"}},
        {"stretch target without pitch correction", {"stretch", in, "OUT", "--target", "300"}},
        {"stretch formant with kept formants",
         {"stretch", in, "OUT", "--formant", "2", "--keep-formants"}},
        {"OUT is IN for stretch", {"stretch", in, in}},
        {"resample rate 0", {"resample", in, "OUT", "--rate", "0"}},
        {"resample without rate", {"resample", in, "OUT"}},
        {"resample unknown engine", {"resample", in, "OUT", "--rate", "48000", "--engine", "x"}},
        {"resample 3 channels", {"resample", in, "OUT", "--rate", "48000", "--channels", "3"}},
        {"resample 10 channels to mono",
         {"resample", (inputs / "ten.wav").string(), "OUT", "--rate", "48000", "--channels", "1"}},
        {"resample ratio the own resampler lacks", {"resample", in, "OUT", "--rate", "7919"}},
        {"OUT is IN for resample", {"resample", in, in, "--rate", "48000"}},
        {"denoise reduction 61", {"denoise", in, "OUT", "--reduction", "61"}},
        {"denoise transient 5", {"denoise", in, "OUT", "--transient", "5"}},
        {"denoise profile that is no profile",
         {"denoise", in, "OUT", "--profile", (inputs / "junk.wav").string()}},
        {"denoise of 10 channels", {"denoise", (inputs / "ten.wav").string(), "OUT"}},
        {"key on a missing file", {"key", (inputs / "nothere.wav").string()}},
        {"key on an unreadable file", {"key", (inputs / "junk.wav").string(), "--json"}},
        {"key below its lowest rate", {"key", (inputs / "low.wav").string()}},
        {"bpm min above max", {"bpm", in, "--min", "150", "--max", "100"}},
        {"bpm tracker on a missing file", {"bpm", (inputs / "nothere.wav").string(), "--tracker"}},
        {"loudness on an unreadable file", {"loudness", (inputs / "junk.wav").string()}},
        {"matrix unknown layout", {"matrix", "--from", "7.7", "--to", "stereo"}},
        {"matrix without target", {"matrix", "--from", "5.1"}},
        {"eq response without OUT", {"eq", in, "--response", "OUT.svg"}},
        {"eq response over IN", {"eq", in, "OUT", "--band", "1k=3", "--response", in}},
        {"biquad response over IN",
         {"biquad", in, "OUT", "--type", "lowpass", "--freq", "100", "--response", in}},
        {"biquad response, bad type",
         {"biquad", in, "OUT", "--type", "comb", "--freq", "100", "--response", "OUT.svg"}},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.skip)
            continue;
        const fs::path dir = folder("bad" + std::to_string(serial++));
        std::vector<std::string> args = c.args;
        // The part behind OUT is kept as the ending: OUT becomes out.wav, OUT.txt becomes out.txt
        // and OUT.flac becomes out.flac, inside this case's folder. Real paths are absolute here
        // and do not start with OUT, so they pass through unchanged.
        for (std::string& a : args)
            if (a.rfind("OUT", 0) == 0)
                a = (dir / ("out" + a.substr(3) + (a.size() == 3 ? ".wav" : ""))).string();
        // Taken after folder() has made the case's directory, which would otherwise count as a
        // change. It covers the whole work tree, including the locked folder.
        const auto before = snapshot(root / "work");
        // The cases where the output is the input would damage files here if the tool opened its
        // output before checking.
        const auto inputsBefore = snapshot(inputs);
        const Result r = run(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_GT(r.err.size(), 1u);
        // Together with the size check above and the last-character check below, this means one
        // non-empty message line that is properly ended: no usage text behind it and no second
        // error.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(snapshot(root / "work"), before);
        EXPECT_EQ(snapshot(inputs), inputsBefore);
    }
}

TEST_F(Cli, HelpIsASuccess) {
    const Result r = run({"gain", "--help"});
    // Asking for help must not be treated as the missing IN and OUT arguments, which would give
    // code 2. The text is looked for on stdout, not stderr.
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("--db"), std::string::npos);
}

// Runs processors that must not change the duration and compares frames and rate with the input
// file, and channels with the table.
TEST_F(Cli, SampleProcessorsKeepTheInputLength) {
    const fs::path dir = folder("lengths");
    const std::string mono = (inputs / "mono16.wav").string();
    struct Case {
        const char* what;
        std::vector<std::string> args; // after IN OUT
        std::string in;
        // The expected output width, which differs from the input where the command changes the
        // layout: downmix turns mono into 2 channels, and mix to 5.1 gives 6.
        int channels;
    };
    const std::string in = example.string();
    const std::vector<Case> cases = {
        {"gain", {"gain", "--db", "-3"}, in, 2},
        {"fade", {"fade", "--in", "100", "--out", "300", "--curve", "3"}, in, 2},
        {"convert", {"convert", "--format", "s24"}, in, 2},
        {"downmix of mono", {"downmix"}, mono, 2},
        {"mix to 5.1", {"mix", "--to", "5.1"}, in, 6},
        {"biquad", {"biquad", "--type", "highpass", "--freq", "200"}, in, 2},
        {"eq", {"eq", "--band", "1k=6"}, mono, 1},
        {"gate", {"gate", "--threshold", "-30"}, in, 2},
        // Processors with a latency: it is removed and their held frames are flushed.
        {"limit", {"limit", "--threshold", "-12"}, in, 2},
        {"compress with look-ahead", {"compress", "--lookahead", "--threshold", "-20"}, in, 2},
        {"compress on 16-bit", {"compress", "--makeup", "30"}, mono, 1},
        {"denoise learning the noise", {"denoise", "--learn", "0.25", "--reduction", "20"}, in, 2},
        {"denoise tracking the noise", {"denoise", "--adaptive"}, mono, 1},
        {"denoise without a profile", {"denoise"}, in, 2},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir / ("out" + std::to_string(serial++) + ".wav");
        // The table holds the command first and its options after it, and the paths go in between:
        // {"gain", "--db", "-3"} runs as gain IN OUT --db -3.
        std::vector<std::string> args{c.args[0], c.in, out.string()};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // The progress bar is drawn only on a terminal; notes (clipping) may be there.
        std::istringstream lines(r.err);
        // An empty stderr passes, since the loop then has no lines. Any other line must start with
        // the command's own note prefix, so a warning or stray progress output fails the case.
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.rfind("velotone " + c.args[0] + ": note: ", 0), 0u) << line;
        // The source is probed too, because the cases use inputs of different lengths and rates:
        // 44100 frames at 44100 Hz or 5000 frames at 22050 Hz.
        const FileInfo f = probe(out), src = probe(c.in);
        EXPECT_EQ(f.frames, src.frames);
        EXPECT_EQ(f.channels, c.channels);
        EXPECT_EQ(f.rate, src.rate);
    }
}

TEST_F(Cli, LimiterOutputLinesUpWithItsInput) {
    // Below the threshold the limiter only delays; with the delay removed, the output is the input.
    const fs::path out = folder("aligned") / "limit.wav";
    const Result r = run({"limit", example.string(), out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // The example's peak stays below 0.43, so with the default settings the report must say that
    // nothing was limited. Without this, the comparison below would test the wrong situation.
    EXPECT_NE(r.out.find("no limiting"), std::string::npos) << r.out;
    const std::vector<float> x = samples(example), y = samples(out);
    // Must stop the test on a mismatch, since the loop below indexes y with positions of x.
    ASSERT_EQ(x.size(), y.size());
    // x.size() stands for "no difference found" and also keeps the loop running. Stopping at the
    // first mismatch gives one message instead of up to 88200. The index counts interleaved
    // samples, so 1001 would be the right channel of frame 500.
    size_t firstDiff = x.size();
    for (size_t i = 0; i < x.size() && firstDiff == x.size(); ++i)
        if (x[i] != y[i])
            firstDiff = i;
    EXPECT_EQ(firstDiff, x.size()) << "first difference at sample " << firstDiff;
}

TEST_F(Cli, LimiterReportsTheLargestGainReductionOfALoudFile) {
    const fs::path dir = folder("loud");
    // 0.9 is about -0.9 dBFS, so the whole second lies far above the -12 dB threshold and limiting
    // has to happen.
    writeSine(dir / "loud.wav", 44100, 440, 0.9, 44100);
    const Result r = run({"limit", (dir / "loud.wav").string(), (dir / "out.wav").string(),
                          "--threshold", "-12", "--ceiling", "-1"});
    ASSERT_EQ(r.code, 0) << r.err;
    const size_t at = r.out.find("largest gain reduction: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The starting value of -1 lies outside the accepted range of times, so a time that was not
    // read cannot pass the checks below.
    double db = 0, seconds = -1;
    // sscanf returns the number of values it stored. Demanding 2 checks the wording between the
    // numbers as well, since a different text would stop it after the first.
    ASSERT_EQ(
        std::sscanf(r.out.c_str() + at, "largest gain reduction: %lf dB at %lf s", &db, &seconds),
        2)
        << r.out;
    // A 0.9 peak is 11.1 dB above a -12 dB threshold; the envelope's attack overshoots a little.
    EXPECT_GT(db, 9.0) << r.out;
    EXPECT_LT(db, 14.0) << r.out;
    // The file lasts one second, so the reported moment must lie within it. A time counted in
    // samples, for instance, would be far outside.
    EXPECT_GE(seconds, 0.0);
    EXPECT_LT(seconds, 1.0);
}

// Builds a chord for each case from pure sines and expects the same key in the text report and in
// the JSON report.
TEST_F(Cli, KeyNamesTheKeyOfAChord) {
    struct Case {
        const char* name;
        int tonic; // MIDI note of the root
        bool minor;
        // The number the JSON report must give as key_code. It also names the case's input file,
        // so it has to differ between cases.
        int code;
    };
    const Case cases[] = {{"C major", 60, false, 6},
                          {"A minor", 57, true, 1},
                          {"Gb/F# minor", 54, true, 19},
                          {"Eb/D# major", 63, false, 12}};
    const fs::path dir = folder("keys");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The triad in three octaves, steady for four seconds.
        const int rate = 22050;
        std::vector<float> x(size_t(4 * rate));
        // Semitones from the root to the third: 3 makes the triad minor, 4 major. The fifth is 7
        // semitones up in both.
        const int third = c.minor ? 3 : 4;
        for (int octave = -1; octave <= 1; ++octave)
            for (int step : {0, third, 7}) {
                // MIDI note 69 is 440 Hz and 12 notes make an octave. For C major the root in the
                // middle octave is note 60, so 440 x 2^(-9/12) = 261.6 Hz; the octaves around it
                // give 130.8 and 523.3 Hz.
                const double hz = 440.0 * std::pow(2.0, (c.tonic + 12 * octave + step - 69) / 12.0);
                for (size_t i = 0; i < x.size(); ++i)
                    x[i] += float(0.05 * std::sin(2 * M_PI * hz * double(i) / rate));
            }
        const fs::path in = dir / (std::to_string(c.code) + ".wav");
        writeSamples(in, 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, x);
        Result r = run({"key", in.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        // The whole output is compared, so an extra line or note on stdout fails as well.
        EXPECT_EQ(r.out, in.string() + ": " + c.name + "\n");
        r = run({"key", in.string(), "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        // Matches one run of text, which fixes the order and the spacing of these three fields:
        // for A minor it is "key": "A minor", "key_code": 1, "mode": "minor".
        EXPECT_NE(r.out.find("\"key\": \"" + std::string(c.name) +
                             "\", \"key_code\": " + std::to_string(c.code) + ", \"mode\": \"" +
                             (c.minor ? "minor" : "major") + "\""),
                  std::string::npos)
            << r.out;
    }
}

TEST_F(Cli, ClippingIntoAnIntegerFormatIsReported) {
    const fs::path dir = folder("clip");
    const std::string mono = (inputs / "mono16.wav").string();
    // 20 dB is a factor of 10, so a sample of 0.2 would become 2.0, twice what a 16-bit file can
    // hold.
    Result r = run({"gate", mono, (dir / "loud.wav").string(), "--output-gain", "20"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("went beyond full scale"), std::string::npos) << r.err;
    // Float keeps what lies beyond full scale: no note.
    r = run({"gate", example.string(), (dir / "loud-float.wav").string(), "--output-gain", "20"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
}

TEST_F(Cli, TimestretchAtDoubleTempoHalvesTheLength) {
    const fs::path out = folder("stretch") / "fast.wav";
    // The tempo is a change in percent: 100 means twice as fast, and so half as long.
    const Result r = run({"timestretch", example.string(), out.string(), "--tempo", "100"});
    ASSERT_EQ(r.code, 0) << r.err;
    const FileInfo f = probe(out);
    // The tolerance is 2 % of the input length, 882 frames, so 21168 to 22932 frames pass. Unlike
    // stretch below, this command is not held to an exact length.
    EXPECT_NEAR(double(f.frames), 44100 / 2.0, 44100 * 0.02);
    EXPECT_EQ(f.channels, 2);
}

TEST_F(Cli, ConvertToS16IsShownAs16BitByInfo) {
    const fs::path out = folder("convert") / "s16.wav";
    Result r = run({"convert", example.string(), out.string(), "--format", "s16"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The format value joins container and sample type, so this checks that the file is still a
    // WAV and that its samples are 16-bit.
    EXPECT_EQ(probe(out).format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // Reads the file just written, so the info command is tested on a format this test has already
    // confirmed through libsndfile.
    r = run({"info", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("16 bit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("44100 frames"), std::string::npos) << r.out;
}

TEST_F(Cli, StretchAndResampleWriteTheLengthTheyPromise) {
    const fs::path dir = folder("rates");
    const std::string in = example.string(), mono = (inputs / "mono16.wav").string();
    struct Case {
        const char* what;
        std::vector<std::string> args; // after IN OUT
        std::string in, ext;
        // Both limits are inclusive, and equal where the length is exact. The range is there for
        // the resampler that may flush a few more frames at the end.
        int64_t minFrames, maxFrames;
        int rate, channels;
        int format = 0; // 0: not checked
    };
    // The lengths follow from the inputs. 5000 frames x 0.333 = 1665. From 22050 to 48000 Hz, 5000
    // frames become 10884.35, so 10884 to 10886 pass for the own resampler. With libsoxr, 10884.35
    // + 0.5 is cut to exactly 10884.
    const std::vector<Case> cases = {
        // Exactly round(input frames x duration).
        {"stretch x2", {"stretch", "--duration", "2"}, in, ".wav", 88200, 88200, 44100, 2},
        {"stretch x0.333 with the vocoder",
         {"stretch", "--duration", "0.333", "--mode", "200"},
         mono,
         ".wav",
         1665,
         1665,
         22050,
         1,
         SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"stretch of pitch only",
         {"stretch", "--pitch", "-5", "--keep-formants"},
         in,
         ".wav",
         44100,
         44100,
         44100,
         2},
        // The own resampler: floor(frames x ratio) and up to 2 frames of flushed tail.
        {"resample to 48000", {"resample", "--rate", "48000"}, in, ".wav", 48000, 48002, 48000, 2},
        {"resample to 32000", {"resample", "--rate", "32000"}, in, ".wav", 32000, 32002, 32000, 2},
        {"resample 22050 to 48000 as 16-bit stereo FLAC",
         {"resample", "--rate", "48000", "--channels", "2", "--format", "s16"},
         mono,
         ".flac",
         10884,
         10886,
         48000,
         2,
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"resample at the same rate",
         {"resample", "--rate", "22050", "--format", "s24"},
         mono,
         ".wav",
         5000,
         5000,
         22050,
         1,
         SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        // libsoxr: trunc(frames x ratio + 0.5).
        {"resample with libsoxr",
         {"resample", "--rate", "48000", "--engine", "soxr", "--channels", "1"},
         mono,
         ".wav",
         10884,
         10884,
         48000,
         1},
        {"resample with libsoxr to mono u8",
         {"resample", "--rate", "8000", "--engine", "soxr", "--channels", "1", "--format", "u8"},
         in,
         ".wav",
         8000,
         8000,
         8000,
         1,
         SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ending comes from the table because it goes with the container: the .flac case
        // expects a FLAC format although its options only name the sample type.
        const fs::path out = dir / ("out" + std::to_string(serial++) + c.ext);
        std::vector<std::string> args{c.args[0], c.in, out.string()};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // Stricter than the length test above: these commands must not print even a note, so
        // clipping in one of them would fail here.
        EXPECT_EQ(r.err, "");
        const FileInfo f = probe(out);
        EXPECT_GE(f.frames, c.minFrames);
        EXPECT_LE(f.frames, c.maxFrames);
        // The count the tool prints must be that of the finished file, not an estimate made
        // beforehand.
        EXPECT_NE(r.out.find(std::to_string(f.frames) + " frames"), std::string::npos) << r.out;
        EXPECT_EQ(f.rate, c.rate);
        EXPECT_EQ(f.channels, c.channels);
        // With 0 the case leaves the format open; otherwise container and sample type must both
        // match.
        if (c.format != 0) {
            EXPECT_EQ(f.format, c.format);
        }
    }
}

TEST_F(Cli, JsonReportsAreOneObjectWithTheirKeys) {
    const std::string in = example.string();
    const std::string quoted = (inputs / "say \"hi\" \\ bye.wav").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> keys;
    };
    // The order matters, since the test compares the lists element by element.
    const std::vector<std::string> loudnessKeys = {
        "file",           "replaygain_db", "integrated_lufs", "range_lu", "sample_peak_dbfs",
        "true_peak_dbtp", "reason"};
    // Silence has no key and no finite levels, yet the same keys are expected as for music. A
    // report that dropped a field instead of giving it null would fail. The quoted file name
    // checks the escaping, because an unescaped quote would end the string early and make
    // jsonKeys() refuse the line.
    const std::vector<Case> cases = {
        {"key", {"key", in, "--json"}, {"file", "key", "key_code", "mode", "reason"}},
        {"key of silence (none)",
         {"key", (inputs / "silence.wav").string(), "--json"},
         {"file", "key", "key_code", "mode", "reason"}},
        {"key of a name with quote and backslash",
         {"key", quoted, "--json"},
         {"file", "key", "key_code", "mode", "reason"}},
        {"loudness", {"loudness", in, "--json"}, loudnessKeys},
        {"loudness of silence (no finite levels)",
         {"loudness", (inputs / "silence.wav").string(), "--json"},
         loudnessKeys},
        {"loudness of mono 16-bit",
         {"loudness", (inputs / "mono16.wav").string(), "--json"},
         loudnessKeys},
        {"bpm",
         {"bpm", in, "--json", "--min", "80", "--max", "160"},
         {"file", "tempo_bpm", "detected_bpm", "detector", "reason"}},
        {"bpm with the tracker",
         {"bpm", in, "--json", "--tracker"},
         {"file", "tempo_bpm", "detected_bpm", "detector", "reason"}},
        {"loudness of a name with quote and backslash",
         {"loudness", quoted, "--json"},
         loudnessKeys},
        {"bpm of a name with quote and backslash",
         {"bpm", quoted, "--json"},
         {"file", "tempo_bpm", "detected_bpm", "detector", "reason"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run(c.args);
        ASSERT_EQ(r.code, 0) << r.err;
        // All of stdout goes to the parser, so a heading or a second line next to the object is an
        // error too.
        const auto keys = jsonKeys(r.out);
        // Must stop here on failure, because the optional is dereferenced next.
        ASSERT_TRUE(keys.has_value()) << r.out;
        EXPECT_EQ(*keys, c.keys) << r.out;
    }
    // The parser itself refuses what is not one flat object.
    for (const char* bad : {"", "{\"a\": 1", "{\"a\": 1}{}\n", "{\"a\" 1}\n", "{\"a\": \"x\"y\"}\n",
                            "{\"a\": nul}\n", "[1]\n", "{\"a\": 1,}\n"})
        EXPECT_FALSE(jsonKeys(bad).has_value()) << bad;
    EXPECT_TRUE(jsonKeys("{\"a\": -1.5e3, \"b\": null, \"c\": \"\\\"\\u00e9\"}\n").has_value());
}

// The strongest peak of spectrum's table: frequency and level; rank 0 when there is none.
struct Peak {
    // Ranks in the table start at 1, so 0 is free to mean that no peak was found.
    int rank = 0;
    double hz = 0, db = 0;
};
// Goes through the report line by line and takes the first one that starts with three numbers of
// which the first is 1. Headings and other text fail the conversion and are passed over.
Peak strongestPeak(const std::string& report) {
    std::istringstream lines(report);
    Peak p;
    for (std::string line; std::getline(lines, line);)
        if (std::sscanf(line.c_str(), "%d %lf %lf", &p.rank, &p.hz, &p.db) == 3 && p.rank == 1)
            return p;
    // Returns a new Peak rather than p, since sscanf may have stored values from lines that did
    // not qualify.
    return {};
}

TEST_F(Cli, SpectrumFindsASineWithinOneBin) {
    // The sine as it is and resampled to 48000 Hz, where it must stay at 1 kHz.
    const fs::path dir = folder("spectrum"), resampled = dir / "sine48k.wav";
    // The resampled sine gives the test a second rate: if the tool ignored the file's rate and
    // assumed 44100 Hz, the 1 kHz peak would show up near 919 Hz.
    const Result rs = run({"resample", sine.string(), resampled.string(), "--rate", "48000"});
    ASSERT_EQ(rs.code, 0) << rs.err;
    struct Case {
        fs::path in;
        int rate;
        // Kept as text because it is passed to the command line; it is turned into a number only
        // for the tolerance.
        const char* size;
    };
    // One bin is rate / size: 44100 / 4096 is 10.8 Hz, while 44100 / 256 is 172 Hz. At 48000 Hz
    // and size 4800 a bin is exactly 10 Hz and the sine falls on bin 100. The sizes 1920 and 4800
    // show that a size need not be a power of two, although 1000 is refused in the bad-input test.
    const std::vector<Case> cases = {{sine, 44100, "4096"},
                                     {sine, 44100, "1920"},
                                     {sine, 44100, "256"},
                                     {resampled, 48000, "4800"},
                                     {resampled, 48000, "1024"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.filename().string() + " size " + c.size);
        const Result r = run({"spectrum", c.in.string(), "--size", c.size, "--peaks", "3"});
        ASSERT_EQ(r.code, 0) << r.err;
        const Peak p = strongestPeak(r.out);
        // Separates "no peak in the table" from "peak in the wrong place": a default Peak has rank
        // 0 and would otherwise fail with a misleading 0 Hz.
        ASSERT_EQ(p.rank, 1) << r.out;
        EXPECT_NEAR(p.hz, 1000.0, double(c.rate) / std::stoi(c.size)) << r.out;
        // Half scale is -6 dB against a full-scale sine; the scalloping of a coarse size is
        // interpolated away to within a dB.
        EXPECT_NEAR(p.db, -6.02, 1.0) << r.out;
    }
}

TEST_F(Cli, ResponseAndSpectrumPlotsAreSvgFiles) {
    const fs::path dir = folder("plots");
    const std::string in = example.string(), mono = (inputs / "mono16.wav").string();
    struct Case {
        const char* what;
        std::vector<std::string> args; // SVG: the plot, OUT: the audio output
    };
    // At 22050 Hz the 20k band lies above the Nyquist frequency of 11025 Hz. The eq command must
    // still succeed and draw its curve, whereas biquad refuses such a frequency.
    const std::vector<Case> cases = {
        {"eq", {"eq", in, "OUT", "--band", "1k=6", "--band", "2=-12", "--response", "SVG"}},
        {"eq at 22050 Hz", {"eq", mono, "OUT", "--band", "20k=6", "--response", "SVG"}},
        {"biquad peaking",
         {"biquad", in, "OUT", "--type", "peaking", "--freq", "1000", "--gain", "9", "--response",
          "SVG"}},
        {"biquad notch",
         {"biquad", mono, "OUT", "--type", "notch", "--freq", "3000", "--q", "10", "--response",
          "SVG"}},
        {"spectrum", {"spectrum", in, "--svg", "SVG"}},
        {"spectrum of a short file", {"spectrum", (inputs / "ten.wav").string(), "--svg", "SVG"}},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both names take the same number, so serial is raised only after the two are built.
        const fs::path svg = dir / ("plot" + std::to_string(serial) + ".svg"),
                       out = dir / ("out" + std::to_string(serial) + ".wav");
        ++serial;
        std::vector<std::string> args = c.args;
        // The placeholders must match the whole argument here, unlike the prefix match in the
        // bad-input test, so endings such as OUT.flac are not supported in this table.
        for (std::string& a : args)
            a = a == "SVG" ? svg.string() : a == "OUT" ? out.string() : a;
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string text = slurp(svg);
        EXPECT_EQ(text.rfind("<svg", 0), 0u);
        EXPECT_NE(text.find("</svg>"), std::string::npos);
        // A frame with axes but no data would pass the two checks above; the polyline is the curve
        // itself.
        EXPECT_NE(text.find("<polyline"), std::string::npos) << "no curve";
        EXPECT_NE(r.out.find(svg.string()), std::string::npos) << r.out;
        // The spectrum command writes no audio, so the output is probed only when its path was
        // among the arguments.
        if (std::find(args.begin(), args.end(), out.string()) != args.end()) {
            EXPECT_GT(probe(out).frames, 0);
        }
    }
}

// Reads the printed table back as words and checks which inputs reach the left and right outputs,
// without fixing the coefficients.
TEST_F(Cli, MatrixPrintsOneRowPerOutputSpeaker) {
    Result r = run({"matrix", "--from", "5.1", "--to", "stereo"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        // Splitting at white space makes the test independent of the column widths. Word 0 is the
        // output speaker, and words 1 to 6 are the inputs.
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        // An indented line is not taken as a row even if its first word is FL or FR. The empty
        // check comes first because line[0] and w[0] need something to look at.
        if (!w.empty() && line[0] != ' ' && (w[0] == "FL" || w[0] == "FR"))
            rows.push_back(w);
    }
    // Must stop on a wrong count, since rows[0] and rows[1] are read below. FL is expected first.
    ASSERT_EQ(rows.size(), 2u) << r.out;
    for (const auto& row : rows)
        EXPECT_EQ(row.size(), 7u) << r.out; // the speaker and its six inputs
    // Left takes nothing of the right front and back, and the reverse.
    EXPECT_EQ(rows[0][2], ".");
    EXPECT_EQ(rows[0][6], ".");
    EXPECT_EQ(rows[1][1], ".");
    EXPECT_EQ(rows[1][5], ".");
    // Compares the printed text, so the two coefficients must agree in every digit shown.
    EXPECT_EQ(rows[0][3], rows[1][3]) << "the centre goes equally to both sides";
    // Letter case of the labels does not matter.
    r = run({"matrix", "--from", "MONO", "--to", "5.1"});
    ASSERT_EQ(r.code, 0) << r.err;
    // 5.1 is the output this time, so its low-frequency speaker must appear in the table although
    // the input has a single channel.
    EXPECT_NE(r.out.find("LFE"), std::string::npos) << r.out;
}

} // namespace
