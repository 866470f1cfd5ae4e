// The tagging measurements of one file (tempo, key, loudness, peaks) from a single read, shared by
// analyse and the single analysis commands' JSON keys.
#pragma once

#include <cstdint>
#include <string>

#include "level_gate.h"

namespace cli {

// Names by key code (VT_KEY_*): 2 * (tonic in semitones above A) + (1 for minor).
const char* keyName(int code);

struct FileAnalysis {
    int64_t frames = 0;
    uint32_t sampleRate = 0;
    int channels = 0;
    double tempoBpm = 0;     // 0: none found
    int keyCode = 24;        // VT_KEY_NONE: none found
    double replayGainDb = 0; // valid when haveGain
    bool haveGain = false;
    double integratedLufs = 0; // -inf for silence
    double rangeLu = 0;
    double samplePeakDbfs = 0; // -inf for silence
    double truePeakDbtp = 0;
    std::string reason; // why tempo, key and gain are missing, if they are
};

// kAnalysisGateLufs (level_gate.h): below it a file holds nothing to analyse.

// Reads path once through the beat tracker (mono mix, tempo folded into minBpm..maxBpm), the key
// detector, the ReplayGain meter and EBU R128. Throws UsageError for unreadable files.
FileAnalysis analyseFile(const std::string& path, double minBpm, double maxBpm);

// The analysis as the members of a JSON object after "file": the keys analyse writes.
std::string analysisJsonFields(const FileAnalysis& a);

} // namespace cli
