// "analyse": the tagging job over many files in parallel: duration, tempo, key, ReplayGain,
// integrated loudness, range and peaks, one JSON line per file.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "file_analysis.h"
#include "io_options.h"

namespace {

namespace fs = std::filesystem;

// The defaults apply when an option is not given; jobs 0 means one worker per processor core. min
// and max are tempos in BPM.
struct Options {
    std::vector<std::string> inputs;
    std::string jsonl;
    int jobs = 0;
    bool resume = false;
    double min = 60, max = 180;
};

bool isAudioName(const fs::path& p) {
    std::string ext = p.extension().string();
    // "Song.WAV" matches as ".wav". The unsigned char parameter matters because tolower is
    // undefined for negative char values.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    static const std::set<std::string> kExtensions = {".wav",  ".wave", ".aif",  ".aiff", ".aifc",
                                                      ".flac", ".caf",  ".w64",  ".au",   ".snd",
                                                      ".ogg",  ".oga",  ".opus", ".mp3"};
    return kExtensions.count(ext) != 0;
}

// Files as given, and the audio files under each directory, sorted, each once.
std::vector<std::string> collect(const std::vector<std::string>& inputs) {
    std::vector<std::string> files;
    for (const std::string& in : inputs) {
        std::error_code ec;
        if (fs::is_directory(in, ec)) {
            std::vector<std::string> found;
            // The error_code overloads don't throw on a filesystem error; a failure to open or
            // step ends the loop with ec set, which is tested right after it.
            for (fs::recursive_directory_iterator it(in, ec), end; !ec && it != end;
                 it.increment(ec))
                if (it->is_regular_file(ec) && isAudioName(it->path()))
                    found.push_back(it->path().string());
            // A folder that can't be listed stops the run before any output is opened, rather than
            // giving a batch with files silently left out.
            if (ec)
                throw cli::UsageError("cannot list " + in + ": " + ec.message());
            // Directory iteration has no defined order. Each folder's files are sorted on their
            // own, so the order of the arguments is kept.
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else if (fs::exists(in, ec)) {
            // A file named outright is taken whatever its extension; isAudioName() filters only
            // folder contents.
            files.push_back(in);
        } else {
            throw cli::UsageError(in + ": no such file or directory");
        }
    }
    // insert() reports false for a path already seen, so the first occurrence stays. Paths are
    // compared as strings: "a.wav" and "./a.wav" count as two.
    std::set<std::string> seen;
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const std::string& f) { return !seen.insert(f).second; }),
                files.end());
    return files;
}

// The "file" value of one line written by analyse ("" when there is none).
std::string fileOfLine(const std::string& line) {
    // Must match, spaces included, the start of the line that the worker in analyse() builds, or
    // --resume would recognise no finished files.
    const std::string key = "{\"file\": \"";
    if (line.compare(0, key.size(), key) != 0)
        return {};
    std::string out;
    for (size_t i = key.size(); i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"')
            return out;
        if (c == '\\' && i + 1 < line.size()) {
            const char e = line[++i];
            if (e == 'u' && i + 4 < line.size()) {
                out += char(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                i += 4;
            } else {
                out += e;
            }
        } else {
            out += c;
        }
    }
    // No closing quote was found, so the line was cut off and names no file.
    return {};
}

// Files that already have a result line (error lines are tried again).
std::set<std::string> finishedIn(const std::string& path) {
    std::set<std::string> done;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);)
        if (line.find("\"error\": ") == std::string::npos && !line.empty() && line.back() == '}')
            if (std::string file = fileOfLine(line); !file.empty())
                done.insert(file);
    return done;
}

int analyse(const Options& o) {
    if (o.min >= o.max)
        throw cli::UsageError("--min must be below --max");
    std::vector<std::string> files = collect(o.inputs);
    // Without --jsonl, or with "-", the lines go to standard output, and neither the resume nor
    // the overwrite check applies.
    const bool toFile = !o.jsonl.empty() && o.jsonl != "-";
    std::set<std::string> done;
    // With --resume an existing file is accepted, and --overwrite then has no effect since the
    // file is opened for appending.
    if (toFile && o.resume)
        done = finishedIn(o.jsonl);
    else if (toFile && fs::exists(o.jsonl) && !cli::io().overwrite)
        throw cli::UsageError(o.jsonl + " exists; give --resume to add to it or --overwrite to "
                                        "replace it");
    // Taken before finished files are dropped, so the summary can work out the skipped ones: 10
    // collected with 3 done leaves 7 in files, and 10 - 7 = 3.
    const size_t total = files.size();
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const std::string& f) { return done.count(f) != 0; }),
                files.end());

    FILE* out = stdout;
    if (toFile) {
        // Opened only after the checks above, since "w" empties the file at once; "a" keeps the
        // lines that finishedIn() just read.
        out = std::fopen(o.jsonl.c_str(), o.resume ? "a" : "w");
        if (out == nullptr)
            throw std::runtime_error("cannot write " + o.jsonl);
    }
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
    const int jobs = o.jobs > 0 ? o.jobs : int(std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<size_t> next{0};
    std::mutex lock;
    // Plain integers suffice: workers change them only under lock, and they are read here only
    // after the joins.
    size_t finished = 0, failed = 0;
    cli::Progress progress("analyse", int64_t(files.size()));
    // One set of handles per file on each worker: handles are independent, so no locks but the
    // output's.
    auto worker = [&] {
        // fetch_add hands each index to exactly one worker. files is not changed while the threads
        // run, so reading it needs no lock. Lines come out in order of completion, not in the
        // order of files.
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
            std::string line = "{\"file\": " + cli::jsonString(files[i]) + ", ";
            bool ok = true;
            // An exception leaving a thread function would end the whole program. Since line is
            // extended only once both calls have returned, a failure leaves just the file prefix,
            // and the error field completes a valid object.
            try {
                line += cli::analysisJsonFields(cli::analyseFile(files[i], o.min, o.max));
            } catch (const std::exception& e) {
                line += "\"error\": " + cli::jsonString(e.what());
                ok = false;
            }
            line += "}\n";
            // The slow analysis is done by now; the lock covers only output, counters and the
            // progress bar, so lines never interleave.
            std::lock_guard<std::mutex> guard(lock);
            std::fputs(line.c_str(), out);
            // Flushing per line keeps finished results in the file if the run is interrupted, for
            // --resume to find.
            std::fflush(out);
            ++finished;
            failed += ok ? 0 : 1;
            progress.update(int64_t(finished));
        }
    };
    std::vector<std::thread> threads;
    // No more threads than files: 8 jobs for 3 files start 3. With no files, one worker starts and
    // ends at once.
    for (int t = 0; t < std::min<int>(jobs, int(std::max<size_t>(files.size(), 1))); ++t)
        threads.emplace_back(worker);
    // Everything below relies on the workers being done: the final bar, closing out and reading
    // the counters.
    for (std::thread& t : threads)
        t.join();
    progress.finish();
    // Only a file opened here is closed, not stdout. fclose can report a late write error, so its
    // result is checked.
    if (toFile && std::fclose(out) != 0)
        throw std::runtime_error("cannot write " + o.jsonl);
    if (!cli::io().quiet)
        std::fprintf(stderr, "velotone analyse: %zu files analysed, %zu failed, %zu skipped%s\n",
                     finished - failed, failed, total - files.size(),
                     toFile ? (" (results in " + o.jsonl + ")").c_str() : "");
    return failed > 0 ? 1 : 0;
}

cli::Register reg{
    {"analyse",
     "tag many files at once: duration, tempo, key, ReplayGain, loudness, range and peaks",
     [](CLI::App& app) -> cli::Action {
         // CLI11 keeps references to these fields and fills them after this lambda has returned.
         // The returned action shares ownership, so they stay alive until analyse() reads them.
         auto o = std::make_shared<Options>();
         app.add_option("FILE", o->inputs, "audio files, and folders searched for audio files")
             ->required();
         app.add_option("--jsonl", o->jsonl,
                        "write the JSON lines to this file instead of standard output");
         app.add_option("--jobs,-j", o->jobs,
                        "files analysed at once, 1 to 256 (default: one per processor core)")
             ->check(cli::inRange(1, 256));
         app.add_flag("--resume", o->resume,
                      "skip the files that already have a result in --jsonl and add to it");
         // Bound to the shared I/O options rather than to Options; analyse() reads it back through
         // cli::io().
         app.add_flag("--overwrite", cli::io().overwrite, "replace an existing --jsonl file");
         // Each bound is checked alone here; that --min lies below --max is checked in analyse(),
         // once both are known.
         cli::addRangeOption(app, "--min", o->min, "lowest tempo to report, BPM", 20.0, 400.0);
         cli::addRangeOption(app, "--max", o->max, "highest tempo to report, BPM", 20.0, 400.0);
         app.footer(
             "One JSON object per line and file, with the keys of loudness --json (replaygain_db, "
             "integrated_lufs, range_lu, sample_peak_dbfs, true_peak_dbtp) and file, duration_s, "
             "frames, sample_rate, channels, tempo_bpm, key, key_code; a file that cannot be read "
             "gives a line with \"error\" and the batch goes on (exit 1 at the end). Files below "
             "-70 LUFS get no tempo, key or gain and a \"reason\".\n"
             "Example: velotone analyse ~/Music --jsonl tags.jsonl --resume");
         return [o] { return analyse(*o); };
     },
     {{"{in}", "{noisy}", "{clicks}"}}}};

} // namespace
