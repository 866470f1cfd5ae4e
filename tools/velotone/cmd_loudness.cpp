// "loudness": ReplayGain track gain, EBU R128 integrated loudness and loudness range, sample and
// true peak of a file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "level_gate.h"
#include "velotone/velotone.h"

namespace {

// The parser fills the list; loudnessOfAll() copies the options for each file and sets the single
// path that loudness() reads.
struct Options {
    std::vector<std::string> inputs;
    std::string in;
    bool json = false;
};

// ebur128_destroy takes the address of the pointer and clears it. Here that is the local
// parameter, which is enough because unique_ptr gives up its own copy.
struct EbuDeleter {
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
struct LoudnessDeleter {
    void operator()(VtLoudness* h) const { DeleteLoudness(h); }
};

// Several files measured as one album: libebur128 combines the files' measurements; the
// ReplayGain meter hears every file in turn, which takes one rate and channel count.
struct Album {
    // Owns the state of each measured file. The states must live until printAlbum() has run, since
    // album loudness is computed from the files' stored measurements and not from their finished
    // values.
    std::vector<std::unique_ptr<ebur128_state, EbuDeleter>> states;
    std::unique_ptr<VtLoudness, LoudnessDeleter> rg;
    // Turns false when the meter cannot be created, when a file differs in rate or channels, or
    // when a write fails. After the first file nothing sets it back to true.
    bool rgUsable = true;
    // Channel count and rate of the first file, against which the later ones are compared.
    int channels = 0;
    uint32_t rate = 0;
    int files = 0;
    // Linear amplitudes, converted to dB only when printed.
    double samplePeak = 0, truePeak = 0;
};

// 1.0 gives 0 dB and 0.5 about -6.02 dB. Zero gives minus infinity, without calling log10 on it.
double toDb(double linear) {
    return linear > 0 ? 20 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

// JSON has no infinities: silence reads null.
std::string jsonNumber(double v) {
    // Catches NaN as well, which is how an unmeasured loudness range arrives here.
    if (!std::isfinite(v))
        return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// Highest linear peak over the channels. A channel whose query fails is skipped, and a result of 0
// is what loudness() words as digital silence.
double samplePeakOf(ebur128_state* st, int channels) {
    double peak = 0;
    for (int c = 0; c < channels; ++c) {
        double p = 0;
        if (ebur128_sample_peak(st, unsigned(c), &p) == EBUR128_SUCCESS)
            peak = std::max(peak, p);
    }
    return peak;
}

// Measures one file in a single pass with up to three meters: EBU R128, the file's own ReplayGain
// and the album's ReplayGain. A null album means a single file. With an album, the measurement
// state is handed over at the end, so the album values can be computed later.
int loudness(const Options& o, Album* album) {
    cli::AudioReader r(o.in);
    const int channels = r.channels();
    if (album != nullptr) {
        // The first file fixes the album's rate and channel count and creates its ReplayGain
        // meter.
        if (album->files == 0) {
            album->channels = channels;
            album->rate = r.sampleRate();
            album->rg.reset(NewLoudness(channels, int32_t(r.sampleRate())));
            album->rgUsable = album->rg != nullptr;
        } else if (album->channels != channels || album->rate != r.sampleRate()) {
            // Only the album's ReplayGain gain is lost by a mismatch; the EBU R128 values can
            // still be combined.
            album->rgUsable = false;
        }
        ++album->files;
    }
    // Null stands for no album as well as for an unusable meter, so the read loop needs just one
    // test.
    VtLoudness* albumRg = album != nullptr && album->rgUsable ? album->rg.get() : nullptr;
    // The library computes only what is requested here, so each value queried later needs its flag
    // in this list.
    std::unique_ptr<ebur128_state, EbuDeleter> ebu(ebur128_init(
        unsigned(channels), r.sampleRate(),
        EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK));
    if (!ebu)
        throw cli::UsageError("EBU R128 measurement cannot handle this channel count or rate");
    // Must come before any frames are added: the standard weights surround channels higher and
    // leaves out the LFE channel, and the energies are computed as frames arrive.
    cli::setLoudnessChannels(ebu.get(), channels, r.channelMap());
    // A null meter is not an error. The file is still measured by EBU R128, and the report says
    // that ReplayGain is not available.
    std::unique_ptr<VtLoudness, LoudnessDeleter> rg(NewLoudness(channels, int32_t(r.sampleRate())));
    bool replayGain = rg != nullptr;

    cli::Progress progress("loudness", r.frames());
    std::vector<float> block(size_t(4096) * size_t(channels));
    int64_t done = 0;
    for (int64_t n; (n = r.read(block.data(), 4096)) > 0; done += n) {
        // This call counts frames, while Loudness_write counts samples: 4096 stereo frames are
        // 8192 samples.
        ebur128_add_frames_float(ebu.get(), block.data(), size_t(n));
        // The first failed write ends ReplayGain for this file, so no value is taken from a partly
        // heard signal.
        if (replayGain)
            replayGain = Loudness_write(rg.get(), block.data(), uint32_t(n * channels));
        // The album meter hears the same block. After a failed write it is dropped for the
        // remaining files too, because an album gain with gaps would be wrong.
        if (albumRg != nullptr && !Loudness_write(albumRg, block.data(), uint32_t(n * channels)))
            album->rgUsable = false, albumRg = nullptr;
        progress.update(done + n);
    }
    progress.finish();

    const float gain = replayGain ? Loudness_value(rg.get()) : VT_LOUDNESS_NO_RESULT;
    // Minus infinity is kept if the query yields nothing, and it counts as quiet below.
    double integrated = -std::numeric_limits<double>::infinity(), range = 0;
    ebur128_loudness_global(ebu.get(), &integrated);
    ebur128_loudness_range(ebu.get(), &range);
    // Dither and silence have no loudness to correct: no gain, no integrated value, no range.
    const bool quiet = !(integrated >= cli::kAnalysisGateLufs);
    // A gain is shown only if the meter gave a result and the file is not quiet. The quiet test is
    // a negated comparison, so NaN would count as quiet too.
    const bool haveGain = gain != VT_LOUDNESS_NO_RESULT && !quiet;
    // NaN prints as null in JSON; a plain 0 would look like a measured range.
    if (quiet)
        range = std::numeric_limits<double>::quiet_NaN();
    // The order decides the wording: a silent file of 0.2 s is called too short, not silent. At
    // 48000 Hz the limit of 0.4 s is 19200 frames. The text is used only when the file is quiet.
    const std::string quietReason =
        double(done) < 0.4 * r.sampleRate()     ? "too short to measure (under 0.4 s)"
        : samplePeakOf(ebu.get(), channels) > 0 ? "too quiet to measure (below -70 LUFS integrated)"
                                                : "digital silence";
    double samplePeak = 0, truePeak = 0;
    // Takes the loudest channel for each kind of peak; a failed query leaves the maximum as it
    // was.
    for (int c = 0; c < channels; ++c) {
        double p = 0;
        if (ebur128_sample_peak(ebu.get(), unsigned(c), &p) == EBUR128_SUCCESS)
            samplePeak = std::max(samplePeak, p);
        if (ebur128_true_peak(ebu.get(), unsigned(c), &p) == EBUR128_SUCCESS)
            truePeak = std::max(truePeak, p);
    }

    // Moving the state empties the local pointer, so everything needed from it has to be read
    // above this point.
    if (album != nullptr) {
        album->samplePeak = std::max(album->samplePeak, samplePeak);
        album->truePeak = std::max(album->truePeak, truePeak);
        album->states.push_back(std::move(ebu));
    }
    if (o.json) {
        std::printf("{\"file\": %s, \"replaygain_db\": %s, \"integrated_lufs\": %s, "
                    "\"range_lu\": %s, \"sample_peak_dbfs\": %s, \"true_peak_dbtp\": %s%s}\n",
                    cli::jsonString(o.in).c_str(),
                    haveGain ? jsonNumber(double(gain)).c_str() : "null",
                    jsonNumber(integrated).c_str(), jsonNumber(range).c_str(),
                    jsonNumber(toDb(samplePeak)).c_str(), jsonNumber(toDb(truePeak)).c_str(),
                    (", \"reason\": " + (quiet ? cli::jsonString(quietReason) : "null")).c_str());
        return 0;
    }
    std::printf("%s\n", o.in.c_str());
    // The ReplayGain line has four forms: too quiet, a gain, no usable meter for this format, or a
    // meter that heard the file but had too little for a result.
    if (quiet) {
        std::printf("  ReplayGain track gain: n/a (%s)\n", quietReason.c_str());
        // A finite value below the gate is still shown; minus infinity is replaced by the reason.
        if (std::isfinite(integrated))
            std::printf("  integrated loudness:   %.1f LUFS (below the -70 LUFS gate)\n",
                        integrated);
        else
            std::printf("  integrated loudness:   n/a (%s)\n", quietReason.c_str());
        std::printf("  loudness range:        n/a\n");
    } else if (haveGain)
        std::printf("  ReplayGain track gain: %+.2f dB\n", double(gain));
    else if (rg == nullptr || !replayGain)
        std::printf("  ReplayGain track gain: n/a (mono or stereo at 8000..48000 Hz only)\n");
    else
        std::printf("  ReplayGain track gain: n/a (shorter than 50 ms)\n");
    // Quiet files have had these two lines printed above, as n/a or below the gate.
    if (!quiet) {
        std::printf("  integrated loudness:   %.1f LUFS\n", integrated);
        std::printf("  loudness range:        %.1f LU\n", range);
    }
    // Peaks are printed for quiet files as well; digital silence shows as minus infinity.
    std::printf("  sample peak:           %.2f dBFS\n", toDb(samplePeak));
    std::printf("  true peak:             %.2f dBTP\n", toDb(truePeak));
    return 0;
}

// The album's values after every file: ReplayGain album gain, integrated loudness and range of
// all files together, the highest peaks.
void printAlbum(const Album& a, bool json) {
    // The library wants an array of plain pointers. They are borrowed; the album keeps ownership.
    std::vector<ebur128_state*> st;
    for (const auto& s : a.states)
        st.push_back(s.get());
    double integrated = -std::numeric_limits<double>::infinity(), range = 0;
    // With no states or a failed call the value goes back to minus infinity, which the test below
    // treats as quiet.
    if (st.empty() ||
        ebur128_loudness_global_multiple(st.data(), st.size(), &integrated) != EBUR128_SUCCESS)
        integrated = -std::numeric_limits<double>::infinity();
    ebur128_loudness_range_multiple(st.data(), st.size(), &range);
    // Negated so that NaN also ends up as quiet.
    const bool quiet = !(integrated >= cli::kAnalysisGateLufs);
    // The flag starts out true with no meter behind it, so the pointer is tested as well.
    const float gain = a.rgUsable && a.rg ? Loudness_value(a.rg.get()) : VT_LOUDNESS_NO_RESULT;
    const bool haveGain = gain != VT_LOUDNESS_NO_RESULT && !quiet;
    // Stays empty when there is a gain, which JSON shows as a null reason. Quiet is tested first,
    // so it takes precedence over a format mismatch.
    std::string reason;
    if (quiet)
        reason = "too quiet to measure (below -70 LUFS integrated)";
    else if (!haveGain)
        reason = "ReplayGain album gain needs one rate and channel count (mono or stereo at "
                 "8000..48000 Hz)";
    if (quiet)
        range = std::numeric_limits<double>::quiet_NaN();
    if (json) {
        // A null file name together with album_files tells this object apart from those of the
        // single files.
        std::printf("{\"file\": null, \"album_files\": %d, \"replaygain_db\": %s, "
                    "\"integrated_lufs\": %s, \"range_lu\": %s, \"sample_peak_dbfs\": %s, "
                    "\"true_peak_dbtp\": %s, \"reason\": %s}\n",
                    int(st.size()), haveGain ? jsonNumber(double(gain)).c_str() : "null",
                    jsonNumber(integrated).c_str(), jsonNumber(range).c_str(),
                    jsonNumber(toDb(a.samplePeak)).c_str(), jsonNumber(toDb(a.truePeak)).c_str(),
                    reason.empty() ? "null" : cli::jsonString(reason).c_str());
        return;
    }
    std::printf("album (%d files)\n", int(st.size()));
    if (haveGain)
        std::printf("  ReplayGain album gain: %+.2f dB\n", double(gain));
    else
        std::printf("  ReplayGain album gain: n/a (%s)\n", reason.c_str());
    if (quiet) {
        std::printf("  integrated loudness:   n/a (%s)\n", reason.c_str());
        std::printf("  loudness range:        n/a\n");
    } else {
        std::printf("  integrated loudness:   %.1f LUFS\n", integrated);
        std::printf("  loudness range:        %.1f LU\n", range);
    }
    std::printf("  sample peak:           %.2f dBFS\n", toDb(a.samplePeak));
    std::printf("  true peak:             %.2f dBTP\n", toDb(a.truePeak));
}

// A single file is measured without an album. Several are measured in turn into one shared album,
// whose values are printed last.
int loudnessOfAll(const Options& o) {
    if (o.inputs.size() == 1) {
        Options one = o;
        one.in = o.inputs.front();
        return loudness(one, nullptr);
    }
    Album album;
    // The album is changed by each call without locking, so the files must be handled one at a
    // time.
    const int code = cli::forEachInput(o.inputs, [&](const std::string& path) {
        Options one = o;
        one.in = path;
        return loudness(one, &album);
    });
    // One failed file is enough to drop the album values, since they would describe an incomplete
    // album. The message goes to stderr, which keeps JSON output on stdout parseable.
    if (code != 0) {
        std::fprintf(stderr, "velotone loudness: no album values: not every file was measured\n");
        return code;
    }
    printAlbum(album, o.json);
    return 0;
}

cli::Register reg{{"loudness",
                   "ReplayGain track gain, EBU R128 loudness and range, sample and true peak",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       cli::addInputs(app, o->inputs);
                       app.add_flag("--json", o->json,
                                    "print one JSON object per file (and one for the album)");
                       app.footer("With several files, the album's ReplayGain gain, loudness, "
                                  "range and peaks follow the files' own.\nExample: velotone "
                                  "loudness album/*.flac --json");
                       return [o] { return loudnessOfAll(*o); };
                   },
                   {{"{in}"}, {"{in}", "--json"}}}};

} // namespace
