/*
 * Turns a mode, a quality and a sample rate into a filled BandLayout. bandLayout copies the
 * quality's switches, scales the mode's 44.1 kHz table to the rate, and stops there if usable()
 * rejects the result. Otherwise shapeBlocks splits a block into hops so that every band ends it at
 * the same output sample. The tables are constants and nothing is kept between calls. Callers have
 * to test usable() before they read the block shape, which stays zero for a rejected rate.
 */
#include "stretch/tension/band_layout.h"

#include <algorithm>
#include <cmath>

#include "stretch/tension/tension_math.h"
#include "velotone/velotone.h"

namespace velotone {

namespace {

// Bands of a mode at 44.1 kHz: edges in Hz from 0 to Nyquist, one FFT size per band.
struct ModeBands {
    // Only the first `bands` sizes and `bands` + 1 edges count; aggregate initialisation leaves
    // the rest zero.
    int32_t bands;
    float edges[BandLayout::kMaxBands + 1];
    int32_t sizes[BandLayout::kMaxBands];
    float outputScale;
};

constexpr ModeBands kVocoderBands = {1, {0, 22050}, {4096}, 0.2175f};
constexpr float kVocoderUniformHopScale = 0.29f; // the vocoder at the uniform-hop qualities
constexpr ModeBands kOneBand = {1, {0, 22050}, {2048}, 0.58f};
constexpr ModeBands kThreeBands = {3, {0, 700, 2500, 22050}, {4096, 2048, 1024}, 0.6f};
constexpr ModeBands kFourBands = {4, {0, 300, 1300, 2700, 22050}, {4096, 4096, 2048, 1024}, 0.6f};
constexpr ModeBands kSixBands = {
    6, {0, 300, 700, 1300, 2700, 5500, 22050}, {4096, 4096, 2048, 2048, 1024, 512}, 0.6f};
constexpr ModeBands kElevenBands = {
    11,
    {0, 350, 600, 720, 864, 1036, 1791, 2579, 3715, 6419, 9244, 22050},
    {4096, 4096, 4096, 2048, 2048, 2048, 2048, 1024, 1024, 512, 512},
    0.6f};

const ModeBands& modeBands(int32_t mode) noexcept {
    switch (mode) {
    case VT_TENSION_MODE_VOCODER:
        return kVocoderBands;
    case VT_TENSION_MODE_ONE_BAND:
        return kOneBand;
    case VT_TENSION_MODE_THREE_BANDS:
        return kThreeBands;
    case VT_TENSION_MODE_SIX_BANDS:
        return kSixBands;
    case VT_TENSION_MODE_ELEVEN_BANDS:
        return kElevenBands;
    default:
        return kFourBands;
    }
}

struct QualitySwitches {
    bool useHint, decimateSearch, uniformHop;
    float overlap;
};

constexpr QualitySwitches kFastQuality = {true, true, false, 4.0f};
constexpr QualitySwitches kNormalQuality = {false, true, false, 6.0f};
constexpr QualitySwitches kHighQuality = {true, false, true, 6.0f};
constexpr QualitySwitches kBestQuality = {false, false, true, 6.0f};

const QualitySwitches& qualitySwitches(int32_t quality) noexcept {
    switch (quality) {
    case VT_TENSION_QUALITY_FAST:
        return kFastQuality;
    case VT_TENSION_QUALITY_HIGH:
        return kHighQuality;
    case VT_TENSION_QUALITY_BEST:
        return kBestQuality;
    default:
        return kNormalQuality;
    }
}

// Hops, repeats and weights of every band; sizes are usable, so hopMin > 0.
void shapeBlocks(BandLayout& l) noexcept {
    // Four bands at normal quality and 44.1 kHz: 1024 / 6 rounds to a hop of 171, so a block is
    // (4096 / 1024) * 171 = 684 samples. The hops are 684, 684, 342 and 171 with 1, 1, 2 and 4
    // repeats, and each product is 684 again.
    l.hopMin = static_cast<int32_t>(std::floor(static_cast<float>(l.sizeMin) / l.overlap + 0.5f));
    l.blockLength = (l.size0 / l.sizeMin) * l.hopMin;
    for (int32_t b = 0; b < l.bandCount; ++b) {
        const int32_t n = l.fftSize[b];
        // Integer division drops the fraction: 4096 / 171 gives 23, not 23.95, and outside the
        // vocoder the uniform-hop weight is then 1 / 23.
        const int32_t framesPerHop = n / l.hopMin;
        l.hop[b] = l.uniformHop ? l.hopMin : (n / l.sizeMin) * l.hopMin;
        l.repeats[b] = l.uniformHop ? l.blockLength / l.hopMin : l.size0 / n;
        if (l.vocoder)
            l.olaFactor[b] = l.uniformHop ? static_cast<float>(framesPerHop) * 0.25f : 1.5f;
        else
            l.olaFactor[b] =
                l.uniformHop ? 1.0f / static_cast<float>(framesPerHop) : 1.0f / l.overlap;
    }
}

} // namespace

bool BandLayout::usable() const noexcept {
    if (!std::isfinite(sampleRate) || !(sampleRate > 0.0f))
        return false;
    for (int32_t b = 0; b < bandCount; ++b)
        if (fftSize[b] < kMinFftSize || fftSize[b] > kMaxFftSize)
            return false;
    return true;
}

BandLayout bandLayout(int32_t mode, int32_t quality, float sampleRate) noexcept {
    BandLayout l;
    l.sampleRate = sampleRate;
    l.rateScale = sampleRate * (1.0f / 44100.0f);

    const QualitySwitches& q = qualitySwitches(quality);
    l.useHint = q.useHint;
    l.decimateSearch = q.decimateSearch;
    l.uniformHop = q.uniformHop;
    l.overlap = q.overlap;

    const ModeBands& m = modeBands(mode);
    l.vocoder = mode == VT_TENSION_MODE_VOCODER;
    l.timeDomain = !l.vocoder;
    l.outputScale = l.vocoder && l.uniformHop ? kVocoderUniformHopScale : m.outputScale;
    l.bandCount = m.bands;
    // Sizes snap to powers of two while the edges scale linearly: at 48 kHz a size of 4096 becomes
    // 4458 and snaps back to 4096, but the 700 Hz edge moves to about 762 Hz.
    for (int32_t b = 0; b < l.bandCount; ++b)
        l.fftSize[b] = nearestPowerOfTwo(static_cast<float>(m.sizes[b]) * l.rateScale);
    for (int32_t i = 0; i <= l.bandCount; ++i)
        l.edgeHz[i] = m.edges[i] * l.rateScale;
    l.size0 = l.fftSize[0];
    l.sizeMin = l.fftSize[l.bandCount - 1];
    // shapeBlocks divides by sizeMin and hopMin, so it must not see rejected sizes. The smallest
    // accepted size, 256, still gives a hop of 43 at overlap 6.
    if (!l.usable())
        return l;
    // A largest size of 4096 gives 40960 + 128 = 41088 samples.
    l.historyLength =
        std::max(static_cast<int32_t>(static_cast<float>(l.size0) * 10.0f + 0.5f), l.size0) + 128;
    shapeBlocks(l);
    return l;
}

} // namespace velotone
