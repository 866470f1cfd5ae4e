// From onset values to beats and one tempo: comb-filter period tracking with a Viterbi path,
// dynamic-programming beat placement, and the tempo consensus folded into the caller's range.
#pragma once

#include <cstdint>
#include <vector>

namespace velotone {

inline constexpr double kBeatEps = 8e-7;  // enters every normalisation
inline constexpr int kPeriodStates = 128; // state i: a beat period of i onset steps
inline constexpr int kSalienceWindow = 512;
inline constexpr int kSalienceHop = 128;

// x[i] = max(0, x[i] - mean of x[i-8 .. i+7]) (clipped at the ends), means of the input as given.
void subtractLocalMean(double* x, int length);

// Comb-filter salience of 512 onset values: 128 values summing to about 1.
std::vector<double> periodSalience(const double* window);

// Period (in onset steps) at every onset step; empty when d yields fewer than two windows.
std::vector<double> trackPeriods(const std::vector<double>& d);

// Beat positions in onset steps, ascending; empty when d or p is empty.
std::vector<double> placeBeats(const std::vector<double>& d, const std::vector<double>& p);

struct Timestamp {
    int32_t sec = 0;
    int32_t nsec = 0;
};

struct BeatEvent {
    bool hasTimestamp = false;
    Timestamp timestamp;
};

Timestamp framesToTimestamp(uint32_t frame, int32_t sampleRate);
int32_t timestampToFrames(Timestamp t, int32_t sampleRate);

// Beats per minute from ascending sample positions; 0 below two positions. Folded by octaves
// into [minBpm, maxBpm] (13 or more positions and a usable range only).
double estimateTempo(const std::vector<double>& positions, int32_t sampleRate, int32_t minBpm,
                     int32_t maxBpm);

} // namespace velotone
