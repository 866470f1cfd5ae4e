// The tool's shared file options and batch commands: pipes, output encoding and dither, replacing
// OUT, quiet and JSON summaries, tags, several inputs, analyse, normalize and stretch targets.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "cli_support.h"

namespace {

using namespace clitest;

// A chord and a kick every 60/bpm seconds: music with a steady beat, peaks below -3 dBFS.
std::vector<float> beat(int rate, int channels, double seconds, double bpm, double root = 220.0) {
    // The product is truncated, not rounded. At 2 s and 44100 Hz it gives 88200 frames, the count
    // that the info test expects.
    const auto frames = int64_t(seconds * rate);
    std::vector<float> x(size_t(frames) * size_t(channels));
    // Seconds between kicks: 0.5 at 120 BPM, 0.6 at 100 BPM. The tempo tests check the tracker
    // against this spacing.
    const double period = 60.0 / bpm;
    // A fixed seed makes the noise, and so the whole signal, the same in every run; the fixtures
    // and the expected values rely on that.
    uint32_t seed = 99;
    for (int64_t i = 0; i < frames; ++i) {
        // b is the time since the last kick and falls back to 0 at each multiple of the period,
        // which restarts the envelope and the 60 Hz phase together.
        const double t = double(i) / rate, b = std::fmod(t, period);
        double v = 0;
        // The three notes with their three harmonics add up to at most 3 * 0.04 * (1 + 1/2 + 1/3)
        // = 0.22. With 0.35 from the kick and 0.002 from the noise the sum stays under 0.572,
        // below the 0.708 of -3 dBFS. Recheck this sum before raising a level, since tests that
        // apply gain compare samples with the unclipped product.
        for (double ratio : {1.0, 1.25, 1.5})
            for (int h = 1; h <= 3; ++h)
                v += 0.04 / h * std::sin(2 * M_PI * root * ratio * h * t);
        // The sine starts at 0 on each kick, so the attack has no jump. The envelope is down to
        // about 5% after 0.1 s, long before the next kick at the tempos used here.
        v += 0.35 * std::exp(-b * 30) * std::sin(2 * M_PI * 60 * b);
        // The unsigned product wraps modulo 2^32, which is well defined and is how the generator
        // steps.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits become a value in [0, 1), then an offset around zero, so the noise
        // lies within 0.002 of it.
        v += 0.004 * (double(seed >> 8) / double(1u << 24) - 0.5);
        // Samples are interleaved. Each further channel is 0.1 quieter: stereo gets factors 1.0
        // and 0.9, six channels go down to 0.5, so the channels differ and a swap or a wrong
        // stride shows up in sample comparisons.
        for (int c = 0; c < channels; ++c)
            x[size_t(i * channels + c)] = float(v * (1.0 - 0.1 * c));
    }
    return x;
}

// The value of key in a one-line flat JSON object, as text ("" when absent).
std::string field(const std::string& json, const std::string& key) {
    // The match includes the colon and one space, so it depends on the tool's exact spacing. The
    // opening quote keeps "peak" from matching inside "sample_peak".
    const std::string k = "\"" + key + "\": ";
    const size_t p = json.find(k);
    if (p == std::string::npos)
        return "";
    // The kind of value is read from its first character. A number, null or true runs up to the
    // next comma or closing brace: from "frames": 88200, comes 88200.
    size_t end = p + k.size();
    if (json[end] == '"') {
        // The quotes stay part of the result, so a string value is compared with quoted() and an
        // empty string still differs from an absent key. The next quote ends the value, so escaped
        // quotes are not understood.
        end = json.find('"', end + 1) + 1;
    } else if (json[end] == '[') {
        // The first closing bracket ends the array, so this suits flat arrays such as the outputs
        // of matrix, not nested ones.
        end = json.find(']', end) + 1;
    } else {
        while (end < json.size() && json[end] != ',' && json[end] != '}')
            ++end;
    }
    return json.substr(p + k.size(), end - p - k.size());
}

// Builds the form in which field() returns a string value, quotes included. It escapes nothing, so
// it fits plain command names, mode names and paths.
std::string quoted(const std::string& s) {
    std::string q(1, '"');
    q.append(s);
    q.push_back('"');
    return q;
}

// Blank lines are dropped and a last line without a newline still counts, so the size of the
// result is the number of JSON objects or messages printed.
std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Googletest makes a new fixture object for each test, so what the tests share is static: the
// scratch directory and three input files made once. Tests read those inputs and write into a
// folder of their own under root/work, which keeps them independent of the order they run in.
class CliFeatures : public ::testing::Test {
  protected:
    static fs::path root, inputs, logs;
    static fs::path music;   // 2 s float stereo at 44100 Hz
    static fs::path music16; // the same, 16-bit
    static fs::path beat120; // 10 s float stereo, a kick at 120 BPM

    static void SetUpTestSuite() {
        // mkdtemp replaces the six X characters in place, so the name must be in a writable
        // string; the finished name is read back from it afterwards.
        std::string tmpl = (fs::temp_directory_path() / "velotone-features-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        inputs = root / "in";
        logs = root / "logs";
        fs::create_directories(inputs);
        fs::create_directories(logs);
        music = inputs / "music.wav";
        music16 = inputs / "music16.wav";
        beat120 = inputs / "beat120.wav";
        // music and music16 hold the same samples in two encodings, so a test that switches
        // between them changes the input's sample format and nothing else about the signal.
        const auto x = beat(44100, 2, 2.0, 120);
        ASSERT_TRUE(writeSamples(music, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, x));
        ASSERT_TRUE(writeSamples(music16, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, x));
        ASSERT_TRUE(writeSamples(beat120, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                 beat(44100, 2, 10.0, 120)));
    }

    static void TearDownTestSuite() {
        // The error_code overload reports a failed removal without throwing, so leftovers in the
        // temporary directory cannot break the test run.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Runs the tool with standard input from stdinFile (else /dev/null); the raw standard output
    // is kept in Result::out.
    static Result run(const std::vector<std::string>& args, const fs::path& stdinFile = {}) {
        // The counter gives each call its own pair of log files, so the output of earlier runs
        // stays on disk until the suite is torn down.
        static int serial = 0;
        ++serial;
        const fs::path outLog = logs / ("out" + std::to_string(serial));
        const fs::path errLog = logs / ("err" + std::to_string(serial));
        // execv wants pointers to writable characters, while args is const. The pointers in argv
        // lead into copy and program, so both must outlive the exec and must not change once argv
        // is filled.
        std::vector<std::string> copy = args;
        std::string program = VELOTONE_CLI;
        std::vector<char*> argv{program.data()};
        for (std::string& a : copy)
            argv.push_back(a.data());
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        const std::string in = stdinFile.empty() ? "/dev/null" : stdinFile.string();
        // The argument list and the paths are built before the fork, so the child has just to open
        // its files, redirect and exec.
        const pid_t pid = fork();
        if (pid == 0) {
            const int i = open(in.c_str(), O_RDONLY);
            // Output goes to files and not to pipes, so a run that writes a whole audio file to
            // standard output cannot block on a full pipe while the parent waits.
            const int o = open(outLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(i, 0);
            dup2(o, 1);
            dup2(e, 2);
            execv(argv[0], argv.data());
            // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process, which would otherwise run or be written twice; the test then
            // sees exit code 127.
            _exit(127);
        }
        int status = 0;
        // Waits for the tool to end, so that both logs are complete before they are read.
        waitpid(pid, &status, 0);
        Result r;
        // A run killed by a signal is reported as 128 plus the signal number, for example 139 for
        // signal 11. A crash therefore cannot pass for the tool's own exit codes 0, 1 and 2.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(outLog);
        r.err = slurp(errLog);
        return r;
    }

    // Creates the missing parents as well and accepts a folder that exists. Names must differ
    // between tests, or their outputs would meet and runs without --overwrite would be refused.
    static fs::path folder(const std::string& name) {
        const fs::path p = root / "work" / name;
        fs::create_directories(p);
        return p;
    }

    static fs::path saved(const std::string& bytes, const fs::path& p) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to the tool. Binary mode keeps audio bytes unchanged.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// Definitions for the static members; they are empty paths until SetUpTestSuite fills them.
fs::path CliFeatures::root, CliFeatures::inputs, CliFeatures::logs, CliFeatures::music,
    CliFeatures::music16, CliFeatures::beat120;

TEST_F(CliFeatures, PipesCarryAudioInAndOutAndKeepTheTextOffStandardOutput) {
    const fs::path dir = folder("pipes");
    const std::vector<float> x = samples(music);
    struct Case {
        const char* name;
        std::vector<std::string> args; // gain -6 dB from music.wav ("-" as IN takes the file)
        bool fromStdin;
        int container; // of standard output, 0 when OUT is a file
        int subtype;
    };
    // The output is a real file in the first case alone; in the others OUT is "-" and the audio
    // has to be taken from the captured standard output.
    const std::string file = music.string(), outFile = (dir / "from-stdin.wav").string();
    const std::vector<Case> cases = {
        {"stdin to file", {"gain", "-", outFile, "--gain", "-6"}, true, 0, SF_FORMAT_FLOAT},
        {"file to stdout",
         {"gain", file, "-", "--gain", "-6"},
         false,
         SF_FORMAT_WAV,
         SF_FORMAT_FLOAT},
        {"stdin to stdout",
         {"gain", "-", "-", "--gain", "-6"},
         true,
         SF_FORMAT_WAV,
         SF_FORMAT_FLOAT},
        {"AU on stdout",
         {"gain", file, "-", "--gain", "-6", "--container", "au"},
         false,
         SF_FORMAT_AU,
         SF_FORMAT_FLOAT},
        {"16-bit WAV on stdout",
         {"gain", file, "-", "--gain", "-6", "--bits", "16"},
         false,
         SF_FORMAT_WAV,
         SF_FORMAT_PCM_16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty path makes run() use /dev/null, so a case that names its input file cannot be
        // fed by accident through standard input.
        const Result r = run(c.args, c.fromStdin ? music : fs::path());
        ASSERT_EQ(r.code, 0) << r.err;
        fs::path produced = outFile;
        if (c.container != 0) {
            // With audio on standard output the summary has to move to standard error, because
            // text mixed into the stream would corrupt it. The .bin name gives no hint of the
            // format, so the header in the bytes must identify it.
            produced = saved(r.out, dir / "stdout.bin");
            EXPECT_NE(r.err.find("gain -6.00 dB"), std::string::npos) << r.err;
            EXPECT_EQ(probe(produced).format, c.container | c.subtype);
        } else {
            EXPECT_NE(r.out.find("gain -6.00 dB"), std::string::npos);
        }
        const std::vector<float> y = samples(produced);
        ASSERT_EQ(y.size(), x.size());
        // Float output has to match to within 1e-6. At 16 bits the allowance is two steps of
        // 1/32768, room for both rounding and dither.
        const double tolerance = c.subtype == SF_FORMAT_PCM_16 ? 2.0 / 32768 : 1e-6;
        // The factor for -6 dB is 10^(-6/20) = 0.501187. The stride of 997 is odd, so the 177
        // samples compared out of 176400 alternate between left and right.
        for (size_t i = 0; i < x.size(); i += 997)
            ASSERT_NEAR(y[i], x[i] * 0.501187f, tolerance) << i;
        fs::remove(produced);
    }

    // Headerless samples: raw out, and back in with --raw.
    Result r = run({"gain", file, "-", "--gain", "0", "--container", "raw", "--bits", "16"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Two bytes a sample and nothing more: 176400 samples must give 352800 bytes, so even a small
    // header would fail here.
    EXPECT_EQ(r.out.size(), x.size() * 2);
    const fs::path raw = saved(r.out, dir / "music.raw");
    // Headerless data says nothing about itself, so --raw supplies rate, channels and sample
    // format. The frame count follows from the size: 352800 bytes / (2 channels * 2 bytes) =
    // 88200.
    r = run({"info", "-", "--raw", "44100,2,s16", "--json"}, raw);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(field(r.out, "frames"), std::to_string(x.size() / 2));
    EXPECT_EQ(field(r.out, "sample_rate"), "44100");
    // A channel count that is not a number is refused as a usage error, on the same bytes that
    // were just accepted.
    r = run({"info", "-", "--raw", "44100,two,s16"}, raw);
    EXPECT_EQ(r.code, 2);

    // normalize reads its input twice, which a pipe cannot do by itself.
    r = run({"normalize", "-", "-", "--lufs", "-20"}, music);
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path normalized = saved(r.out, dir / "normalized.wav");
    EXPECT_EQ(probe(normalized).frames, int64_t(x.size() / 2));
    // The result is measured by a second command and not taken from normalize's own summary.
    r = run({"loudness", normalized.string(), "--json"});
    EXPECT_NEAR(std::stod(field(r.out, "integrated_lufs")), -20.0, 0.05) << r.out;

    // Standard input that is not audio is one line and exit 2.
    r = run({"info", "-"}, saved("not audio\n", dir / "text.txt"));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("standard input"), std::string::npos) << r.err;
}

TEST_F(CliFeatures, OutputEncodingFollowsBitsAndFloatAndDithersOnlyWhenBitsAreDropped) {
    const fs::path dir = folder("encoding");
    struct Case {
        const char* name;
        fs::path in;
        std::vector<std::string> options;
        const char* out;
        int code;
        int subtype;
        const char* dithered;
    };
    // Dither is expected where precision is lost: float to 16 or 24 bits, yes; 16 bits to 24 bits
    // or to float, no. In rows with exit code 2 the last two values are unused, because the loop
    // stops before it reads them.
    const std::vector<Case> cases = {
        {"16-bit stays 16-bit", music16, {}, "a.wav", 0, SF_FORMAT_PCM_16, "false"},
        {"float stays float", music, {}, "b.wav", 0, SF_FORMAT_FLOAT, "false"},
        {"float to 16-bit", music, {"--bits", "16"}, "c.wav", 0, SF_FORMAT_PCM_16, "true"},
        {"float to 24-bit", music, {"--bits", "24"}, "d.wav", 0, SF_FORMAT_PCM_24, "true"},
        {"16-bit to 24-bit", music16, {"--bits", "24"}, "e.wav", 0, SF_FORMAT_PCM_24, "false"},
        {"16-bit to float", music16, {"--float"}, "f.wav", 0, SF_FORMAT_FLOAT, "false"},
        {"no dither asked",
         music,
         {"--bits", "16", "--no-dither"},
         "g.wav",
         0,
         SF_FORMAT_PCM_16,
         "false"},
        {"FLAC to 24-bit", music, {"--bits", "24"}, "h.flac", 0, SF_FORMAT_PCM_24, "true"},
        // A format asked for by name is not replaced by another.
        {"FLAC cannot hold float", music, {"--float"}, "i.flac", 2, 0, ""},
        {"20 bits do not exist", music, {"--bits", "20"}, "j.wav", 2, 0, ""},
        {"--bits with --float", music, {"--bits", "16", "--float"}, "k.wav", 2, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / c.out;
        std::vector<std::string> args{"gain",   c.in.string(), out.string(),
                                      "--gain", "-1",          "--json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, c.code) << r.err;
        if (c.code != 0) {
            // A refused combination must be caught before the output is created, so that no empty
            // or partial file is left behind.
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        // The mask drops the container bits, so WAV and FLAC outputs are checked against the same
        // subtype constants.
        EXPECT_EQ(probe(out).format & SF_FORMAT_SUBMASK, c.subtype);
        EXPECT_EQ(field(r.out, "dithered"), c.dithered) << r.out;
    }

    // A level of a quarter of a 16-bit step survives 16-bit output as dither's average, and is
    // truncated to silence without it.
    const fs::path faint = dir / "faint.wav";
    ASSERT_TRUE(writeSamples(faint, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                             std::vector<float>(44100, 0.25f / 32768)));
    // One second of a constant level gives 44100 samples to average, so the mean, scaled back to
    // 16-bit steps, can be held to 0.25 within 0.03.
    for (bool dither : {true, false}) {
        SCOPED_TRACE(dither);
        const fs::path out = dir / (dither ? "faint-dither.wav" : "faint-plain.wav");
        std::vector<std::string> args{"convert", faint.string(), out.string(), "--format", "s16"};
        if (!dither)
            args.push_back("--no-dither");
        ASSERT_EQ(run(args).code, 0);
        const std::vector<float> y = samples(out);
        double sum = 0;
        size_t nonzero = 0;
        for (float v : y) {
            sum += double(v);
            nonzero += v != 0.0f;
        }
        if (dither) {
            EXPECT_NEAR(sum / double(y.size()) * 32768, 0.25, 0.03);
            // A mean of 0.25 step could come from a quarter of the samples at one step and the
            // rest at zero. More nonzero samples than that point to dither that swings both ways.
            EXPECT_GT(nonzero, y.size() / 4);
        } else {
            EXPECT_EQ(nonzero, 0u);
        }
    }
}

TEST_F(CliFeatures, AnExistingOutputIsReplacedOnlyWhenAskedAndQuietRunsSayNothing) {
    const fs::path dir = folder("clobber");
    const fs::path out = dir / "out.wav";
    const std::string in = music.string();
    // Plain text stands in for an earlier output, so any write to the file shows up as a changed
    // string.
    std::ofstream(out) << "keep me\n";
    struct Case {
        std::vector<std::string> options;
        int code;
        bool replaced;
    };
    // The order matters: the first three cases need the original text still in place, and the
    // successful --overwrite destroys it, so it has to come last.
    const std::vector<Case> cases = {
        {{}, 2, false},
        {{"--no-clobber"}, 2, false},
        {{"--overwrite", "--no-clobber"}, 2, false},
        {{"--overwrite"}, 0, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"gain", in, out.string(), "--gain", "-1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(args.back());
        const Result r = run(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(slurp(out) == "keep me\n", !c.replaced);
        // The hint to use --overwrite is expected when the file is in the way. The case with both
        // options fails for their contradiction, so its message is left unchecked.
        if (c.code == 2 && c.options.size() < 2) {
            EXPECT_NE(r.err.find("--overwrite"), std::string::npos) << r.err;
        }
    }
    // Quiet: no summary, no notes (this one clips), but errors still speak.
    Result r =
        run({"gain", in, out.string(), "--gain", "30", "--bits", "16", "--overwrite", "--quiet"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out + r.err, "");
    // The output exists by now and --overwrite is missing, so this run has to fail; --quiet must
    // not hide the reason.
    r = run({"gain", in, out.string(), "--gain", "1", "--quiet"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err, "");
}

TEST_F(CliFeatures, JsonSummariesShareTheirKeysAcrossCommands) {
    const fs::path dir = folder("json");
    const std::string in = music.string();
    // The first element is the command and the rest are its options, which go after IN and OUT.
    const std::vector<std::vector<std::string>> cases = {
        {"gain", "--gain", "-3"},         {"mix", "--to", "mono"},
        {"timestretch", "--tempo", "25"}, {"stretch", "--duration", "1.1"},
        {"normalize", "--lufs", "-18"},   {"convert", "--format", "s24"},
        {"limit", "--threshold", "-6"},   {"resample", "--rate", "48000"},
    };
    const char* common[] = {"command",         "file",     "output",     "frames",
                            "sample_rate",     "channels", "duration_s", "sample_format",
                            "clipped_samples", "dithered"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        const fs::path out = dir / (c[0] + ".wav");
        std::vector<std::string> args{c[0], in, out.string()};
        args.insert(args.end(), c.begin() + 1, c.end());
        args.push_back("--json");
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(splitLines(r.out).size(), 1u) << r.out;
        // A value of null still reads as the text null, so an empty result means that the key
        // itself is absent.
        for (const char* key : common)
            EXPECT_NE(field(r.out, key), "") << key << " in " << r.out;
        EXPECT_EQ(field(r.out, "command"), quoted(c[0]));
        // The frames are those of the output. Stretching and resampling make that differ from the
        // input's 88200, so a summary that repeated the input's count would fail.
        EXPECT_EQ(field(r.out, "frames"), std::to_string(probe(out).frames));
    }
    // The analysis and listing commands have their own objects.
    Result r = run({"info", in, "--json"});
    EXPECT_EQ(field(r.out, "sample_format"), "\"float\"");
    EXPECT_EQ(field(r.out, "frames"), "88200");
    r = run({"matrix", "--from", "5.1", "--to", "stereo", "--json"});
    EXPECT_EQ(field(r.out, "outputs"), "[\"FL\", \"FR\"]") << r.out;
    r = run({"spectrum", in, "--json", "--peaks", "2"});
    EXPECT_EQ(field(r.out, "fft_size"), "4096") << r.out;
    // The peaks are objects inside an array, which field() cannot take apart, so the raw text is
    // searched.
    EXPECT_NE(r.out.find("\"peaks\": [{\"hz\": "), std::string::npos) << r.out;
}

TEST_F(CliFeatures, TagsAndTheChannelMaskOfTheInputAreKept) {
    const fs::path dir = folder("tags");
    const fs::path in = dir / "quad.wav";
    {
        SF_INFO info{};
        info.channels = 4;
        info.samplerate = 44100;
        info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_16; // WAVE_FORMAT_EXTENSIBLE: the mask
        SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        // Tags and channel map are set before the first frames are written, because they belong to
        // the header in front of the audio.
        sf_set_string(f, SF_STR_TITLE, "Quad test");
        sf_set_string(f, SF_STR_ARTIST, "Someone");
        int map[4] = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_REAR_LEFT,
                      SF_CHANNEL_MAP_REAR_RIGHT};
        ASSERT_EQ(sf_command(f, SFC_SET_CHANNEL_MAP_INFO, map, sizeof map), SF_TRUE);
        // The level of 0.1 leaves room for the gain case: +10 dB is a factor of 3.16, which gives
        // 0.316 and does not clip.
        const std::vector<float> x(4 * 4410, 0.1f);
        sf_writef_float(f, x.data(), 4410);
        // Closing completes the file on disk; the tool opens it right after this block.
        sf_close(f);
    }
    for (const char* command : {"gain", "fade"}) {
        SCOPED_TRACE(command);
        const fs::path out = dir / (std::string(command) + ".wav");
        ASSERT_EQ(run({command, in.string(), out.string(),
                       std::string(command) == "gain" ? "--gain" : "--in-ms", "10"})
                      .code,
                  0);
        SF_INFO info{};
        SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        // sf_get_string returns null for a missing tag, which is turned into an empty string for
        // the comparison. The text belongs to the open handle, so it is checked before sf_close.
        const char* title = sf_get_string(f, SF_STR_TITLE);
        const char* artist = sf_get_string(f, SF_STR_ARTIST);
        EXPECT_STREQ(title ? title : "", "Quad test");
        EXPECT_STREQ(artist ? artist : "", "Someone");
        int map[4] = {};
        EXPECT_EQ(sf_command(f, SFC_GET_CHANNEL_MAP_INFO, map, sizeof map), SF_TRUE);
        // The last two positions are the telling ones: they separate a quad layout with a rear
        // pair from other four-channel layouts.
        EXPECT_EQ(map[2], SF_CHANNEL_MAP_REAR_LEFT);
        EXPECT_EQ(map[3], SF_CHANNEL_MAP_REAR_RIGHT);
        sf_close(f);
    }
}

TEST_F(CliFeatures, AnalysisCommandsTakeSeveralFilesAndLoudnessAddsTheAlbum) {
    const fs::path dir = folder("several");
    const fs::path quiet = dir / "quiet.wav", junk = dir / "junk.wav";
    std::vector<float> x = samples(music);
    for (float& v : x)
        v *= 0.25f; // 12 dB down
    ASSERT_TRUE(writeSamples(quiet, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, x));
    std::ofstream(junk) << "not audio\n";
    const std::string a = music.string(), b = quiet.string();
    for (const char* command : {"info", "bpm", "key", "loudness"}) {
        SCOPED_TRACE(command);
        Result r = run({command, a, b, "--json"});
        ASSERT_EQ(r.code, 0) << r.err;
        const auto lines = splitLines(r.out);
        // One object for each file, in the order given; loudness adds a third for the album.
        ASSERT_EQ(lines.size(), std::string(command) == "loudness" ? 3u : 2u) << r.out;
        EXPECT_EQ(field(lines[0], "file"), quoted(a));
        EXPECT_EQ(field(lines[1], "file"), quoted(b));
        // A file that fails is one line on stderr; the others are still measured.
        r = run({command, a, junk.string(), b});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.out.find(b), std::string::npos) << r.out;
        EXPECT_EQ(splitLines(r.err).size(), std::string(command) == "loudness" ? 2u : 1u) << r.err;
    }
    // The album: its loudness lies between the tracks', its peaks are the loudest track's.
    const Result r = run({"loudness", a, b, "--json"});
    const auto lines = splitLines(r.out);
    const double la = std::stod(field(lines[0], "integrated_lufs"));
    const double lb = std::stod(field(lines[1], "integrated_lufs"));
    // A factor of 0.25 is 20 * log10(0.25) = -12.04 dB, and loudness in LUFS moves one for one
    // with gain.
    EXPECT_NEAR(la - lb, 12.04, 0.05);
    EXPECT_EQ(field(lines[2], "album_files"), "2");
    const double album = std::stod(field(lines[2], "integrated_lufs"));
    EXPECT_LT(album, la);
    EXPECT_GT(album, lb);
    // Compared as text: the album's peak must be the louder file's value, printed with the same
    // digits.
    EXPECT_EQ(field(lines[2], "true_peak_dbtp"), field(lines[0], "true_peak_dbtp"));
    EXPECT_NE(field(lines[2], "replaygain_db"), "null");
}

TEST_F(CliFeatures, AnalyseGivesTheSingleCommandsAnswersForEveryFileAndResumes) {
    const fs::path dir = folder("analyse");
    // Two levels of folders, so the command has to descend to find the files in sub.
    const fs::path library = dir / "library", sub = library / "sub";
    fs::create_directories(sub);
    // Different tempos, keys, levels, rates and widths; silence; a file that is not audio.
    ASSERT_TRUE(writeSamples(library / "a100.wav", 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                             beat(44100, 2, 9.0, 100, 220.0)));
    ASSERT_TRUE(writeSamples(library / "b140.flac", 1, 22050, SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                             beat(22050, 1, 9.0, 140, 261.6)));
    std::vector<float> soft = beat(48000, 2, 8.0, 120, 196.0);
    for (float& v : soft)
        v *= 0.1f;
    ASSERT_TRUE(writeSamples(sub / "c120.wav", 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, soft));
    ASSERT_TRUE(writeSamples(sub / "silence.wav", 1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                             std::vector<float>(44100, 0.0f)));
    ASSERT_TRUE(writeSamples(sub / "six.wav", 6, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                             beat(44100, 6, 3.0, 120)));
    std::ofstream(sub / "broken.wav") << "RIFF but not really\n";
    // With this one the tree has seven files: five that can be analysed, one broken, and one
    // skipped by its name. Hence the counts 5 and 1 below and the six result lines.
    std::ofstream(sub / "notes.txt") << "not an audio name: skipped\n";

    const fs::path jsonl = dir / "tags.jsonl";
    // Exit code 1 means that the work was done but some files failed, in contrast to 2 for a run
    // that was refused.
    Result r = run({"analyse", library.string(), "--jsonl", jsonl.string(), "--jobs", "3"});
    EXPECT_EQ(r.code, 1) << r.err; // one file failed
    EXPECT_NE(r.err.find("5 files analysed, 1 failed"), std::string::npos) << r.err;
    // Three jobs may finish in any order, so the lines are looked up by file name and not by
    // position.
    std::map<std::string, std::string> byFile;
    for (const std::string& line : splitLines(slurp(jsonl))) {
        const std::string file = field(line, "file");
        // Cuts off the surrounding quotes that field() keeps, so the key is the plain path and can
        // be passed back to the tool.
        byFile[file.substr(1, file.size() - 2)] = line;
    }
    ASSERT_EQ(byFile.size(), 6u);
    const std::string broken = (sub / "broken.wav").string();
    EXPECT_NE(field(byFile[broken], "error"), "") << byFile[broken];

    // Each value must equal, character for character, what the single command prints for the same
    // file. A change of rounding or number format in one place therefore fails here too.
    for (const auto& [file, line] : byFile) {
        if (file == broken)
            continue;
        SCOPED_TRACE(file);
        const Result bpm = run({"bpm", file, "--json"});
        const Result key = run({"key", file, "--json"});
        const Result loud = run({"loudness", file, "--json"});
        const Result info = run({"info", file, "--json"});
        EXPECT_EQ(field(line, "tempo_bpm"), field(bpm.out, "tempo_bpm")) << line;
        EXPECT_EQ(field(line, "key"), field(key.out, "key"));
        EXPECT_EQ(field(line, "key_code"), field(key.out, "key_code"));
        for (const char* k :
             {"replaygain_db", "integrated_lufs", "range_lu", "sample_peak_dbfs", "true_peak_dbtp"})
            EXPECT_EQ(field(line, k), field(loud.out, k)) << k;
        for (const char* k : {"frames", "sample_rate", "channels", "duration_s"})
            EXPECT_EQ(field(line, k), field(info.out, k)) << k;
    }
    // Agreement between commands would not reveal an error they share, so one tempo is also held
    // against the 100 BPM the file was made with.
    EXPECT_NEAR(std::stod(field(byFile[(library / "a100.wav").string()], "tempo_bpm")), 100.0, 0.5);
    const std::string silence = byFile[(sub / "silence.wav").string()];
    EXPECT_EQ(field(silence, "tempo_bpm"), "null");
    EXPECT_EQ(field(silence, "reason"), "\"digital silence\"");

    // An existing result file is kept unless asked; --resume only retries the failed file.
    r = run({"analyse", library.string(), "--jsonl", jsonl.string()});
    EXPECT_EQ(r.code, 2);
    // Counted after the refused run, just before resuming, so that the growth by one line belongs
    // to --resume alone.
    const size_t before = splitLines(slurp(jsonl)).size();
    r = run({"analyse", library.string(), "--jsonl", jsonl.string(), "--resume"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("0 files analysed, 1 failed, 5 skipped"), std::string::npos) << r.err;
    // Resuming appends: the broken file is tried again, fails again and adds a second line, while
    // the five finished files add none.
    EXPECT_EQ(splitLines(slurp(jsonl)).size(), before + 1);
    // A missing path is a usage error before any work.
    r = run({"analyse", (dir / "nowhere").string()});
    EXPECT_EQ(r.code, 2);
}

TEST_F(CliFeatures, NormalizeReachesTheTargetAndHoldsTheTruePeak) {
    const fs::path dir = folder("normalize");
    struct Case {
        std::vector<std::string> options;
        double lufs, lufsTolerance;
        double maxTruePeak; // NaN: no limit asked
    };
    const double none = std::nan("");
    // With a true-peak limit the loudness tolerance widens from 0.05 to 0.3, since holding peaks
    // down also changes the loudness.
    const std::vector<Case> cases = {
        {{"--lufs", "-23"}, -23, 0.05, none},
        {{"--lufs", "-14"}, -14, 0.05, none},
        {{"--lufs", "-12", "--true-peak", "-1"}, -12, 0.3, -1.0},
        {{"--lufs", "-16", "--true-peak", "-2", "--bits", "16"}, -16, 0.3, -2.0},
    };
    int serial = 0;
    for (const Case& c : cases) {
        // A new name for each case keeps the runs from meeting an existing output, which would be
        // refused without --overwrite.
        const fs::path out = dir / (std::to_string(serial++) + "-normalized.wav");
        std::vector<std::string> args{"normalize", music.string(), out.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(out.filename().string());
        Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        r = run({"loudness", out.string(), "--json"});
        EXPECT_NEAR(std::stod(field(r.out, "integrated_lufs")), c.lufs, c.lufsTolerance) << r.out;
        // The check for NaN has to come first: any comparison with NaN is false, so cases without
        // a limit would fail.
        if (!std::isnan(c.maxTruePeak)) {
            EXPECT_LE(std::stod(field(r.out, "true_peak_dbtp")), c.maxTruePeak + 0.01) << r.out;
        }
    }
    const fs::path silence = dir / "silence.wav";
    ASSERT_TRUE(writeSamples(silence, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                             std::vector<float>(44100, 0.0f)));
    // No gain can bring digital silence to a target. The message names -70 LUFS, the absolute gate
    // of the loudness standard, below which nothing is counted.
    const Result r = run({"normalize", silence.string(), (dir / "x.wav").string()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("-70 LUFS"), std::string::npos) << r.err;
}

TEST_F(CliFeatures, StretchTargetsAndModesByNameOrNumber) {
    const fs::path dir = folder("stretch");
    const std::string in = beat120.string();
    const auto out = [&](const char* name) { return (dir / name).string(); };
    // Exact lengths from --to-seconds and --to-bpm (the tracker finds 120 BPM).
    Result r = run({"stretch", music.string(), out("s3.wav"), "--to-seconds", "3"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(probe(out("s3.wav")).frames, 3 * 44100);
    r = run({"stretch", in, out("b100.wav"), "--to-bpm", "100", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const double found = std::stod(field(r.out, "input_tempo_bpm"));
    EXPECT_NEAR(found, 120.0, 0.5);
    // The expected length uses the tempo the tool reported, not the nominal 120, because the ratio
    // is built from it. At exactly 120 it is 441000 * 120 / 100 = 529200 frames. A tempo off by
    // 0.5 BPM would shift that by 2205 frames, far beyond the 300 allowed.
    EXPECT_NEAR(double(probe(out("b100.wav")).frames), 441000 * found / 100, 300);
    r = run({"bpm", out("b100.wav"), "--json"});
    EXPECT_NEAR(std::stod(field(r.out, "tempo_bpm")), 100.0, 1.0) << r.out;
    r = run({"stretch", music.string(), out("x.wav"), "--to-bpm", "100"});
    EXPECT_EQ(r.code, 2); // 2 s: too short for the tracker
    EXPECT_NE(r.err.find("--from-bpm"), std::string::npos) << r.err;
    // Giving the source tempo avoids the tracker. The same output name is used without
    // --overwrite, so this also needs the failed run above to have left no file.
    r = run({"stretch", music.string(), out("x.wav"), "--to-bpm", "100", "--from-bpm", "120"});
    EXPECT_EQ(r.code, 0) << r.err;

    // Modes and qualities by name or number (the summary names them).
    struct Named {
        std::vector<std::string> options;
        const char *mode, *quality;
    };
    // Names and numbers must lead to the same mode: 200 and vocoder, 204 and six-bands, 303 and
    // best. Names ignore case, the summary prints them in lower case, and the empty row pins the
    // defaults.
    const std::vector<Named> named = {
        {{"--mode", "vocoder", "--quality", "best"}, "vocoder", "best"},
        {{"--mode", "200", "--quality", "303"}, "vocoder", "best"},
        {{"--mode", "Six-Bands"}, "six-bands", "normal"},
        {{"--mode", "204", "--quality", "fast"}, "six-bands", "fast"},
        {{}, "four-bands", "normal"},
    };
    for (const Named& n : named) {
        std::vector<std::string> args{"stretch", music.string(), out("n.wav"), "--overwrite",
                                      "--json"};
        args.insert(args.end(), n.options.begin(), n.options.end());
        // The row without options has no second element to index, hence the fixed label.
        SCOPED_TRACE(n.options.empty() ? "defaults" : n.options[1]);
        r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(field(r.out, "mode"), quoted(n.mode));
        EXPECT_EQ(field(r.out, "quality"), quoted(n.quality));
    }
    // Cents add to the semitones (compared by the summary).
    r = run({"stretch", music.string(), out("c.wav"), "--pitch", "1", "--cents", "-25", "--json"});
    // 1 semitone - 25 cents / 100 = 0.75, compared as text and so with its four decimals.
    EXPECT_EQ(field(r.out, "pitch_semitones"), "0.7500") << r.out;
    EXPECT_EQ(run({"stretch", music.string(), out("x.wav"), "--mode", "seven-bands"}).code, 2);
    EXPECT_EQ(
        run({"stretch", music.string(), out("x.wav"), "--duration", "2", "--to-seconds", "3"}).code,
        2);
}

// Hosts compare outputs byte for byte: the same command on the same input writes the same file,
// also a second later (float WAV files must not carry the time of writing).
TEST_F(CliFeatures, RepeatedStretchesWriteTheSameBytes) {
    const fs::path dir = folder("repeat");
    const std::vector<std::vector<std::string>> options = {
        {"--pitch", "3", "--mode", "vocoder", "--quality", "best"},
        {"--pitch", "3"},
        {"--pitch", "-2", "--duration", "1.3", "--bits", "16"},
    };
    std::vector<std::string> first;
    for (int pass = 0; pass < 2; ++pass) {
        // A pause of 1.1 s makes the clock's whole second differ between the passes, so a time
        // stored in seconds would change the bytes.
        if (pass == 1)
            usleep(1100 * 1000);
        for (size_t i = 0; i < options.size(); ++i) {
            // Both passes write to the same path, so the command lines are identical in full,
            // output name included.
            const std::string out = (dir / (std::to_string(i) + ".wav")).string();
            std::vector<std::string> args{"stretch", music.string(), out, "--overwrite", "-q"};
            args.insert(args.end(), options[i].begin(), options[i].end());
            const Result r = run(args);
            ASSERT_EQ(r.code, 0) << r.err;
            // The first pass stores the files in the order of options, so first[i] belongs to
            // options[i]. The assertion above ends the test on a failed run, which keeps the
            // indexes aligned.
            if (pass == 0)
                first.push_back(slurp(out));
            else
                EXPECT_TRUE(slurp(out) == first[i]) << options[i][1];
        }
    }
}

TEST_F(CliFeatures, OneNameForOneConceptInEveryCommand) {
    const fs::path dir = folder("vocabulary");
    const std::string in = music16.string();
    struct Case {
        std::vector<std::string> args; // after IN OUT
        int code;
    };
    // Each row needs a command and at least one option, because the trace label reads the first
    // two elements. Exit code 2 marks spellings that must stay refused.
    const std::vector<Case> cases = {
        {{"gain", "--gain", "-2"}, 0},
        {{"gain", "--db", "-2"}, 0}, // the earlier name still works
        {{"eq", "--band", "1k=2", "--gain", "-1"}, 0},
        {{"gate", "--gain", "-1", "--attack-ms", "5", "--release-ms", "50"}, 0},
        {{"compress", "--gain", "2", "--attack-ms", "5", "--release-ms", "50"}, 0},
        {{"limit", "--release-ms", "50"}, 0},
        {{"fade", "--in-ms", "100", "--out-ms", "100"}, 0},
        {{"timestretch", "--speed", "10"}, 0},
        {{"timestretch", "--rate", "10"}, 2}, // --rate is a sample rate only
        {{"convert", "--format", "float"}, 0},
        {{"resample", "--rate", "48000", "--format", "float"}, 0},
        {{"resample", "--rate", "48000", "--format", "f32"}, 0},
        {{"convert", "--format", "s12"}, 2},
    };
    int serial = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args{c.args[0], in,
                                      (dir / (std::to_string(serial++) + ".wav")).string()};
        // The options go behind IN and OUT, so the command in front is left out of the copy.
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Result r = run(args);
        EXPECT_EQ(r.code, c.code) << r.err;
    }
    // Every file command's help names its units and gives an example.
    for (const char* command : {"analyse", "normalize", "stretch", "info", "loudness"}) {
        const Result r = run({command, "--help"});
        EXPECT_NE(r.out.find("Example: velotone " + std::string(command)), std::string::npos)
            << command;
    }
    // rfind with position 0 can match at the very start alone, so a result of 0 means that the
    // text begins with the program name.
    EXPECT_EQ(run({"--version"}).out.rfind("velotone ", 0), 0u);
}

} // namespace
