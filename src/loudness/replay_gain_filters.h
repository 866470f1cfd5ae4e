// The equal-loudness filter runs of the ReplayGain meter, for stereo: the plain loop over two
// channel planes and its SSE2 twin over L,R pairs, which holds the two channels in the two lanes
// of one register and gives the same bits (per lane the same single-precision products and the
// same left-to-right sums).
#pragma once

#include <cstdint>

namespace velotone::replaygain {

struct FilterCoefficients {
    const float *yuleB, *yuleA, *butterB, *butterA; // a[0] = 1 first
};

// The coefficients of row rateIndex (0..8) of the rate table.
FilterCoefficients filterCoefficients(int rateIndex) noexcept;

// in, step (after the Yule-Walker filter) and out (after the high-pass) point at the run with 10
// samples of history before them; sumL/sumR accumulate the squares of out.
void filterPairPlain(const float* inL, float* stepL, float* outL, const float* inR, float* stepR,
                     float* outR, uint32_t n, const FilterCoefficients& k, double& sumL,
                     double& sumR) noexcept;

// The same over interleaved pairs (sample i of L at [2i], of R at [2i + 1]), 10 pairs of history
// before each pointer.
void filterPairSse2(const float* in, float* step, float* out, uint32_t n,
                    const FilterCoefficients& k, double& sumL, double& sumR) noexcept;

} // namespace velotone::replaygain
