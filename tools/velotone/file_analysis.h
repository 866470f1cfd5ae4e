// The tagging measurements of one file (tempo, key, loudness, peaks) from a single read, shared by
// analyse and the single analysis commands' JSON keys.
#pragma once

#include <cstdint>
#include <string>

#include "level_gate.h"

namespace cli {

// Doubling or halving keeps the beat: the octave of bpm inside min..max, or 0 when none is
// (a range narrower than an octave may hold none).
double foldTempo(double bpm, double min, double max);

// Names by key code (VT_KEY_*): 2 * (tonic in semitones above A) + (1 for minor).
const char* keyName(int code);

struct FileAnalysis {
    int64_t frames = 0;
    uint32_t sampleRate = 0;
    int channels = 0;
    double tempoBpm = 0;     // 0: none found, or no octave of it within the range
    double detectedBpm = 0;  // the tracker's own octave, 0 for none
    int keyCode = 24;        // VT_KEY_NONE: none found
    double replayGainDb = 0; // valid when haveGain
    bool haveGain = false;
    double integratedLufs = 0; // -inf for silence
    double rangeLu = 0;
    double samplePeakDbfs = 0; // -inf for silence
    double truePeakDbtp = 0;
    std::string reason; // why tempo, key and gain are missing, if they are
};

// Reads path once through the beat tracker (mono mix, tempo folded into minBpm..maxBpm), the key
// detector, the ReplayGain meter and EBU R128: the values bpm, key and loudness give. Below the
// level gate there is no tempo, key, gain or range, and a reason. Throws UsageError for
// unreadable files.
FileAnalysis analyseFile(const std::string& path, double minBpm, double maxBpm);

// The beat tracker's tempo of path (its own octave, as bpm reports it before folding), or 0 and
// why not.
double estimateTempo(const std::string& path, std::string& reason);

// The analysis as the members of a JSON object after "file": the keys analyse writes.
std::string analysisJsonFields(const FileAnalysis& a);

} // namespace cli
