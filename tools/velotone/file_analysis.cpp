/*
 * Streams an audio file in blocks through several meters at once and reads their results after the
 * last block. analyseFile feeds loudness, ReplayGain, key and tempo from one buffer, and its
 * integrated loudness then decides whether the musical results are filled in at all. estimateTempo
 * runs just the beat tracker, beside a LevelGate, and leaves the tempo unfolded.
 * analysisJsonFields turns the finished struct into JSON members, with null for what was not
 * found.
 */
#include "file_analysis.h"
#include "level_gate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "io_options.h"
#include "velotone/velotone.h"

namespace cli {

namespace {

// Indexed directly by key code, so the order matters: major then minor for each semitone up from
// A. Code 7 is 2 * 3 + 1, three semitones above A and minor, hence C minor.
const char* const kKeyNames[VT_KEY_NONE] = {
    "A major",     "A minor",     "Bb/A# major", "Bb/A# minor", "B major",     "B minor",
    "C major",     "C minor",     "Db/C# major", "Db/C# minor", "D major",     "D minor",
    "Eb/D# major", "Eb/D# minor", "E major",     "E minor",     "F major",     "F minor",
    "Gb/F# major", "Gb/F# minor", "G major",     "G minor",     "Ab/G# major", "Ab/G# minor"};

// One overload per handle type lets a single deleter serve all the unique_ptrs below.
// ebur128_destroy wants the address of a pointer, so it gets that of the by-value parameter.
struct Deleter {
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
    void operator()(VtLoudness* h) const { DeleteLoudness(h); }
    void operator()(VtBPM2* h) const { DeleteBPM2(h); }
    void operator()(VtKeyDetector* h) const { DeleteKeyDetector(h); }
};

// The factor 20 is for amplitudes: 0.5 gives about -6.02 dB. Zero becomes -infinity, which the
// JSON output shows as null.
double toDb(double linear) {
    return linear > 0 ? 20 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

} // namespace

// Doubles first and then halves, so a narrow range can be overshot, which the last test turns into
// 0. For 70 BPM, the range 100..180 gives 140, while 90..120 goes up to 140, back to 70 and
// returns 0. max must not be negative, since halving never takes bpm below zero.
double foldTempo(double bpm, double min, double max) {
    if (bpm <= 0)
        return 0;
    while (bpm < min)
        bpm *= 2;
    while (bpm > max)
        bpm /= 2;
    return bpm >= min && bpm <= max ? bpm : 0;
}

// Returns null for VT_KEY_NONE and for codes outside the table, so callers can test the pointer to
// learn whether there is a key.
const char* keyName(int code) {
    return code >= 0 && code < VT_KEY_NONE ? kKeyNames[code] : nullptr;
}

FileAnalysis analyseFile(const std::string& path, double minBpm, double maxBpm) {
    AudioReader r(path);
    FileAnalysis a;
    a.sampleRate = r.sampleRate();
    a.channels = r.channels();
    const int channels = r.channels();
    // Each later query depends on its mode flag here: integrated loudness, loudness range, sample
    // peak and true peak.
    std::unique_ptr<ebur128_state, Deleter> ebu(ebur128_init(
        unsigned(channels), r.sampleRate(),
        EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK));
    if (!ebu)
        throw UsageError(path + ": EBU R128 measurement cannot handle this channel count or rate");
    // Has to come before the first frames are added, because the channel weights enter the
    // loudness as blocks are measured.
    setLoudnessChannels(ebu.get(), channels, r.channelMap());
    std::unique_ptr<VtLoudness, Deleter> rg(NewLoudness(channels, int32_t(r.sampleRate())));
    std::unique_ptr<VtBPM2, Deleter> beat(NewBPM2(1, int32_t(r.sampleRate())));
    std::unique_ptr<VtKeyDetector, Deleter> key(NewKeyDetector(channels, int32_t(r.sampleRate())));
    // Only the R128 meter is mandatory. If one of the other three could not be created, its result
    // is left out and the rest of the analysis goes on.
    bool replayGain = rg != nullptr;

    constexpr int64_t kBlock = 16384;
    std::vector<float> block(size_t(kBlock) * size_t(channels)), mono(kBlock);
    for (int64_t n; (n = r.read(block.data(), kBlock)) > 0; a.frames += n) {
        ebur128_add_frames_float(ebu.get(), block.data(), size_t(n));
        // One failed write clears the flag for good: the meter is fed no further and the gain is
        // reported as missing. The count passed is in samples, frames times channels.
        if (replayGain)
            replayGain = Loudness_write(rg.get(), block.data(), uint32_t(n * channels));
        if (key)
            KeyDetector_write(key.get(), block.data(), int32_t(n * channels));
        if (beat) {
            for (int64_t i = 0; i < n; ++i) {
                float sum = 0.0f;
                for (int c = 0; c < channels; ++c)
                    sum += block[size_t(i * channels + c)];
                // Dividing by the channel count keeps the mix within the range of the input
                // samples.
                mono[size_t(i)] = sum / float(channels);
            }
            BPM2_write(beat.get(), mono.data(), int32_t(n));
        }
    }

    // Preset so that a loudness query that writes nothing falls below the gate.
    a.integratedLufs = -std::numeric_limits<double>::infinity();
    ebur128_loudness_global(ebu.get(), &a.integratedLufs);
    ebur128_loudness_range(ebu.get(), &a.rangeLu);
    double samplePeak = 0, truePeak = 0;
    for (int c = 0; c < channels; ++c) {
        double p = 0;
        if (ebur128_sample_peak(ebu.get(), unsigned(c), &p) == EBUR128_SUCCESS)
            samplePeak = std::max(samplePeak, p);
        if (ebur128_true_peak(ebu.get(), unsigned(c), &p) == EBUR128_SUCCESS)
            truePeak = std::max(truePeak, p);
    }
    a.samplePeakDbfs = toDb(samplePeak);
    a.truePeakDbtp = toDb(truePeak);
    // The negated comparison also sends NaN down this path. Returning here leaves tempo, key and
    // gain at their "none" defaults, while loudness and peaks stay filled in.
    if (!(a.integratedLufs >= kAnalysisGateLufs)) {
        // The wording of the level gate the single commands use.
        a.reason = double(a.frames) < 0.4 * r.sampleRate()
                       ? "too short to measure its level (under 0.4 s)"
                   : samplePeak > 0 ? "too quiet to analyse (below -70 LUFS integrated)"
                                    : "digital silence";
        // NaN marks the range as unmeasured and is written as null, where 0 would look like a real
        // result.
        a.rangeLu = std::numeric_limits<double>::quiet_NaN();
        return a;
    }
    const float gain = replayGain ? Loudness_value(rg.get()) : VT_LOUDNESS_NO_RESULT;
    // Without a result replayGainDb holds the sentinel itself, so haveGain must be checked before
    // using it.
    a.haveGain = gain != VT_LOUDNESS_NO_RESULT;
    a.replayGainDb = double(gain);
    if (beat) {
        // Bounds 0, 0: the tracker's own octave, folded as bpm folds it.
        a.detectedBpm = double(BPM2_value(beat.get(), 0, 0));
        // detectedBpm is kept even when folding fails, which tells a tempo outside the range apart
        // from none at all.
        a.tempoBpm = foldTempo(a.detectedBpm, minBpm, maxBpm);
        if (a.detectedBpm > 0 && a.tempoBpm <= 0)
            a.reason = "no octave of the detected tempo lies within the --min ... --max range";
    }
    if (key)
        a.keyCode = KeyDetector_value(key.get());
    return a;
}

// Here a missing beat tracker is an error, since there is nothing else to report. reason is
// written only when the result is 0.
double estimateTempo(const std::string& path, std::string& reason) {
    AudioReader r(path);
    const int channels = r.channels();
    std::unique_ptr<VtBPM2, Deleter> beat(NewBPM2(1, int32_t(r.sampleRate())));
    if (!beat)
        throw UsageError("the beat tracker cannot work at " + std::to_string(r.sampleRate()) +
                         " Hz");
    LevelGate gate(channels, r.sampleRate());
    constexpr int64_t kBlock = 4096;
    std::vector<float> block(size_t(kBlock) * size_t(channels)), mono(kBlock);
    int64_t frames = 0;
    for (int64_t n; (n = r.read(block.data(), kBlock)) > 0; frames += n) {
        for (int64_t i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += block[size_t(i * channels + c)];
            mono[size_t(i)] = sum / float(channels);
        }
        BPM2_write(beat.get(), mono.data(), int32_t(n));
        // The gate gets the unmixed channels, so opposite-phase material that cancels in the mono
        // mix still counts towards the level.
        gate.add(block.data(), n);
    }
    if (gate.quiet()) {
        reason = gate.reason();
        return 0;
    }
    const double bpm = double(BPM2_value(beat.get(), 0, 0));
    // Length only picks the wording; a tempo found in a shorter file is still returned. At 44100
    // Hz the limit is 330750 frames.
    if (bpm <= 0)
        reason = double(frames) < 7.5 * double(r.sampleRate()) ? "it needs about 7.5 s"
                                                               : "no steady beat";
    return bpm;
}

// Returns members without the enclosing braces, so the caller supplies the object.
std::string analysisJsonFields(const FileAnalysis& a) {
    const char* name = keyName(a.keyCode);
    char buf[1024];
    std::snprintf(
        buf, sizeof buf,
        "\"duration_s\": %s, \"frames\": %lld, \"sample_rate\": %u, \"channels\": %d, "
        "\"tempo_bpm\": %s, \"key\": %s, \"key_code\": %s, \"replaygain_db\": %s, "
        "\"integrated_lufs\": %s, \"range_lu\": %s, \"sample_peak_dbfs\": %s, "
        "\"true_peak_dbtp\": %s",
        jsonNumberOrNull(a.sampleRate ? double(a.frames) / a.sampleRate : 0.0, 3).c_str(),
        static_cast<long long>(a.frames), a.sampleRate, a.channels,
        a.tempoBpm > 0 ? jsonNumberOrNull(a.tempoBpm).c_str() : "null",
        name ? jsonString(name).c_str() : "null", name ? std::to_string(a.keyCode).c_str() : "null",
        a.haveGain ? jsonNumberOrNull(a.replayGainDb).c_str() : "null",
        jsonNumberOrNull(a.integratedLufs).c_str(), jsonNumberOrNull(a.rangeLu).c_str(),
        jsonNumberOrNull(a.samplePeakDbfs).c_str(), jsonNumberOrNull(a.truePeakDbtp).c_str());
    // The reason is appended as a string, outside the fixed buffer, so its length does not count
    // against it.
    return buf + std::string(", \"reason\": ") + (a.reason.empty() ? "null" : jsonString(a.reason));
}

} // namespace cli
