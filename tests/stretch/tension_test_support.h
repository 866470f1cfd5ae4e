// Plain forms of the TensionDSP period search that its tests compare the engine against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "stretch/tension/band_analysis.h"

namespace velotone {
namespace {

inline PeriodSearch difference(bool decimate, int32_t sizeMin) {
    PeriodSearch s;
    s.decimateSearch = decimate;
    s.sizeMin = sizeMin;
    return s;
}

// The difference form summed the obvious way, one lag after another; positions past the
// (decimated) frame read zeros.
inline float referenceDifferencePeriod(int32_t n, const float* frame, float hint, bool decimate,
                                       int32_t sizeMin) {
    const int32_t d = decimate ? std::max((n / sizeMin) * 2 - 1, 1) : 1;
    const int32_t nd = n / d;
    std::vector<float> x(size_t(2 * nd), 0.0f);
    if (decimate)
        linearResample(frame, n, x.data(), nd);
    else
        std::copy_n(frame, nd, x.begin());
    const int32_t lo = nd / 8, hi = nd / 2, W = hi - lo;
    int32_t start = lo, end = hi;
    if (hint > 0) {
        const auto c = int32_t(hint / float(d));
        start = std::max(c - nd / 32, lo);
        end = std::min(c + nd / 32, hi);
    }
    float best = 999999.0f;
    int32_t bestLag = 0;
    for (int32_t L = start; L < end; ++L) {
        float sum = 0.0f;
        for (int32_t j = 0; j <= W; j += 8)
            sum += std::fabs(x[size_t(start + j)] - x[size_t(start + L + j)]);
        if (sum < best)
            best = sum, bestLag = L;
    }
    return std::max(float(bestLag * d), 1.0f);
}

} // namespace
} // namespace velotone
