// The velotone tool as a user runs it: the built binary on files in a scratch folder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

namespace fs = std::filesystem;

namespace {

struct Result {
    int code = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

struct FileInfo {
    int64_t frames = -1;
    int channels = 0, rate = 0, format = 0;
};

FileInfo probe(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    sf_close(f);
    return {info.frames, info.channels, info.samplerate, info.format};
}

std::vector<float> samples(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    std::vector<float> x(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    return x;
}

void writeFile(const fs::path& p, int channels, int rate, int format, int64_t frames) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Three partials and a decaying pulse every half second, below -6 dBFS.
    std::vector<float> x(size_t(frames) * size_t(channels));
    for (int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate, beat = std::fmod(t, 0.5);
        const double v = 0.1 * std::sin(2 * M_PI * 220 * t) + 0.08 * std::sin(2 * M_PI * 331 * t) +
                         0.05 * std::sin(2 * M_PI * 1210 * t) +
                         0.2 * std::exp(-beat * 30) * std::sin(2 * M_PI * 60 * beat);
        for (int c = 0; c < channels; ++c)
            x[size_t(i * channels + c)] = float(v * (1.0 - 0.1 * c));
    }
    sf_writef_float(f, x.data(), frames);
    sf_close(f);
}

// Every entry below root: path -> size and modification time, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        m[e.path().string()] = std::to_string(st.st_size) + "@" +
                               std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
    }
    return m;
}

class Cli : public ::testing::Test {
  protected:
    static fs::path root, inputs, logs;
    static fs::path example; // 1 s of float stereo at 44100 Hz

    static void SetUpTestSuite() {
        std::string tmpl = (fs::temp_directory_path() / "velotone-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        inputs = root / "in";
        logs = root / "logs";
        fs::create_directories(inputs);
        fs::create_directories(logs);
        example = inputs / "example.wav";
        writeFile(example, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100);
        writeFile(inputs / "mono16.wav", 1, 22050, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 5000);
        writeFile(inputs / "ten.wav", 10, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 100);
        std::ofstream(inputs / "junk.wav") << "not audio\n";
        fs::create_symlink("example.wav", inputs / "link.wav");
        fs::create_directories(inputs / "taken.wav"); // a folder where an output file would go
    }

    static void TearDownTestSuite() {
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& e : fs::recursive_directory_iterator(root, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }

    // Runs the tool with args and waits for it; stdout and stderr go to files outside the folders
    // the tests inspect.
    static Result run(const std::vector<std::string>& args) {
        static int serial = 0;
        const fs::path outLog = logs / ("out" + std::to_string(serial) + ".txt");
        const fs::path errLog = logs / ("err" + std::to_string(serial) + ".txt");
        ++serial;
        std::vector<char*> argv;
        std::string program = VELOTONE_CLI;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(outLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(outLog);
        r.err = slurp(errLog);
        return r;
    }

    // A fresh empty folder for one case's outputs.
    static fs::path folder(const std::string& name) {
        const fs::path p = root / "work" / name;
        fs::create_directories(p);
        return p;
    }
};

fs::path Cli::root, Cli::inputs, Cli::logs, Cli::example;

TEST_F(Cli, DemoWritesTheExampleAndEveryCommandsOutputs) {
    const fs::path demo = root / "demo";
    const Result r = run({"demo", demo.string(), "--seconds", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* name :
         {"example.wav", "gain.wav", "fade.wav", "convert-s16.wav", "convert-u8-plain.wav",
          "downmix.wav", "mix-5.1.wav", "mix-mono.wav", "biquad-lowshelf.wav",
          "biquad-highpass.wav", "eq.wav", "compress.wav", "gate.wav", "duck.wav", "limit.wav",
          "timestretch-slower.wav", "timestretch-up3.wav"}) {
        SCOPED_TRACE(name);
        const FileInfo f = probe(demo / name);
        EXPECT_GT(f.frames, 0);
    }
    for (const char* name : {"biquad-lowshelf.svg", "eq.svg", "spectrum.svg"}) {
        SCOPED_TRACE(name);
        const std::string svg = slurp(demo / name);
        EXPECT_EQ(svg.rfind("<svg", 0), 0u);
        EXPECT_NE(svg.find("</svg>"), std::string::npos);
    }
    const FileInfo ex = probe(demo / "example.wav");
    EXPECT_EQ(ex.frames, 44100);
    EXPECT_EQ(ex.channels, 2);
    EXPECT_EQ(probe(demo / "mix-5.1.wav").channels, 6);
    // Nothing but the outputs: no temporary file stays behind.
    for (const auto& e : fs::directory_iterator(demo))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(Cli, BadInputsExitWithCode2AndOneLineAndWriteNothing) {
    const std::string in = example.string(), mono = (inputs / "mono16.wav").string();
    const fs::path locked = folder("locked");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const bool lockedIsLocked = access(locked.c_str(), W_OK) != 0; // not so for root
    struct Case {
        const char* what;
        std::vector<std::string> args; // "OUT" stands for a file in the case's own folder
        bool skip = false;
    };
    const std::string lockedOut = (locked / "out.wav").string();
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
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.skip)
            continue;
        const fs::path dir = folder("bad" + std::to_string(serial++));
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a.rfind("OUT", 0) == 0)
                a = (dir / ("out" + a.substr(3) + (a.size() == 3 ? ".wav" : ""))).string();
        const auto before = snapshot(root / "work");
        const auto inputsBefore = snapshot(inputs);
        const Result r = run(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_GT(r.err.size(), 1u);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_EQ(snapshot(root / "work"), before);
        EXPECT_EQ(snapshot(inputs), inputsBefore);
    }
}

TEST_F(Cli, HelpIsASuccess) {
    const Result r = run({"gain", "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("--db"), std::string::npos);
}

TEST_F(Cli, SampleProcessorsKeepTheInputLength) {
    const fs::path dir = folder("lengths");
    const std::string mono = (inputs / "mono16.wav").string();
    struct Case {
        const char* what;
        std::vector<std::string> args; // after IN OUT
        std::string in;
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
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir / ("out" + std::to_string(serial++) + ".wav");
        std::vector<std::string> args{c.args[0], c.in, out.string()};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const Result r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, ""); // the progress bar is drawn only on a terminal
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
    EXPECT_NE(r.out.find("no limiting"), std::string::npos) << r.out;
    const std::vector<float> x = samples(example), y = samples(out);
    ASSERT_EQ(x.size(), y.size());
    size_t firstDiff = x.size();
    for (size_t i = 0; i < x.size() && firstDiff == x.size(); ++i)
        if (x[i] != y[i])
            firstDiff = i;
    EXPECT_EQ(firstDiff, x.size()) << "first difference at sample " << firstDiff;
}

TEST_F(Cli, ClippingIntoAnIntegerFormatIsReported) {
    const fs::path dir = folder("clip");
    const std::string mono = (inputs / "mono16.wav").string();
    Result r = run({"gate", mono, (dir / "loud.wav").string(), "--output-gain", "20"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("was clipped in the integer file format"), std::string::npos) << r.out;
    // Float keeps what lies beyond full scale: no note.
    r = run({"gate", example.string(), (dir / "loud-float.wav").string(), "--output-gain", "20"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("clipped"), std::string::npos) << r.out;
}

TEST_F(Cli, TimestretchAtDoubleTempoHalvesTheLength) {
    const fs::path out = folder("stretch") / "fast.wav";
    const Result r = run({"timestretch", example.string(), out.string(), "--tempo", "100"});
    ASSERT_EQ(r.code, 0) << r.err;
    const FileInfo f = probe(out);
    EXPECT_NEAR(double(f.frames), 44100 / 2.0, 44100 * 0.02);
    EXPECT_EQ(f.channels, 2);
}

TEST_F(Cli, ConvertToS16IsShownAs16BitByInfo) {
    const fs::path out = folder("convert") / "s16.wav";
    Result r = run({"convert", example.string(), out.string(), "--format", "s16"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(probe(out).format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    r = run({"info", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("16 bit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("44100 frames"), std::string::npos) << r.out;
}

} // namespace
