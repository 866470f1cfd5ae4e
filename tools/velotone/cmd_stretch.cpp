// "stretch": changes duration and pitch with the TensionDSP engine, streaming the input file
// through the engine's read callback and writing exactly input length x duration frames.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "file_analysis.h"
#include "io_options.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

// The option setup binds CLI11 directly to these fields, and stretch() works on a copy. In
// toSeconds, toBpm and fromBpm zero means "not given", which is unambiguous because their option
// checks reject zero and below.
struct Options {
    std::string in, out;
    double duration = 1.0;
    double semitones = 0.0;
    double cents = 0.0;
    double toSeconds = 0.0; // > 0: the duration factor that gives this output length
    double toBpm = 0.0;     // > 0: the duration factor that brings the tempo there
    double fromBpm = 0.0;   // > 0: the input's tempo, instead of the beat tracker's estimate
    double formant = 1.0;
    bool keepFormants = false;
    int mode = VT_TENSION_MODE_FOUR_BANDS;
    int quality = VT_TENSION_QUALITY_NORMAL;
    bool correctPitch = false;
    bool modeGiven = false;
    double referenceA4 = 440.0;
    // -1 stands for no fixed target. It is handed to the engine as it is, and the closing message
    // tests for a value above 0 to choose its wording.
    double target = -1.0;
    double smoothing = 0.0;
    double gainDb = 0.0;
};

// The engine pulls the file in order; past its end it gets silence, so that the tail of the
// stretched output is complete however far the engine reads ahead.
struct FileSource {
    // Borrowed from the FileJob in stretch(), which therefore has to outlive the engine that calls
    // read().
    cli::AudioReader* reader;
    int channels;
    // Stays set once the reader has returned nothing, so later callbacks give pure silence without
    // touching the reader again.
    bool ended = false;
    // Static so that it can be passed as a plain function pointer; user carries the FileSource. It
    // loops because one reader call may return fewer frames than asked for, which is not yet the
    // end of the file.
    static int32_t read(float* out, int32_t frames, void* user) {
        auto* s = static_cast<FileSource*>(user);
        int64_t got = 0;
        while (!s->ended && got < frames) {
            // got counts frames while out holds interleaved floats, hence the multiplication:
            // after 1000 stereo frames the next read lands at out + 2000.
            const int64_t n = s->reader->read(out + got * s->channels, frames - got);
            if (n <= 0)
                s->ended = true;
            else
                got += n;
        }
        // Silences whatever the reader did not fill. With 1000 of 4096 stereo frames read, floats
        // 2000 to 8191 become zero; after a full read the range is empty. The cast does the
        // multiplication in 64 bits.
        std::fill(out + got * s->channels, out + int64_t(frames) * s->channels, 0.0f);
        return frames;
    }
};

// Owns the handle, so each throw after its creation still deletes the engine. Don't copy it: both
// copies would delete the same handle.
struct Engine {
    VtTensionDSP* h;
    ~Engine() { DeleteTensionDSP(h); }
};

// Sets one engine parameter and sorts the result code: a missing engine object ends the command, a
// parameter limited by the mode only earns a note. The text in what is used in that note alone.
void setOrFail(VtTensionDSP* h, int32_t id, double value, const char* what) {
    const int32_t code = TensionDSP_set(h, id, value);
    // A non-null handle can still answer this way, so the null check in stretch() does not cover
    // it. The duration is set first, which makes that call the one to report a bad combination of
    // sample rate and mode.
    if (code == VT_TENSION_NO_OBJECT)
        throw cli::UsageError("this sample rate and mode cannot be used together (the band sizes "
                              "would fall outside 256 ... 8192 points); try another --mode");
    // The run goes on after this note. It goes to stderr, since stdout may be carrying the audio.
    if (code == VT_TENSION_BAD_CALL || code == VT_TENSION_UNSUPPORTED)
        std::fprintf(stderr,
                     "velotone stretch: note: %s acts on the lowest band only in this mode "
                     "(use --mode 200 or 201 for the whole signal)\n",
                     what);
}

// The table is indexed by mode - 200, so its order must match the numbers in the --mode map below:
// 203 gives names[3], "four-bands". The range test comes before the lookup and keeps it inside the
// array.
const char* modeName(int mode) {
    static const char* const names[] = {"vocoder",    "one-band",  "three-bands",
                                        "four-bands", "six-bands", "eleven-bands"};
    return mode >= 200 && mode <= 205 ? names[mode - 200] : "?";
}

// Same scheme with base 300: 302 gives names[2], "high". Keep it in step with the --quality map.
const char* qualityName(int quality) {
    static const char* const names[] = {"fast", "normal", "high", "best"};
    return quality >= 300 && quality <= 303 ? names[quality - 300] : "?";
}

// Settles mode, pitch and duration first, then builds the engine, pulls the output from it block
// by block and commits. Options come by value because the mode and the duration are overwritten
// here with the ones really used, which the closing text and summary then report.
int stretch(Options o) {
    // Only the one-band mode estimates the pitch of the whole signal; the others follow the
    // lowest band and miss the note (a 450 Hz tone comes out at 461 Hz in four-bands).
    if (o.correctPitch) {
        // The default mode is four-bands, so the value alone cannot show whether the user asked
        // for it. Only an unrequested mode is replaced; an explicit conflicting one is refused
        // rather than silently changed.
        if (!o.modeGiven)
            o.mode = VT_TENSION_MODE_ONE_BAND;
        else if (o.mode != VT_TENSION_MODE_ONE_BAND)
            throw cli::UsageError(std::string("--correct-pitch works only in --mode one-band "
                                              "(201), not ") +
                                  modeName(o.mode) + "; leave --mode out to get it");
    }
    // Opened before the duration is worked out, because that needs the frame count and sample
    // rate. Being declared ahead of source and engine, it is also destroyed after them.
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& reader = job.in();
    const int channels = reader.channels();
    const double semitones = o.semitones + o.cents / 100.0;
    // Equal-tempered ratio: 12 semitones give 2.0, 3 semitones give about 1.189, and 0 gives
    // exactly 1.
    const double pitch = std::pow(2.0, semitones / 12.0);
    // Each option is range-checked alone, but their sum can still go too far: --pitch 39.8 with
    // --cents 1200 makes 51.8 semitones, a ratio of about 19.9.
    if (pitch < 0.1 || pitch > 10.0)
        throw cli::UsageError("--pitch with --cents must stay within -39.8 ... 39.8 semitones");
    // Stays 0 unless --to-bpm is used; the tempo line and the tempo summary values further down
    // depend on that.
    double inputBpm = 0;
    if (o.toSeconds > 0) {
        // The frame count is the divisor below, so an empty input has to be stopped here.
        if (reader.frames() <= 0)
            throw cli::UsageError("--to-seconds needs a file with samples");
        // Wanted frames over existing frames: 30 seconds at 48000 Hz is 1440000 frames, so an
        // input of 2880000 frames gets a factor of 0.5.
        o.duration = o.toSeconds * reader.sampleRate() / double(reader.frames());
    } else if (o.toBpm > 0) {
        inputBpm = o.fromBpm;
        if (inputBpm <= 0) {
            // A reader of its own: the engine reads IN from its start.
            std::string reason;
            inputBpm = cli::estimateTempo(o.in, reason);
            if (inputBpm <= 0)
                throw cli::UsageError("--to-bpm: the beat tracker found no tempo in " + o.in +
                                      " (" + reason + "); give the tempo with --from-bpm");
        }
        // A faster target means a shorter output: from 100 to 128 BPM the factor is 0.78125.
        o.duration = inputBpm / o.toBpm;
    }
    // --duration was checked while parsing, but factors derived from seconds or BPM were not: a
    // 10-second file with --to-seconds 200 arrives here as 20. Written as a negated range so that
    // NaN is refused too.
    if (!(o.duration >= 0.1 && o.duration <= 10.0))
        throw cli::UsageError("the output would be " + cli::number(o.duration) +
                              " times as long as the input; the engine takes 0.1 ... 10");

    // The engine is given the address of this object, so it must stay in place and be declared
    // before the engine, which is destroyed first.
    FileSource source{&reader, channels};
    Engine engine{NewTensionDSP(channels, float(reader.sampleRate()), o.mode, o.quality,
                                &FileSource::read, &source)};
    if (engine.h == nullptr)
        throw cli::UsageError("out of memory");
    setOrFail(engine.h, VT_TENSION_DURATION, o.duration, "duration");
    setOrFail(engine.h, VT_TENSION_PITCH, pitch, "pitch");
    // Dividing by the pitch ratio offsets the shift of the spectral envelope: an octave up has
    // pitch 2.0 and formant 0.5. --formant and --keep-formants exclude each other, so no user
    // value is lost here.
    setOrFail(engine.h, VT_TENSION_FORMANT, o.keepFormants ? 1.0 / pitch : o.formant, "formant");
    setOrFail(engine.h, VT_TENSION_GAIN_DB, o.gainDb, "gain");
    if (o.correctPitch) {
        setOrFail(engine.h, VT_TENSION_PITCH_CORRECTION, 1, "pitch correction");
        // --correct-pitch excludes --pitch and --cents, so pitch is 1 and the fixed factor set
        // above is 1 as well. Keeping the formants therefore relies on this follow setting
        // instead.
        if (o.keepFormants)
            TensionDSP_set(engine.h, VT_TENSION_FORMANT_FOLLOW, 1);
        TensionDSP_set(engine.h, VT_TENSION_REFERENCE_A4, o.referenceA4);
        TensionDSP_set(engine.h, VT_TENSION_TARGET_FREQUENCY, o.target);
        TensionDSP_set(engine.h, VT_TENSION_CORRECTION_SMOOTHING, o.smoothing);
    }

    // Rounded to the nearest frame: 44101 frames at 1.25 are 55126.25 and become 55126. A total of
    // 0 skips the loop below.
    const auto total = int64_t(std::llround(double(reader.frames()) * o.duration));
    // Opened only now, so that the usage errors above are raised before any output is started.
    cli::AudioWriter& writer = job.openNearestOutput();
    cli::Progress progress("stretch", total);
    constexpr int32_t kChunk = 4096;
    std::vector<float> buf(size_t(kChunk) * size_t(channels));
    int64_t written = 0;
    // Only output frames are counted; input is drawn inside TensionDSP_process through
    // FileSource::read. As that source never reports an end, total is what stops the loop.
    while (written < total) {
        // The last block is cut to fit: a total of 10000 is written as 4096, 4096 and 1808. The
        // minimum is taken in 64 bits, so the narrowing cannot overflow.
        const auto want = int32_t(std::min<int64_t>(kChunk, total - written));
        // The source pads with silence for as long as it is asked, so a short block cannot mean a
        // normal end and is treated as a failure.
        if (TensionDSP_process(engine.h, buf.data(), want) != want)
            throw std::runtime_error("the engine stopped before the end of the output");
        writer.write(buf.data(), want);
        written += want;
        progress.update(written);
    }
    progress.finish();
    // Must follow the last write. An exception in the loop leaves the function without reaching
    // it.
    job.commit();
    if (inputBpm > 0)
        std::printf("tempo %.2f BPM%s -> %.2f BPM\n", inputBpm,
                    o.fromBpm > 0 ? "" : " (beat tracker)", o.toBpm);
    char pitchText[96];
    if (!o.correctPitch)
        std::snprintf(pitchText, sizeof pitchText, "pitch %+.4g semitones", semitones);
    else if (o.target > 0)
        std::snprintf(pitchText, sizeof pitchText, "pitch corrected towards %.4g Hz", o.target);
    else
        std::snprintf(pitchText, sizeof pitchText,
                      "pitch corrected to the nearest note, A4 = %.4g Hz", o.referenceA4);
    std::printf("%s: %lld frames -> %s: %lld frames (duration x%.4g, %s, mode %s, quality %s)\n",
                o.in.c_str(), static_cast<long long>(reader.frames()), o.out.c_str(),
                static_cast<long long>(written), o.duration, pitchText, modeName(o.mode),
                qualityName(o.quality));
    cli::summaryValue("duration_factor", cli::jsonNumberOrNull(o.duration, 6));
    // With correction on, there is no single shift to report, so the value is null rather than a
    // misleading 0.
    cli::summaryValue("pitch_semitones",
                      o.correctPitch ? std::string("null") : cli::jsonNumberOrNull(semitones, 4));
    cli::summaryValue("pitch_correction", o.correctPitch ? "true" : "false");
    cli::summaryValue("mode", cli::jsonString(modeName(o.mode)));
    cli::summaryValue("quality", cli::jsonString(qualityName(o.quality)));
    if (inputBpm > 0) {
        cli::summaryValue("input_tempo_bpm", cli::jsonNumberOrNull(inputBpm));
        cli::summaryValue("tempo_bpm", cli::jsonNumberOrNull(o.toBpm));
    }
    return 0;
}

// Constructing this object during static initialisation adds the command to the registry; run()
// later calls the lambda to declare the options. The argument lists at the end are demonstrations,
// and the first one also supplies the example line in the help.
cli::Register reg{
    {"stretch",
     "change duration and pitch (TensionDSP), optionally correcting the pitch of a voice",
     [](CLI::App& app) -> cli::Action {
         // CLI11 keeps references to these fields and fills them during parsing, after this lambda
         // has returned. The shared pointer captured by the returned action keeps them alive until
         // then.
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         auto* duration = app.add_option("--duration", o->duration,
                                         "duration factor, 0.1 to 10: output length = input "
                                         "length x F; e.g. --duration 1.25")
                              ->check(cli::inRange(0.1, 10.0))
                              ->capture_default_str();
         auto* seconds =
             app.add_option("--to-seconds", o->toSeconds,
                            "output length in seconds (0.1 to 10 times the input's); e.g. "
                            "--to-seconds 30")
                 ->check(cli::greaterThan(0))
                 ->excludes(duration);
         // Excludes both other ways of setting the length, so stretch() never has to choose
         // between --to-seconds and --to-bpm.
         auto* bpm = app.add_option("--to-bpm", o->toBpm,
                                    "target tempo in BPM, 1 to 1000: the beat tracker's estimate "
                                    "of IN (or --from-bpm) sets the duration; e.g. --to-bpm 128")
                         ->check(cli::inRange(1.0, 1000.0))
                         ->excludes(duration)
                         ->excludes(seconds);
         app.add_option("--from-bpm", o->fromBpm,
                        "the tempo of IN in BPM, 1 to 1000, for --to-bpm instead of the estimate")
             ->check(cli::inRange(1.0, 1000.0))
             ->needs(bpm);
         auto* pitchOption =
             app.add_option("--pitch", o->semitones,
                            "pitch shift in semitones, -39.8 to 39.8, decimals allowed; e.g. "
                            "--pitch -1.5")
                 ->check(cli::inRange(-39.8, 39.8))
                 ->capture_default_str();
         auto* centsOption =
             app.add_option("--cents", o->cents,
                            "further pitch shift in cents (1/100 semitone), -1200 to 1200; e.g. "
                            "--cents 15")
                 ->check(cli::inRange(-1200.0, 1200.0));
         auto* formant = app.add_option("--formant", o->formant, "spectral-envelope factor")
                             ->check(cli::inRange(0.1, 10.0))
                             ->capture_default_str();
         app.add_flag("--keep-formants", o->keepFormants,
                      "keep the formants in place while shifting the pitch")
             ->excludes(formant);
         // The option pointer is kept for the action, which needs to know whether --mode was
         // given. The transformer turns names into numbers whatever their case, accepts the mapped
         // numbers themselves and rejects the rest.
         auto* modeOption =
             app.add_option("--mode", o->mode,
                            "band layout by name (or number): vocoder (200), one-band (201), "
                            "three-bands (202), four-bands (203, the default), six-bands (204), "
                            "eleven-bands (205)")
                 ->transform(
                     CLI::CheckedTransformer(std::map<std::string, int>{{"vocoder", 200},
                                                                        {"one-band", 201},
                                                                        {"three-bands", 202},
                                                                        {"four-bands", 203},
                                                                        {"six-bands", 204},
                                                                        {"eleven-bands", 205}},
                                             CLI::ignore_case));
         app.add_option("--quality", o->quality,
                        "by name (or number): fast (300), normal (301, the default), high (302), "
                        "best (303)")
             ->transform(CLI::CheckedTransformer(
                 std::map<std::string, int>{
                     {"fast", 300}, {"normal", 301}, {"high", 302}, {"best", 303}},
                 CLI::ignore_case));
         auto* correct = app.add_flag("--correct-pitch", o->correctPitch,
                                      "pull a voice towards the nearest note (or --target); "
                                      "takes the place of --pitch and runs in --mode one-band")
                             ->excludes(pitchOption)
                             ->excludes(centsOption);
         app.add_option("--reference-a4", o->referenceA4, "tuning of A4 for --correct-pitch, Hz")
             ->check(cli::inRange(400.0, 500.0))
             ->needs(correct)
             ->capture_default_str();
         app.add_option("--target", o->target, "fixed target frequency for --correct-pitch, Hz")
             ->check(cli::greaterThan(0))
             ->needs(correct);
         app.add_option("--smoothing", o->smoothing,
                        "smoothing of the correction, 0 (instant) ... 20")
             ->check(cli::inRange(0.0, 20.0))
             ->needs(correct)
             ->capture_default_str();
         app.add_option("--gain", o->gainDb, "output gain in dB")
             ->check(cli::inRange(-90.0, 24.0))
             ->capture_default_str();
         // Runs after parsing; count() would be 0 if it were asked during setup.
         return [o, modeOption] {
             o->modeGiven = modeOption->count() > 0;
             return stretch(*o);
         };
     },
     {{"{in}", "{out}/stretch-duration-1.25.wav", "--duration", "1.25"},
      {"{in}", "{out}/stretch-to-100bpm.wav", "--to-bpm", "100"},
      {"{in}", "{out}/stretch-pitch+3.wav", "--pitch", "3"},
      {"{in}", "{out}/stretch-pitch-4-keep-formants.wav", "--pitch", "-4", "--keep-formants"},
      {"{in}", "{out}/stretch-vocoder-0.8.wav", "--duration", "0.8", "--mode", "vocoder"}}}};

} // namespace
