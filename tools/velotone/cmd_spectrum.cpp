// "spectrum": average magnitude spectrum of a file (Hann-windowed, half-overlapping frames of the
// channel mix through the library's FFT), a table of its strongest peaks and an optional plot.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "io_options.h"
#include "svg_plot.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in, svg;
    int size = 4096;
    int peaks = 10;
    bool json = false;
};

struct FftDeleter {
    void operator()(VtFFT* h) const { DeleteFFT(h); }
};

// Average power per bin 0 .. N/2 over half-overlapping Hann frames of the channel mix.
std::vector<double> averagePower(cli::AudioReader& r, int n, int64_t& frames) {
    std::unique_ptr<VtFFT, FftDeleter> fft(NewFFT(n, VT_FFT_REAL));
    if (!fft)
        throw cli::UsageError("cannot create an FFT of size " + std::to_string(n));
    const size_t N = size_t(n), hop = N / 2;
    std::vector<float> window(N);
    for (size_t i = 0; i < N; ++i)
        window[i] =
            float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(N))); // periodic Hann
    std::vector<double> power(N / 2 + 1, 0.0);
    // mono collects mixed samples across reads, because a read of 4096 frames need not line up
    // with the FFT size. mags has N/2 entries, so Nyquist has no place in it and is handled apart.
    std::vector<float> mono, block(4096 * size_t(r.channels())), frame(N), mags(N / 2);
    int64_t count = 0;
    // Adds one frame's power to the running sums. The input is windowed into a separate buffer,
    // since half of these samples are needed again by the next frame.
    auto analyse = [&](const float* x) {
        for (size_t i = 0; i < N; ++i)
            frame[i] = x[i] * window[i];
        FFT_process(fft.get(), frame.data(), frame.data(), VT_FFT_FORWARD);
        const double dc = double(frame[0]), nyquist = double(frame[1]);
        // Clearing both after saving them keeps Nyquist from leaking into the magnitude of bin 0.
        // The loop below starts at 1 and never reads that entry.
        frame[0] = frame[1] = 0.0f; // ordered layout: bin 0 pairs DC with Nyquist, kept apart here
        FFT_magnitude_sse2(frame.data(), mags.data(), n);
        power[0] += dc * dc;
        power[N / 2] += nyquist * nyquist;
        for (size_t k = 1; k < N / 2; ++k)
            power[k] += double(mags[k]) * double(mags[k]);
        ++count;
    };
    cli::Progress progress("spectrum", r.frames());
    frames = 0;
    size_t start = 0; // first unanalysed sample of mono
    for (int64_t got; (got = r.read(block.data(), 4096)) > 0;) {
        for (int64_t i = 0; i < got; ++i) {
            // The mean of the channels, not their sum, so a full-scale signal present in each
            // channel stays at full scale. Content in opposite phase cancels and does not show up.
            float sum = 0.0f;
            for (int c = 0; c < r.channels(); ++c)
                sum += block[size_t(i * r.channels() + c)];
            mono.push_back(sum / float(r.channels()));
        }
        frames += got;
        // For N = 4096 the first frame needs 4096 samples and each later one 2048 more. As the hop
        // is smaller than N, start cannot pass the end of mono and the unsigned subtraction cannot
        // wrap.
        while (mono.size() - start >= N) {
            analyse(mono.data() + start);
            start += hop;
        }
        // Used samples are removed only in large steps, which keeps memory bounded on long files
        // without moving the rest of the buffer after each frame.
        if (start > 65536) {
            mono.erase(mono.begin(), mono.begin() + long(start));
            start = 0;
        }
        progress.update(frames);
    }
    progress.finish();
    // This also ensures that the division below never sees a zero count. In longer files, a
    // remainder too short for a frame is not analysed.
    if (count == 0) { // shorter than one frame: one zero-padded frame
        std::vector<float> padded(N, 0.0f);
        std::copy(mono.begin() + long(start), mono.end(), padded.begin());
        analyse(padded.data());
    }
    for (double& p : power)
        p /= double(count);
    return power;
}

// The options are taken by value because the size may be lowered here; the bin width, the
// reference level and the printed size must all use the lowered value.
int spectrum(Options o) {
    cli::AudioReader r(o.in);
    // A frame longer than the file reads the file's energy against a whole frame of sine: the
    // levels come out far too low. Use the longest power of two the file fills.
    if (r.frames() < o.size) {
        if (r.frames() < 32)
            throw cli::UsageError(o.in + " has " + std::to_string(r.frames()) +
                                  " frames; the spectrum needs at least 32");
        // Doubling stops at the last size that still fits: 5000 frames with a requested size of
        // 8192 give 4096. The minimum of 32 frames checked above guarantees that the starting size
        // fits.
        int size = 32;
        while (int64_t(size) * 2 <= r.frames())
            size *= 2;
        cli::note("%s has %lld frames, fewer than the FFT size %d; using size %d", o.in.c_str(),
                  static_cast<long long>(r.frames()), o.size, size);
        o.size = size;
    }
    int64_t frames = 0;
    const std::vector<double> power = averagePower(r, o.size, frames);
    const double rate = r.sampleRate(), binHz = rate / o.size;
    // 0 dB is the level of a full-scale sine: Hann-windowed, its peak magnitude is N/4.
    const double ref = o.size / 4.0;
    std::vector<double> db(power.size());
    // The values are powers, hence the factor 10 and the squared reference. At size 4096 the
    // reference is 1024, so an average power of 1024 squared reads 0 dB. The 1e-30 floor keeps
    // silent bins finite.
    for (size_t k = 0; k < power.size(); ++k)
        db[k] = 10.0 * std::log10(std::max(power[k], 1e-30) / (ref * ref));

    struct Peak {
        double hz, db;
    };
    std::vector<Peak> peaks;
    // The first and last bins lack a neighbour on one side, so DC and Nyquist are never listed as
    // peaks.
    for (size_t k = 1; k + 1 < db.size(); ++k) {
        // Strict on the left and not on the right: two equal top bins count once, at the lower
        // one, and a completely flat spectrum gives no peaks.
        if (!(db[k] > db[k - 1] && db[k] >= db[k + 1]))
            continue;
        // Parabola through the three dB values locates the peak between bins.
        const double a = db[k - 1], b = db[k], c = db[k + 1], den = a - 2 * b + c;
        // With neighbours at -6 and -3 dB around 0 dB, den is -9 and d is about 0.17, a shift
        // towards the louder right bin. The level then rises by about 0.13 dB above the bin's own.
        const double d = den < 0 ? 0.5 * (a - c) / den : 0.0;
        peaks.push_back({(double(k) + d) * binHz, b - 0.25 * (a - c) * d});
    }
    // Sorting by level has to come before the cut, or the list would keep the lowest frequencies
    // instead of the strongest peaks.
    std::sort(peaks.begin(), peaks.end(), [](const Peak& x, const Peak& y) { return x.db > y.db; });
    if (peaks.size() > size_t(o.peaks))
        peaks.resize(size_t(o.peaks));

    if (o.json) {
        std::string list;
        for (size_t i = 0; i < peaks.size(); ++i)
            list += std::string(i ? ", " : "") +
                    "{\"hz\": " + cli::jsonNumberOrNull(peaks[i].hz, 1) +
                    ", \"db\": " + cli::jsonNumberOrNull(peaks[i].db, 1) + "}";
        std::printf("{\"file\": %s, \"frames\": %lld, \"sample_rate\": %u, \"channels\": %d, "
                    "\"fft_size\": %d, \"bin_hz\": %s, \"peaks\": [%s]}\n",
                    cli::jsonString(o.in).c_str(), static_cast<long long>(frames), r.sampleRate(),
                    r.channels(), o.size, cli::jsonNumberOrNull(binHz, 4).c_str(), list.c_str());
    } else
        std::printf("%s: %lld frames at %u Hz, %d channel(s) mixed; FFT size %d (%.2f Hz per bin), "
                    "Hann window, hop %d\n",
                    o.in.c_str(), static_cast<long long>(frames), r.sampleRate(), r.channels(),
                    o.size, binHz, o.size / 2);
    // Left empty on purpose: the JSON object printed above already holds the peaks, and a table
    // after it would break the output for a parser.
    if (o.json) {
    } else if (peaks.empty()) {
        std::printf("no spectral peaks (silent or too short)\n");
    } else {
        std::printf("strongest peaks (dB relative to a full-scale sine):\n   #  frequency (Hz)  "
                    "level (dB)\n");
        for (size_t i = 0; i < peaks.size(); ++i)
            std::printf("  %2zu  %14.1f  %10.1f\n", i + 1, peaks[i].hz, peaks[i].db);
    }

    if (!o.svg.empty()) {
        cli::PlotSeries s{"average spectrum", {}, {}};
        double top = -200;
        // Bin 0 is left out because 0 Hz has no place on a logarithmic axis.
        for (size_t k = 1; k < db.size(); ++k) {
            s.hz.push_back(double(k) * binHz);
            s.db.push_back(db[k]);
            top = std::max(top, db[k]);
        }
        // Rounds up to a multiple of 10 with at least 3 dB of headroom: a top of -7.4 gives 0 and
        // a top of -2 gives 10. The plot then spans 120 dB downwards from there.
        const double maxDb = std::ceil((top + 3) / 10) * 10;
        cli::writeLogFrequencyPlot(o.svg, "Average spectrum of " + o.in, {s}, binHz, rate / 2,
                                   maxDb - 120, maxDb, "dB (full-scale sine = 0)");
        if (!o.json)
            std::printf("plot written to %s\n", o.svg.c_str());
    }
    return 0;
}

// Follows the CLI11 validator convention: an empty string accepts the value, and other text is the
// error shown to the user.
std::string checkSize(const std::string& text) {
    int n = 0;
    try {
        size_t used = 0;
        n = std::stoi(text, &used);
        // stoi stops at the first character it cannot use, so without this check "4096x" would
        // pass as 4096. Text without a number and values too large for int throw and end in the
        // handler below.
        if (used != text.size())
            return "size must be a whole number";
    } catch (...) {
        return "size must be a whole number";
    }
    if (n < 32 || n > (1 << 24))
        return "size must be between 32 and 16777216";
    // Dividing out 2, 3 and 5 must leave 1: 1920 / 32 = 60 goes to 15, 5 and 1 and is accepted,
    // while 224 / 32 = 7 stays 7. A size that 32 does not divide becomes 0; the k > 0 test keeps
    // that from looping forever.
    int k = n % 32 == 0 ? n / 32 : 0;
    for (int p : {2, 3, 5})
        while (k > 0 && k % p == 0)
            k /= p;
    if (k != 1)
        return "size " + text +
               " is not usable: it must be 32 times a number with no prime factor "
               "other than 2, 3 and 5 (for example 1024, 1920, 4096, 4800)";
    return "";
}

cli::Register reg{
    {"spectrum",
     "print the strongest peaks of a file's average spectrum; optionally plot it as SVG",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         app.add_option("--size", o->size, "FFT size in samples (default 4096)")
             ->check(CLI::Validator(checkSize, "SIZE"));
         app.add_option("--svg", o->svg,
                        "write a log-frequency plot of the spectrum to this SVG file");
         app.add_option("--peaks", o->peaks, "number of peaks to list (default 10)")
             ->check(cli::inRange(1, 1000));
         app.add_flag("--json", o->json,
                      "print one JSON object: file, frames, sample_rate, channels, fft_size, "
                      "bin_hz and the peaks (hz, db)");
         app.footer("Example: velotone spectrum song.wav --size 8192 --peaks 5 --svg song.svg");
         return [o] {
             // Checked when the action runs, not while parsing, because the input path must be
             // known too; a bad plot path then fails before the analysis starts.
             if (!o->svg.empty())
                 cli::checkSvgPath(o->svg, "--svg", {o->in});
             return spectrum(*o);
         };
     },
     {{"{in}", "--svg", "{out}/spectrum.svg"}, {"{in}", "--size", "1920", "--peaks", "5"}}}};

} // namespace
