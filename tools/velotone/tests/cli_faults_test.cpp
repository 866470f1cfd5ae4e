// The tool on the inputs and mistakes that used to hurt: NaN options, interruptions, clipping,
// truncated files, formats a container cannot hold.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "cli_support.h"

namespace {

using namespace clitest;

// Chords of decaying partials every quarter second: music-like, peaks below -6 dBFS.
std::vector<float> musicLike(int rate, int channels, double seconds, uint32_t seed = 1) {
    const auto frames = int64_t(seconds * rate);
    std::vector<float> x(size_t(frames) * size_t(channels));
    const double roots[] = {220.0, 246.9, 196.0, 261.6};
    uint32_t noise = seed;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        // Four notes a second, with local as the time since the current one began: t = 1.3 s is
        // note 5, 0.05 s in, and takes root 5 % 4 = 1, 246.9 Hz.
        const int note = int(t * 4);
        const double local = t - note / 4.0, f = roots[note % 4];
        double v = 0;
        // The partials have amplitudes 0.12, 0.06, 0.04, 0.03 and 0.024, so their sum stays within
        // 0.274 before the noise is added. The clipping test depends on this level: a gain of -6
        // dB must not reach full scale and one of 20 dB must.
        for (int h = 1; h <= 5; ++h)
            v += 0.12 / h * std::sin(2 * M_PI * f * h * t) * std::exp(-local * 6);
        // A linear congruential generator: unsigned arithmetic wraps modulo 2^32, so a seed gives
        // the same noise in every run. The low 8 bits, which repeat soonest in such a generator,
        // are shifted out, and the added noise lies within 0.001 of zero.
        noise = noise * 1664525u + 1013904223u;
        v += 0.002 * (double(noise >> 8) / double(1u << 24) - 0.5);
        // Each further channel is quieter by 0.2 of the first, so stereo gets factors 1 and 0.8. A
        // sixth channel would be silent, so this does not suit wide files.
        for (int c = 0; c < channels; ++c)
            x[size_t(i * channels + c)] = float(v * (1.0 - 0.2 * c));
    }
    return x;
}

// Holds the input files that the tests share and the helpers that run the tool on them. The inputs
// are written once for the suite into a fresh temporary folder, so a test must not change them;
// its own files go into folder(). run() waits for the process to end, while start() returns it
// still running, which the signal test needs.
class CliFaults : public ::testing::Test {
  protected:
    static fs::path root, inputs, logs;
    static fs::path music;   // 2 s float stereo, 44100 Hz
    static fs::path music16; // the same, 16-bit
    static fs::path longer;  // 20 s float stereo, for interrupting a running job

    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and root can
        // be set only after it has succeeded.
        std::string tmpl = (fs::temp_directory_path() / "velotone-faults-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        inputs = root / "in";
        logs = root / "logs";
        fs::create_directories(inputs);
        fs::create_directories(logs);
        music = inputs / "music.wav";
        music16 = inputs / "music16.wav";
        longer = inputs / "long.wav";
        // The float and the 16-bit file get the same samples, so cases that use both differ in
        // sample format alone.
        const auto x = musicLike(44100, 2, 2.0);
        ASSERT_TRUE(writeSamples(music, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, x));
        ASSERT_TRUE(writeSamples(music16, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, x));
        ASSERT_TRUE(writeSamples(longer, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                 musicLike(44100, 2, 20.0)));
    }

    static void TearDownTestSuite() {
        // With an error code, remove_all reports a failure there instead of throwing, so a failed
        // clean-up does not fail the suite.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static Child start(const std::vector<std::string>& args) {
        // The counter runs on across the tests of the process, so no two runs share a file for
        // their captured output or errors.
        static int serial = 0;
        ++serial;
        return Child(args, logs / ("out" + std::to_string(serial) + ".txt"),
                     logs / ("err" + std::to_string(serial) + ".txt"));
    }
    static Result run(const std::vector<std::string>& args) { return start(args).wait(); }

    // An existing folder is returned as it is, with its contents, so a test that expects an empty
    // folder needs a name of its own.
    static fs::path folder(const std::string& name) {
        const fs::path p = root / "work" / name;
        fs::create_directories(p);
        return p;
    }
};

// Static members declared in the class need a definition here; they are empty paths until
// SetUpTestSuite fills them.
fs::path CliFaults::root, CliFaults::inputs, CliFaults::logs, CliFaults::music, CliFaults::music16,
    CliFaults::longer;

// Counts line ends, so a message without a final newline counts as 0 and fails the checks for
// exactly one line.
size_t lines(const std::string& s) {
    return size_t(std::count(s.begin(), s.end(), '\n'));
}

// A leading dot marks the tool's temporary output, which sits in the folder of OUT while a job
// runs.
bool hiddenFileIn(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] == '.')
            return true;
    return false;
}

// Runs 18 options with four values each, 72 runs in all, and expects each to be refused with code
// 2 before anything is written.
TEST_F(CliFaults, NumericOptionsRefuseNotANumberAndInfinity) {
    const std::string in = music.string();
    struct Case {
        std::vector<std::string> args; // "OUT" is a file in the case's folder; "V" the value
        const char* option;
    };
    const std::vector<Case> cases = {
        {{"gain", in, "OUT", "--gain", "V"}, "--gain"},
        {{"limit", in, "OUT", "--ceiling", "V"}, "--ceiling"},
        {{"limit", in, "OUT", "--threshold", "V"}, "--threshold"},
        {{"biquad", in, "OUT", "--type", "lowpass", "--freq", "1000", "--q", "V"}, "--q"},
        {{"biquad", in, "OUT", "--type", "lowpass", "--freq", "V"}, "--freq"},
        {{"eq", in, "OUT", "--band", "1k=3", "--gain", "V"}, "--gain"},
        {{"gate", in, "OUT", "--gain", "V"}, "--gain"},
        {{"gate", in, "OUT", "--threshold", "V"}, "--threshold"},
        {{"compress", in, "OUT", "--threshold", "V"}, "--threshold"},
        {{"stretch", in, "OUT", "--duration", "V"}, "--duration"},
        {{"stretch", in, "OUT", "--correct-pitch", "--target", "V"}, "--target"},
        {{"resample", in, "OUT", "--rate", "48000", "--gain", "V"}, "--gain"},
        {{"fade", in, "OUT", "--in-ms", "V"}, "--in-ms"},
        {{"denoise", in, "OUT", "--reduction", "V"}, "--reduction"},
        {{"declick", in, "OUT", "--threshold", "V"}, "--threshold"},
        {{"timestretch", in, "OUT", "--tempo", "V"}, "--tempo"},
        {{"bpm", in, "--min", "V"}, "--min"},
        {{"demo", "OUT", "--seconds", "V"}, "--seconds"},
    };
    int serial = 0;
    for (const Case& c : cases)
        for (const char* value : {"nan", "NaN", "inf", "-inf"}) {
            SCOPED_TRACE(c.args[0] + " " + c.option + " " + value);
            // Each run gets its own folder, so the emptiness check below covers this run alone.
            const fs::path dir = folder("nan" + std::to_string(serial++));
            // The arguments are copied because the case is used again for the next value.
            std::vector<std::string> args = c.args;
            // Only a whole argument equal to OUT or V is replaced; option names and fixed values
            // stay as they are.
            for (std::string& a : args)
                a = a == "OUT" ? (dir / "out.wav").string() : a == "V" ? value : a;
            const Result r = run(args);
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_EQ(lines(r.err), 1u) << r.err;
            EXPECT_NE(r.err.find(c.option), std::string::npos) << r.err;
            // The wording belongs to a range refusal. Text that is no number at all, such as abc,
            // gets a different message, which the next test checks.
            EXPECT_NE(r.err.find("must be"), std::string::npos) << r.err;
            // Empty means that neither OUT nor a hidden temporary file was left behind.
            EXPECT_TRUE(fs::is_empty(dir));
        }
}

// The words checked include the limits as printed, so a change to an option's range or to the
// number format shows up here.
TEST_F(CliFaults, RangeMessagesUseReadableNumbers) {
    const std::string in = music.string(), out = (folder("range") / "out.wav").string();
    struct Case {
        std::vector<std::string> args;
        const char* words;
    };
    const std::vector<Case> cases = {
        {{"biquad", in, out, "--type", "lowpass", "--freq", "-1"}, "must be greater than 0"},
        {{"gain", in, out, "--db", "300"}, "must be between -200 and 100"},
        {{"stretch", in, out, "--duration", "0"}, "must be between 0.1 and 10"},
        {{"limit", in, out, "--release", "abc"}, "is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        // The bound catches a limit printed in full: the largest double written out with %f takes
        // more than 300 digits.
        EXPECT_LT(r.err.size(), 200u) << r.err;
    }
}

// Each case gives the exit code, a text that must appear and, where set, one that must not. The
// output must be a single line, so a usage text after the error would fail too.
TEST_F(CliFaults, ErrorsAreOneLineNamingTheProblem) {
    const std::string in = music.string(), out = (folder("errors") / "out.wav").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
        // A control character that no message is expected to hold, so cases without a text of
        // their own pass this check. An empty string would be found at position 0 and fail them.
        const char* never = "\x01";
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0, "0."},
        {{}, 2, "a command is required"},
        {{"frobnicate", in, out}, 2, "unknown command 'frobnicate'"},
        {{"--frobnicate"}, 2, "unknown option --frobnicate"},
        // A mistyped option before the files: its value is not taken for IN.
        {{"gain", "--gian", "1.2", in, out}, 2, "unknown option --gian", "IN"},
        {{"gain", in, out, "--dbb=3"}, 2, "unknown option --dbb"},
        {{"gain", "-x", in, out}, 2, "unknown option -x"},
        {{"gain", (inputs / "missing.wav").string(), out, "--db", "1"}, 2, "missing.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        // The version is printed on standard output and refusals on standard error, so the exit
        // code decides which stream is checked.
        const std::string& text = c.code == 0 ? r.out : r.err;
        EXPECT_EQ(lines(text), 1u) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find(c.never), std::string::npos) << text;
    }
    // Negative values are values, not options.
    const Result r = run({"gain", in, out, "--db", "-3"});
    // Code 0 shows that -3 was taken as the value of --db; as an unknown option it would have
    // given 2, like -x above.
    EXPECT_EQ(r.code, 0) << r.err;
}

// Starts a long job over an existing OUT, waits until its hidden temporary file has content, then
// signals it. An earlier signal would show nothing, as there would be no file to remove.
TEST_F(CliFaults, ASignalRemovesTheTemporaryFileAndKeepsTheOldOutput) {
    const fs::path dir = folder("signals");
    const fs::path out = dir / "out.wav";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        // The unnamed stream closes at the end of the statement, so the old text is in the file
        // before the job starts. It is written anew for each signal.
        std::ofstream(out) << "the earlier output\n";
        // The 20 s input leaves time for the signal to arrive before the job commits.
        Child job = start({"stretch", longer.string(), out.string(), "--duration", "1.5",
                           "--quality", "303", "--overwrite"});
        // Signal once the temporary output exists and is being written.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The loop polls every 2 ms for up to 10 s. A job that is never seen writing leaves the
        // flag false and fails the assertion below instead of hanging the test.
        bool writing = false;
        while (!writing && std::chrono::steady_clock::now() < until) {
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string()[0] == '.' && fs::file_size(e.path()) > 0)
                    writing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(writing);
        kill(job.pid(), sig);
        const Result r = job.wait();
        // Follows the shell convention for death by signal: SIGINT is 2 and gives 130, SIGTERM is
        // 15 and gives 143, SIGHUP is 1 and gives 129.
        EXPECT_EQ(r.code, 128 + sig) << r.err;
        EXPECT_FALSE(hiddenFileIn(dir));
        // OUT is replaced only on commit, so an interrupted job leaves the earlier text in place.
        EXPECT_EQ(slurp(out), "the earlier output\n");
    }
}

// Each case says whether the output must clip. Where it does, the number in the tool's note is
// compared with the samples at full scale counted in OUT.
TEST_F(CliFaults, ClippingIsCountedAndReportedOnlyWhenItHappens) {
    const fs::path dir = folder("clipping");
    const std::string in16 = music16.string(), inFloat = music.string();
    struct Case {
        std::vector<std::string> args; // after IN OUT
        std::string in;
        bool clips;
    };
    // 20 dB is a factor of 10, so an input sample above 0.1 goes past full scale. A ceiling of 6
    // dB allows peaks of about 2, which a 16-bit file cannot hold, while one of -1 dB keeps them
    // below 1.
    const std::vector<Case> cases = {
        {{"gain", "--db", "20"}, in16, true},
        {{"gain", "--db", "-6"}, in16, false},
        // The multiply itself clips at full scale, so even a float file is clipped.
        {{"gain", "--db", "20"}, inFloat, true},
        {{"limit", "--ceiling", "6", "--threshold", "-20"}, in16, true},
        {{"limit", "--ceiling", "-1", "--threshold", "-12"}, in16, false},
        {{"stretch", "--gain", "20"}, in16, true},
        {{"stretch", "--duration", "1.2"}, in16, false},
        {{"resample", "--rate", "48000", "--gain", "20"}, in16, true},
        {{"resample", "--rate", "48000"}, in16, false},
        {{"resample", "--rate", "48000", "--gain", "20", "--engine", "soxr"}, in16, true},
        {{"compress", "--makeup", "30"}, in16, true},
    };
    int serial = 0;
    for (const Case& c : cases) {
        // Reads args[2], so a case needs the command and at least two more arguments.
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.in);
        const fs::path out = dir / ("out" + std::to_string(serial++) + ".wav");
        // The command comes first, then IN and OUT, then the options from index 1 on.
        std::vector<std::string> args{c.args[0], c.in, out.string()};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const bool noted = r.err.find("clipped") != std::string::npos;
        EXPECT_EQ(noted, c.clips) << r.err;
        // The note belongs on standard error; standard output has to stay free of it.
        EXPECT_EQ(r.out.find("clipped"), std::string::npos) << r.out;
        if (c.clips) {
            // The count is the number of samples at full scale in the file.
            const auto y = samples(out);
            // A 16-bit sample reads back as n / 32768, so 32767 gives 0.99997. The threshold of
            // 0.9999 admits magnitudes from 32765 up, on both the positive and the negative side.
            const auto atFull =
                std::count_if(y.begin(), y.end(), [](float v) { return std::fabs(v) >= 0.9999f; });
            const auto at = r.err.find("note: ");
            ASSERT_NE(at, std::string::npos);
            // Skips the 6 characters of "note: "; atoll then reads the digits and stops at the
            // first other character.
            const long long said = std::atoll(r.err.c_str() + at + 6);
            EXPECT_GT(said, 0);
            // Loud samples that were not clipped can also lie above 0.9999, so the counts may
            // differ by 1 % plus 2: for 1000 samples at full scale, by 12.
            EXPECT_NEAR(double(said), double(atFull), 0.01 * double(atFull) + 2) << r.err;
        }
    }
}

// Cuts a file inside its data, so that its header promises more than is there. The commands must
// carry on with the whole frames, exit with 0 and give both counts in one warning.
TEST_F(CliFaults, TruncatedInputIsProcessedWithAWarning) {
    const fs::path dir = folder("truncated");
    const fs::path full = dir / "full.wav", cut = inputs / "cut.wav";
    ASSERT_TRUE(writeSamples(full, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                             musicLike(44100, 1, 100000.0 / 44100)));
    const std::string bytes = slurp(full);
    // 25000 frames of the 100000 the header promises, and half a frame more.
    const size_t header = bytes.size() - 200000;
    // 100000 mono 16-bit frames take the last 200000 bytes, so what precedes them is the header.
    // The 50001 bytes kept after it are 25000 frames and one odd byte. The stream closes with the
    // statement, before the tool reads the file.
    std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(header + 50001));
    const std::vector<std::vector<std::string>> commands = {
        {"gain", cut.string(), (dir / "gain.wav").string(), "--db", "-1"},
        {"loudness", cut.string()},
        {"info", cut.string()},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("100000"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("25000"), std::string::npos) << r.err;
    }
    // The odd byte makes no frame, and the 75000 frames that are gone are not padded with silence.
    EXPECT_EQ(probe(dir / "gain.wav").frames, 25000);
    // A whole file gives no warning.
    const Result r = run({"info", full.string()});
    // Standard error must be wholly empty, so any other note fails this as well.
    EXPECT_EQ(r.err, "");
}

// FLAC holds integer samples only, so a float input forces a choice in each command that writes. A
// format taken over from the input may change, with a note; the last run names f32 itself and must
// fail.
TEST_F(CliFaults, FloatIntoFlacFallsBackTo24BitInEveryWriter) {
    const fs::path dir = folder("fallback");
    const std::string in = music.string();
    const std::vector<std::vector<std::string>> cases = {
        {"gain", "--db", "-1"},
        {"stretch", "--duration", "1.1"},
        {"resample", "--rate", "48000"},
        {"resample", "--rate", "48000", "--engine", "soxr"},
        {"limit"},
        {"mix", "--to", "mono"},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        const fs::path out = dir / ("out" + std::to_string(serial++) + ".flac");
        std::vector<std::string> args{c[0], in, out.string()};
        // A case of the command alone, such as limit, adds nothing here, since begin() + 1 is then
        // end().
        args.insert(args.end(), c.begin() + 1, c.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("written as 24-bit"), std::string::npos) << r.err;
        // The format is read back from the file, so the note and the data must agree.
        EXPECT_EQ(probe(out).format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    }
    // A format asked for by name is not replaced.
    const Result r =
        run({"resample", in, (dir / "named.flac").string(), "--rate", "48000", "--format", "f32"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("cannot hold 32-bit float"), std::string::npos) << r.err;
}

} // namespace

namespace {

// Keeps start and length of each row after the header and reads the seconds only to get past them.
// Fields that cannot be read become 0, so a malformed row still counts as a row instead of being
// dropped.
std::vector<std::vector<long long>> readTsv(const fs::path& p) {
    std::vector<std::vector<long long>> rows;
    std::istringstream text(slurp(p));
    std::string line;
    std::getline(text, line); // header
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        double seconds = 0;
        long long start = 0, length = 0;
        fields >> seconds >> start >> length;
        rows.push_back({start, length});
    }
    return rows;
}

// Runs the same music once clean and once with 12 added clicks. The first run bounds false
// repairs; the second checks that each click is in the report and that its first sample was
// mended.
TEST_F(CliFaults, DeclickLeavesCleanAudioAloneAndReportsEveryInsertedClick) {
    const fs::path dir = folder("declick");
    const int rate = 44100;
    auto clean = musicLike(rate, 1, 3.0, 5);
    auto clicked = clean;
    std::vector<std::pair<int64_t, int>> inserted;
    for (int k = 0; k < 12; ++k) {
        // Neighbouring clicks start 10379 or 8379 frames apart: the remainder adds 379 a step and
        // drops by 1621 when it wraps. The last starts at 116169, well inside the 132300 frames.
        const int64_t at = 6000 + k * 10000 + (k * 379) % 2000;
        // 5 has no factor in common with 16, so the 12 lengths all differ: 1, 6, 11, 16, 5, 10 and
        // so on.
        const int length = 1 + (k * 5) % 16;
        const float amp = (k % 2 ? 0.5f : -0.4f);
        // The click starts at full size and falls linearly: 4 samples get 1, 0.8, 0.6 and 0.4 of
        // amp. Its first sample is thus the largest error, and that is the one compared at the
        // end.
        for (int j = 0; j < length; ++j)
            clicked[size_t(at + j)] += amp * (1.0f - float(j) / float(length + 1));
        inserted.emplace_back(at, length);
    }
    ASSERT_TRUE(writeSamples(dir / "clean.wav", 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, clean));
    ASSERT_TRUE(
        writeSamples(dir / "clicked.wav", 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, clicked));

    Result r = run({"declick", (dir / "clean.wav").string(), (dir / "clean-out.wav").string(),
                    "--report", (dir / "clean.tsv").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto y = samples(dir / "clean-out.wav");
    // The sizes must match before the loop below indexes both.
    ASSERT_EQ(y.size(), clean.size());
    size_t changed = 0;
    // Counts the samples moved by more than 1e-4. Of 132300, at most 132 may move.
    for (size_t i = 0; i < y.size(); ++i)
        changed += std::fabs(y[i] - clean[i]) > 1e-4f;
    EXPECT_LT(double(changed), 0.001 * double(clean.size()));
    EXPECT_NE(r.out.find("order 100 (AR order 302"), std::string::npos) << r.out;

    r = run({"declick", (dir / "clicked.wav").string(), (dir / "clicked-out.wav").string(),
             "--report", (dir / "clicked.tsv").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto rows = readTsv(dir / "clicked.tsv");
    // The printed count must equal the rows of the report, but rows beyond the 12 clicks are not
    // refused.
    EXPECT_NE(r.out.find("clicks repaired: " + std::to_string(rows.size())), std::string::npos)
        << r.out;
    const auto z = samples(dir / "clicked-out.wav");
    // 30 % of the added error may remain at a click's first sample, so a click of 0.4 must end up
    // less than 0.12 from the clean signal.
    for (const auto& click : inserted) {
        const auto at = click.first;
        const auto length = click.second;
        SCOPED_TRACE(at);
        // The reported range and the click must overlap or touch. For the click at 16379 with 6
        // samples, a row starting at 16385 still counts and one at 16386 does not.
        const bool listed = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
            return row[0] <= at + length && row[0] + row[1] >= at;
        });
        EXPECT_TRUE(listed);
        // Repaired: the first click sample is back near the clean signal.
        EXPECT_LT(std::fabs(z[size_t(at)] - clean[size_t(at)]),
                  0.3 * double(std::fabs(clicked[size_t(at)] - clean[size_t(at)])));
    }
}

// Gives a report path that equals OUT or IN, is a folder, or lies in a folder that does not exist.
// Each must be refused with one line while OUT is still absent.
TEST_F(CliFaults, SideFilesAreCheckedBeforeAnyWork) {
    const fs::path dir = folder("side");
    const std::string in = music.string(), out = (dir / "out.wav").string();
    // The folder carries a fitting file name, so its kind and not its ending is the reason for the
    // refusal.
    fs::create_directories(dir / "folder.tsv");
    const std::vector<std::vector<std::string>> cases = {
        {"declick", in, out, "--report", out},
        {"declick", in, out, "--report", in},
        {"declick", in, out, "--report", (dir / "folder.tsv").string()},
        {"declick", in, out, "--report", (dir / "missing" / "r.tsv").string()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        // IN is shared by the whole suite; a report written over it would change its size.
        const auto before = fs::file_size(music);
        const Result r = run(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(fs::file_size(music), before);
    }
}

} // namespace

namespace {

// Ten seconds of zeros and of noise no larger than two 16-bit steps go through each analysis
// twice, as JSON and as text. The exit code stays 0, since finding nothing is a result and not an
// error.
TEST_F(CliFaults, AnalysisOfSilenceAndDitherGivesNoResultAndSaysWhy) {
    const fs::path dir = folder("quiet");
    const int rate = 44100;
    std::vector<float> silence(size_t(rate) * 10 * 2, 0.0f), dither(silence.size());
    uint32_t noise = 9;
    for (float& v : dither) {
        // The top two bits give 0 to 3, which the sum shifts to -1 to 2. Each sample draws anew,
        // so left and right differ.
        noise = noise * 1664525u + 1013904223u;
        v = float(int(noise >> 30) - 2 + 1) / 32768.0f; // -1, 0, +1 or +2 LSB
    }
    ASSERT_TRUE(
        writeSamples(dir / "silence.wav", 2, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16, silence));
    ASSERT_TRUE(
        writeSamples(dir / "dither.wav", 2, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16, dither));
    struct Case {
        std::vector<std::string> args; // after the command and IN
        const char* nullKey;
    };
    // Each case has to contain --json: the text run below erases what std::find returns, and
    // erasing end() is undefined.
    const std::vector<std::pair<std::string, Case>> cases = {
        {"loudness", {{"--json"}, "\"replaygain_db\": null"}},
        {"loudness", {{"--json"}, "\"range_lu\": null"}},
        {"key", {{"--json"}, "\"key\": null"}},
        {"bpm", {{"--json"}, "\"tempo_bpm\": null"}},
        {"bpm", {{"--json", "--tracker"}, "\"tempo_bpm\": null"}},
    };
    for (const char* file : {"silence.wav", "dither.wav"})
        for (const auto& [command, c] : cases) {
            SCOPED_TRACE(command + " " + file + " " + c.nullKey);
            std::vector<std::string> args{command, (dir / file).string()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            Result r = run(args);
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_NE(r.out.find(c.nullKey), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\"reason\": "), std::string::npos) << r.out;
            // The text form says why, too.
            args.erase(std::find(args.begin(), args.end(), "--json"));
            r = run(args);
            ASSERT_EQ(r.code, 0) << r.err;
            // The two files may be described in different words, so either text is accepted for
            // both.
            EXPECT_TRUE(r.out.find("too quiet") != std::string::npos ||
                        r.out.find("digital silence") != std::string::npos)
                << r.out;
        }
    // Ordinary material keeps its results and has no reason.
    const Result r = run({"loudness", music.string(), "--json"});
    // The closing brace pins reason as the last key of the object.
    EXPECT_NE(r.out.find("\"reason\": null}"), std::string::npos) << r.out;
    // The first null in the output must be the one after reason, whose key, colon and space take
    // 10 characters. A null in an earlier field would be found sooner and fail.
    EXPECT_EQ(r.out.find("null"), r.out.find("\"reason\": null") + 10) << r.out;
}

} // namespace

namespace {

// A kick drum on every beat and a hi-hat between, over a quiet chord: bpm beats a minute.
std::vector<float> beat(int rate, double bpm, double seconds) {
    const auto frames = int64_t(seconds * rate);
    std::vector<float> x(static_cast<size_t>(frames));
    const double period = 60.0 / bpm;
    uint32_t noise = 3;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate, inBeat = std::fmod(t, period);
        // Time since the last midpoint between beats. At 120 bpm a beat lasts 0.5 s, so this is 0
        // at t = 0.25 s, where the hi-hat starts.
        const double inHalf = std::fmod(t + period / 2, period);
        noise = noise * 1664525u + 1013904223u;
        const double white = double(noise >> 8) / double(1u << 23) - 1.0;
        // The parts peak at no more than 0.5, 0.05 and 0.06, together 0.61, so the 16-bit file
        // does not clip. The kick fades to 1/e in 40 ms and the hi-hat in about 8 ms, which leaves
        // sharp onsets on and between the beats.
        x[size_t(i)] =
            float(0.5 * std::exp(-inBeat * 25) *
                      std::sin(2 * M_PI * (50 + 60 * std::exp(-inBeat * 40)) * inBeat) +
                  0.05 * std::exp(-inHalf * 120) * white +
                  0.03 * (std::sin(2 * M_PI * 130.8 * t) + std::sin(2 * M_PI * 196 * t)));
    }
    return x;
}

// The detected tempo is moved by octaves into the range from --min to --max: 120 becomes 240 in
// 150 to 300 and 60 in 40 to 70. Where no octave fits, tempo_bpm is null while detected_bpm keeps
// the finding.
TEST_F(CliFaults, BpmUsesTheTrackerAndKeepsTheTempoWithinMinAndMax) {
    const fs::path in = folder("bpm") / "beat120.wav";
    ASSERT_TRUE(writeSamples(in, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, beat(44100, 120, 12)));
    struct Case {
        std::vector<std::string> args; // after IN
        const char* expect;            // in the JSON line
    };
    // The tracker's figures are checked to two decimals. The soundtouch detector gets the looser
    // prefix 24, which 240.00 and 249.99 both match, so its estimate may be a little off.
    const std::vector<Case> cases = {
        {{},
         "\"tempo_bpm\": 120.00, \"detected_bpm\": 120.00, \"detector\": \"tracker\", \"reason\": "
         "null"},
        {{"--detector", "soundtouch"}, "\"detector\": \"soundtouch\", \"reason\": null"},
        {{"--min", "150", "--max", "300"}, "\"tempo_bpm\": 240.00"},
        {{"--min", "40", "--max", "70"}, "\"tempo_bpm\": 60.00"},
        {{"--detector", "soundtouch", "--min", "150", "--max", "300"}, "\"tempo_bpm\": 24"},
        // No octave of 120 lies in 130 ... 200.
        {{"--min", "130", "--max", "200"}, "\"tempo_bpm\": null, \"detected_bpm\": 120.00"},
        {{"--min", "130", "--max", "200", "--detector", "soundtouch"}, "\"tempo_bpm\": null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        std::vector<std::string> args{"bpm", in.string(), "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
        const std::string keys = "{\"file\": ";
        // rfind with position 0 looks at the start only, so this checks that the line begins with
        // the file key.
        EXPECT_EQ(r.out.rfind(keys, 0), 0u);
        // Each key must be there even where its value is null.
        for (const char* key : {"\"tempo_bpm\"", "\"detected_bpm\"", "\"detector\"", "\"reason\""})
            EXPECT_NE(r.out.find(key), std::string::npos) << r.out;
    }
    // The text form has to name both the detected tempo and the range it missed.
    const Result r = run({"bpm", in.string(), "--min", "130", "--max", "200"});
    EXPECT_NE(r.out.find("no octave of the detected 120.00 BPM lies within 130 ... 200"),
              std::string::npos)
        << r.out;
}

} // namespace

namespace {

// Checks the limiter's help against its behaviour: with --ceiling alone the output is the input
// times a constant. A further run sends peaks above full scale into a float file and expects a
// note.
TEST_F(CliFaults, LimitHelpSaysWhatTheSettingsDoAndOverFullScaleIsNoted) {
    const fs::path dir = folder("limit");
    Result r = run({"limit", "--help"});
    EXPECT_NE(r.out.find("(ceiling - threshold) dB"), std::string::npos) << r.out;
    // As the help says: --ceiling alone is a plain gain.
    r = run({"limit", music.string(), (dir / "minus3.wav").string(), "--ceiling", "-3"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto x = samples(music), y = samples(dir / "minus3.wav");
    ASSERT_EQ(x.size(), y.size());
    // -3 dB is a factor of 10^(-3/20) = 10^-0.15, about 0.708. The largest error over the samples
    // is kept, so a single limited peak is enough to fail.
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i)
        worst = std::max(worst, std::fabs(double(y[i]) - double(x[i]) * std::pow(10.0, -0.15)));
    EXPECT_LT(worst, 1e-6);
    // A float file keeps peaks above full scale, but the user hears about them.
    r = run({"limit", music.string(), (dir / "hot.wav").string(), "--ceiling", "6", "--threshold",
             "-20"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The wording differs from the clipped note that the same settings give for 16-bit output,
    // because float samples can go past 1.
    EXPECT_NE(r.err.find("beyond full scale"), std::string::npos) << r.err;
}

} // namespace

namespace {

// Covers a tone of 50 ms, the file size of a plot from a very large FFT, the escaping of a title,
// and plot names that must be refused.
TEST_F(CliFaults, SpectrumOfAShortFileKeepsItsLevelAndPlotsStaySmallSvg) {
    const fs::path dir = folder("spectrum");
    const fs::path tone = dir / "tone & more.wav";
    // 2205 samples hold an FFT of 2048 but not one of 4096, hence the size in the note below.
    std::vector<float> x(2205);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / 44100));
    ASSERT_TRUE(writeSamples(tone, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, x));
    Result r = run({"spectrum", tone.string(), "--peaks", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("using size 2048"), std::string::npos) << r.err;
    // Finds the row of peak number 1 by its padding; the scan below then needs both its frequency
    // and its level.
    const auto row = r.out.find("   1  ");
    ASSERT_NE(row, std::string::npos) << r.out;
    double hz = 0, db = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + row, " 1 %lf %lf", &hz, &db), 2) << r.out;
    // One FFT bin is 44100 / 2048 = 21.53 Hz, so the peak may be off by one bin.
    EXPECT_NEAR(hz, 1000.0, 21.6);
    // Amplitude 0.5 is 20 * log10(0.5) = -6.02 dB against full scale.
    EXPECT_NEAR(db, -6.02, 1.0);

    // The largest FFT on a long file: the plot stays a picture's size.
    r = run(
        {"spectrum", music.string(), "--size", "16777216", "--svg", (dir / "big.svg").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_LT(fs::file_size(dir / "big.svg"), 200000u);
    // A file name with & in the title keeps the SVG well-formed.
    r = run({"spectrum", tone.string(), "--svg", (dir / "amp.svg").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(slurp(dir / "amp.svg").find("tone &amp; more.wav"), std::string::npos);

    const std::string in = music.string(), out = (dir / "out.wav").string();
    // Only the last extension counts, so x.SVG.txt is refused along with .png and a name without
    // one. The last case names OUT itself.
    const std::vector<std::vector<std::string>> refused = {
        {"spectrum", in, "--svg", (dir / "x.png").string()},
        {"spectrum", in, "--svg", (dir / "plot").string()},
        {"biquad", in, out, "--type", "lowpass", "--freq", "100", "--response",
         (dir / "x.png").string()},
        {"eq", in, out, "--band", "1k=3", "--response", (dir / "x.SVG.txt").string()},
        {"eq", in, out, "--band", "1k=3", "--response", out},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.back());
        r = run(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        // The plot path is the last argument in each case; in the final one it is also OUT.
        EXPECT_FALSE(fs::exists(args.back()));
        EXPECT_FALSE(fs::exists(out));
    }
}

} // namespace

namespace {

// Returns the speaker of each channel, or an empty list if the file does not open or names no
// speakers. An empty list equals none of the expected maps, so both fail the test.
std::vector<int> channelMapOf(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    // The map needs one int per channel, so it is sized after sf_open has filled info. The command
    // takes the size of the buffer in bytes.
    std::vector<int> map(size_t(info.channels), 0);
    const bool have = sf_command(f, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                                 int(map.size() * sizeof(int))) == SF_TRUE;
    sf_close(f);
    return have ? map : std::vector<int>{};
}

// Reads the number after the key, which is 19 characters long with its colon and space. A key that
// is not found gives NaN, and EXPECT_NEAR fails on NaN, so a lost field cannot pass unseen.
double integratedLufs(const std::string& json) {
    const auto at = json.find("\"integrated_lufs\": ");
    return at == std::string::npos ? std::nan("") : std::atof(json.c_str() + at + 19);
}

// Compares wide files with a mono file of the same signal, so only the weighting of the channels
// decides the difference. It then reads back the speaker names that mix and gain write.
TEST_F(CliFaults, SurroundLoudnessWeighsEverySpeakerAndMultichannelOutputNamesThem) {
    const fs::path dir = folder("surround");
    const int rate = 48000;
    const auto mono = musicLike(rate, 1, 3.0);
    ASSERT_TRUE(writeSamples(dir / "mono.wav", 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, mono));
    const double monoLufs =
        integratedLufs(run({"loudness", (dir / "mono.wav").string(), "--json"}).out);
    // The same signal on every channel of a file without a channel mask: the default layout of
    // its width. L, R, C count once, the LFE not at all, surrounds 1.41 times.
    struct Case {
        int channels;
        double weights;
    };
    // The weights add as power. 6 channels give 5.82, which is 7.65 dB above mono, and 8 give
    // 8.64, which is 9.37 dB. 5 channels match 6, as the LFE adds nothing.
    for (const Case& c : {Case{6, 3 + 2 * 1.41}, Case{8, 3 + 4 * 1.41}, Case{5, 3 + 2 * 1.41}}) {
        SCOPED_TRACE(c.channels);
        // Repeating each mono sample once per channel gives interleaved frames with equal
        // channels.
        std::vector<float> x;
        for (float v : mono)
            x.insert(x.end(), size_t(c.channels), v);
        const fs::path p = dir / ("wide" + std::to_string(c.channels) + ".wav");
        ASSERT_TRUE(writeSamples(p, c.channels, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, x));
        const Result r = run({"loudness", p.string(), "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NEAR(integratedLufs(r.out) - monoLufs, 10 * std::log10(c.weights), 0.05) << r.out;
    }
    // mix writes the speakers of its target layout; other multichannel output the default ones.
    struct Written {
        std::vector<std::string> args;
        std::vector<int> map;
    };
    // The gain case reads wide6.wav, which the loop above has written, so the two loops must keep
    // their order.
    const std::vector<Written> written = {
        {{"mix", (dir / "mono.wav").string(), (dir / "m51.wav").string(), "--to", "5.1"},
         {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
          SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT}},
        {{"mix", (dir / "mono.wav").string(), (dir / "m71.wav").string(), "--to", "7.1"},
         {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
          SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT, SF_CHANNEL_MAP_SIDE_LEFT,
          SF_CHANNEL_MAP_SIDE_RIGHT}},
        {{"mix", (dir / "mono.wav").string(), (dir / "m50s.wav").string(), "--to", "5.0(side)"},
         {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
          SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT}},
        {{"gain", (dir / "wide6.wav").string(), (dir / "g6.wav").string(), "--db", "-1"},
         {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
          SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT}},
    };
    for (const Written& w : written) {
        SCOPED_TRACE(w.args[2]);
        const Result r = run(w.args);
        ASSERT_EQ(r.code, 0) << r.err;
        // args[2] is OUT. The lists are compared in channel order, so the right speakers in the
        // wrong order also fail.
        EXPECT_EQ(channelMapOf(w.args[2]), w.map);
    }
}

} // namespace

namespace {

// A band-limited pulse (windowed sinc, cutoff 0.2 of the lower rate) at frame at.
std::vector<float> pulse(int64_t frames, int64_t at, double cutoff) {
    std::vector<float> x(static_cast<size_t>(frames), 0.0f);
    // Writes frames at - 400 to at + 400, so the caller must leave that much room on both sides;
    // the smallest position used here is 4000.
    for (int64_t i = -400; i <= 400; ++i) {
        const double t = double(i);
        // The quotient would divide by zero at the centre, where its limit is 2 * cutoff.
        const double v = i == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * t) / (M_PI * t);
        // The raised cosine falls to 0 at 400 frames from the centre, so the pulse ends without a
        // step.
        x[size_t(at + i)] = float(0.5 * v * (0.5 + 0.5 * std::cos(M_PI * t / 400)));
    }
    return x;
}

double peakPosition(const std::vector<float>& y) {
    // The search leaves out both ends, so y[k - 1] and y[k + 1] exist; y needs at least three
    // samples.
    size_t k = 1;
    for (size_t i = 1; i + 1 < y.size(); ++i)
        if (std::fabs(y[i]) > std::fabs(y[k]))
            k = i;
    // Fits a parabola through the largest sample and its neighbours and takes its top. Values 0.5,
    // 1 and 0.75 give 0.5 * -0.25 / -0.75, so the peak lies 0.17 after k. With a divisor of 0
    // there is no top, and k itself is returned.
    const double a = double(y[k - 1]), b = double(y[k]), c = double(y[k + 1]), den = a - 2 * b + c;
    return double(k) + (den != 0 ? 0.5 * (a - c) / den : 0.0);
}

// Converts a single pulse with both engines and measures the length of the output and where the
// pulse lands, which would show a filter delay left in.
TEST_F(CliFaults, ResampleGivesTheExactLengthAndAlignmentWithEitherEngine) {
    const fs::path dir = folder("resample");
    struct Case {
        int from, to;
    };
    int serial = 0;
    for (const Case& c : {Case{44100, 48000}, Case{48000, 44100}, Case{22050, 44100},
                          Case{48000, 8000}, Case{96000, 44100}, Case{16000, 48000}}) {
        // The extra 123 frames can make the output length a matter of rounding: 44223 frames from
        // 44100 to 48000 Hz give 48133.88, so 48134 are expected. The pulse at 11025 then lands at
        // 12000.
        const int64_t frames = c.from + 123, at = c.from / 4;
        const fs::path in = dir / ("in" + std::to_string(serial++) + ".wav");
        // Going down, the cutoff shrinks with the ratio: from 48000 to 8000 Hz it is 1600 Hz,
        // below the new limit of 4000, so the pulse survives the filter.
        ASSERT_TRUE(writeSamples(in, 1, c.from, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                 pulse(frames, at, 0.2 * std::min(1.0, double(c.to) / c.from))));
        const double ratio = double(c.to) / c.from;
        for (const char* engine : {"own", "soxr"}) {
            SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + " " + engine);
            // serial has already moved on, so the number is one above that of the input, but
            // engine and number together are still unique.
            const fs::path out = dir / (std::string(engine) + std::to_string(serial) + ".wav");
            const Result r = run({"resample", in.string(), out.string(), "--rate",
                                  std::to_string(c.to), "--engine", engine});
            ASSERT_EQ(r.code, 0) << r.err;
            const auto y = samples(out);
            EXPECT_EQ(int64_t(y.size()), std::llround(double(frames) * ratio));
            // Both positions count output frames, and about half a frame of error is allowed.
            EXPECT_NEAR(peakPosition(y), double(at) * ratio, 0.55);
        }
    }
}

// At 1000 Hz the tool switches to libsoxr by itself and says so; at 2000 Hz with --engine own it
// refuses and names the remedy. At 8000 Hz its own filter does the work.
TEST_F(CliFaults, ResampleToARateTheOwnFilterCannotServeUsesLibsoxrOrRefuses) {
    const fs::path dir = folder("lowrate");
    const fs::path in = dir / "a440.wav";
    std::vector<float> x(44100 * 2);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(0.5 * std::sin(2 * M_PI * 440.0 * double(i) / 44100));
    ASSERT_TRUE(writeSamples(in, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, x));
    // 440 Hz lies below the 500 Hz that a 1000 Hz file can hold, so the tone has to come through.
    Result r = run({"resample", in.string(), (dir / "k1.wav").string(), "--rate", "1000"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("using libsoxr"), std::string::npos) << r.err;
    const auto y = samples(dir / "k1.wav");
    double power = 0;
    // Leaves out 200 frames at each end, where the start and stop of the tone disturb the level.
    // The sum thus covers size - 400 frames, the number it is divided by below.
    for (size_t i = 200; i + 200 < y.size(); ++i)
        power += double(y[i]) * double(y[i]);
    // The tone keeps its level (RMS of a 0.5 sine: -9.03 dBFS).
    EXPECT_NEAR(10 * std::log10(power / double(y.size() - 400)), -9.03, 0.3);
    r = run(
        {"resample", in.string(), (dir / "k2.wav").string(), "--rate", "2000", "--engine", "own"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("use --engine soxr"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "k2.wav"));
    // A rate it serves well stays with it.
    r = run({"resample", in.string(), (dir / "k8.wav").string(), "--rate", "8000"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("own resampler"), std::string::npos) << r.out;
}

} // namespace

namespace {

// Frequency of a steady tone from its rising zero crossings after skip frames.
double toneHz(const std::vector<float>& y, int rate, size_t skip) {
    // -1 marks that no crossing has been seen yet; crossing times are never negative.
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = skip + 1; i < y.size(); ++i)
        if (y[i - 1] < 0 && y[i] >= 0) {
            // Places the crossing between two samples by a straight line: -0.2 followed by 0.3
            // crosses 0.4 of a frame after the first. The divisor cannot be 0, as the first is
            // negative and the second is not.
            const double t = double(i - 1) + double(y[i - 1]) / double(y[i - 1] - y[i]);
            if (first < 0)
                first = t;
            last = t;
            ++crossings;
        }
    // n crossings span n - 1 periods: 101 crossings over 10000 frames at 44100 Hz give 441 Hz.
    // Fewer than two give 0, which fails the comparison.
    return crossings > 1 ? double(crossings - 1) * rate / (last - first) : 0;
}

// Sends steady tones through --correct-pitch and measures the pitch that comes out, then adds
// options that do not go with it and expects a refusal without an output file.
TEST_F(CliFaults, CorrectPitchReachesTheNoteOrIsRefusedWhereItCannot) {
    const fs::path dir = folder("correct");
    const int rate = 44100;
    struct Case {
        double hz;
        std::vector<std::string> args;
        double expect;
    };
    // Without a target the tone goes to the nearest note of equal temperament: 300 Hz lies between
    // D at 293.66 and D sharp at 311.13 and goes to the former. With A4 set to 442 Hz, 450 goes to
    // 442.
    const std::vector<Case> cases = {
        {450, {}, 440.0},
        {300, {}, 293.66},
        {600, {}, 587.33},
        {450, {"--mode", "one-band"}, 440.0},
        {450, {"--target", "430"}, 430.0},
        {450, {"--reference-a4", "442"}, 442.0},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hz) + " -> " + std::to_string(c.expect));
        std::vector<float> x(size_t(rate) * 3);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = float(0.5 * std::sin(2 * M_PI * c.hz * double(i) / rate));
        const fs::path in = dir / ("in" + std::to_string(serial) + ".wav");
        // The number is raised only here, so input and output of a case share it.
        const fs::path out = dir / ("out" + std::to_string(serial++) + ".wav");
        ASSERT_TRUE(writeSamples(in, 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, x));
        std::vector<std::string> args{"stretch", in.string(), out.string(), "--correct-pitch"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // The first second is skipped. The tolerance of 1 % is 4.4 Hz at 440, less than the 10 Hz
        // to be corrected, and in the other cases too an unchanged tone would fail.
        EXPECT_NEAR(toneHz(samples(out), rate, size_t(rate)), c.expect, 0.01 * c.expect);
        EXPECT_NE(r.out.find("pitch corrected"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("semitones"), std::string::npos) << r.out;
    }
    // Uses the 450 Hz input of the first case above, which was corrected without complaint, so a
    // refusal must come from the extra option.
    const std::string in = (dir / "in0.wav").string(), out = (dir / "no.wav").string();
    for (const auto& extra : std::vector<std::vector<std::string>>{
             {"--mode", "four-bands"}, {"--mode", "200"}, {"--pitch", "2"}, {"--cents", "10"}}) {
        SCOPED_TRACE(extra[0] + " " + extra[1]);
        std::vector<std::string> args{"stretch", in, out, "--correct-pitch"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = run(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

} // namespace

namespace {

// White noise at about -40 dBFS, with a tone between from and to seconds.
std::vector<float> noisyTone(int rate, double seconds, double from, double to, uint32_t seed) {
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    uint32_t noise = seed;
    for (size_t i = 0; i < x.size(); ++i) {
        // One noise value is drawn for each sample whether the tone sounds or not, so calls with
        // the same seed and rate have the same noise at the same position.
        noise = noise * 1664525u + 1013904223u;
        const double t = double(i) / rate;
        // The noise is uniform within 0.02, an RMS of 0.02 / sqrt(3) or about -38.8 dB. Equal
        // bounds for the tone, such as 9 and 9, give noise alone.
        x[i] = float(0.02 * (double(noise >> 8) / double(1u << 23) - 1.0) +
                     (t >= from && t < to ? 0.3 * std::sin(2 * M_PI * 440 * t) : 0.0));
    }
    return x;
}

// Gives the mean level in dB over a half-open range, which must not be empty. The 1e-30 turns
// silence into -300 dB instead of minus infinity.
double rmsDb(const std::vector<float>& y, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(y[i]) * double(y[i]);
    return 10 * std::log10(sum / double(to - from) + 1e-30);
}

// Follows a noise profile through its uses: learned from part of IN or from another recording,
// saved, used again, and refused where its path, content or sample rate does not fit.
TEST_F(CliFaults, DenoiseProfilesAreCheckedKeptAndLearnedFromWhereTheNoiseIs) {
    const fs::path dir = folder("denoise");
    const int rate = 44100;
    // Tone from 0 to 1 s and 2 to 3 s; noise alone from 1 to 2 s.
    auto x = noisyTone(rate, 3.0, 0.0, 1.0, 11), tail = noisyTone(rate, 3.0, 2.0, 3.0, 11);
    // Both parts use seed 11 and count time from the start of the file, so neither noise nor tone
    // jumps where the last second is copied in.
    std::copy(tail.begin() + 2 * rate, tail.end(), x.begin() + 2 * rate);
    const fs::path in = dir / "in.wav", noise = dir / "noise.wav", other = dir / "other.wav";
    ASSERT_TRUE(writeSamples(in, 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, x));
    ASSERT_TRUE(writeSamples(noise, 1, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                             noisyTone(rate, 1.0, 9, 9, 5)));
    ASSERT_TRUE(writeSamples(other, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                             noisyTone(48000, 1.0, 9, 9, 5)));
    const std::string out = (dir / "out.wav").string(), profile = (dir / "p.prof").string();
    fs::create_directories(dir / "folder.prof");

    // Learning from the middle, or from a separate noise recording, lowers the noise there.
    for (const auto& learnArgs : std::vector<std::vector<std::string>>{
             {"--learn-from", "1.1", "--learn-to", "1.9"}, {"--noise", noise.string()}}) {
        SCOPED_TRACE(learnArgs[0]);
        // These runs give no --overwrite, so the OUT of the pass before is removed first.
        fs::remove(out);
        std::vector<std::string> args{"denoise", in.string(), out, "--reduction", "20"};
        args.insert(args.end(), learnArgs.begin(), learnArgs.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto y = samples(out);
        ASSERT_EQ(y.size(), x.size());
        // 1.2 to 1.8 s lies inside the stretch without tone and 0.2 s clear of its edges. 20 dB of
        // reduction are asked for, and more than 12 must be reached there.
        const size_t a = size_t(rate * 1.2), b = size_t(rate * 1.8);
        EXPECT_LT(rmsDb(y, a, b), rmsDb(x, a, b) - 12) << r.out;
        // The tone stays.
        EXPECT_NEAR(rmsDb(y, size_t(rate * 0.2), size_t(rate * 0.8)),
                    rmsDb(x, size_t(rate * 0.2), size_t(rate * 0.8)), 0.5);
    }

    // A learned profile is written; using it again, or tracking from it, leaves it as it is.
    fs::remove(out);
    Result r = run({"denoise", in.string(), out, "--learn-from", "1.1", "--learn-to", "1.9",
                    "--profile", profile});
    ASSERT_EQ(r.code, 0) << r.err;
    // Kept as bytes, so that the later runs that only use the profile can be shown to leave the
    // file unchanged.
    const std::string learned = slurp(profile);
    ASSERT_FALSE(learned.empty());
    for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--adaptive"}}) {
        fs::remove(out);
        std::vector<std::string> args{"denoise", in.string(), out, "--profile", profile};
        args.insert(args.end(), extra.begin(), extra.end());
        r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(slurp(profile), learned);
    }

    // Refused before any work: OUT and the profile stay as they were.
    struct Refusal {
        std::vector<std::string> args;
        const char* says;
    };
    // A path that does not exist is refused in two ways: when learning, its folder has to be
    // there, and when not learning, the profile itself.
    const std::vector<Refusal> refusals = {
        {{"--profile", out}, "must not be"},
        {{"--profile", in.string()}, "must not be"},
        {{"--profile", (dir / "folder.prof").string()}, "folder"},
        {{"--profile", (dir / "missing" / "p.prof").string(), "--learn", "1"}, "does not exist"},
        {{"--profile", (dir / "none.prof").string()}, "does not exist"},
        {{"--profile", (inputs / "music.wav").string()}, "not a noise profile"},
        {{"--noise", other.string()}, "48000 Hz"},
        {{"--learn-from", "2", "--learn-to", "1"}, "later end"},
    };
    fs::remove(out);
    // A known text in OUT shows whether a refused run touched it.
    std::ofstream(out) << "earlier output\n";
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.says);
        // With --overwrite an existing OUT is no reason to refuse, so the message must come from
        // the option under test.
        std::vector<std::string> args{"denoise", in.string(), out, "--overwrite"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = run(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(slurp(out), "earlier output\n");
        EXPECT_EQ(slurp(profile), learned);
    }
    // A profile of another rate.
    r = run({"denoise", other.string(), (dir / "o48.wav").string(), "--profile", profile});
    // The reverse of the --noise mismatch above: here the profile was learned at 44100 Hz and the
    // input has 48000.
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("learned at 44100 Hz"), std::string::npos) << r.err;
}

} // namespace
