// Running the built velotone binary from tests, and small audio file helpers around it.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

namespace clitest {

namespace fs = std::filesystem;

// The default code of -1 stands until Child::wait() fills the result, so a Result that was not
// collected does not look like a success.
struct Result {
    int code = -1; // exit code; 128 + signal when a signal ended the process
    std::string out, err;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A default FileInfo is what probe() returns for a file libsndfile cannot open. Its frames of -1
// fails both a "greater than 0" check and a comparison with a real length.
struct FileInfo {
    int64_t frames = -1;
    int channels = 0, rate = 0, format = 0;
};

inline FileInfo probe(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    sf_close(f);
    return {info.frames, info.channels, info.samplerate, info.format};
}

// Samples come back interleaved, frames times channels of them. A file that cannot be opened gives
// an empty vector, so callers should compare sizes before indexing.
inline std::vector<float> samples(const fs::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    std::vector<float> x(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    return x;
}

// x is interleaved and channels must not be 0. The division counts whole frames, so 7 stereo
// samples would write 3 frames.
inline bool writeSamples(const fs::path& p, int channels, int rate, int format,
                         const std::vector<float>& x) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    sf_writef_float(f, x.data(), sf_count_t(x.size()) / channels);
    sf_close(f);
    return true;
}

// A child running the tool with stdout and stderr in files; wait() collects it.
class Child {
  public:
    Child(const std::vector<std::string>& args, const fs::path& outLog, const fs::path& errLog)
        : outLog_(outLog), errLog_(errLog) {
        std::vector<std::string> copy = args;
        std::string program = VELOTONE_CLI;
        // argv points into program and copy, so both must stay alive and unchanged until execv has
        // run in the child.
        std::vector<char*> argv{program.data()};
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int o = open(outLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            execv(argv[0], argv.data());
            // Reached when execv fails. _exit leaves without running the exit handlers and stdio
            // flushes inherited from the test process.
            _exit(127);
        }
    }
    pid_t pid() const { return pid_; }
    // Blocks until the child ends and reaps it, so call it once per Child. The logs are read after
    // that, when the child writes no more.
    Result wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        Result r;
        // A child ended by signal 9 gives 137.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(outLog_);
        r.err = slurp(errLog_);
        return r;
    }

  private:
    fs::path outLog_, errLog_;
    pid_t pid_ = -1;
};

} // namespace clitest
