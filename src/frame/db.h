// Level in dB to linear gain, 10^(x/20), as exp(x * ln(10)/20) in the precision of the caller.
#pragma once

#include <cmath>

namespace velotone {

inline float dbToGain(float db) noexcept {
    return std::exp(db * 0.115129255f);
}

inline double dbToGain(double db) noexcept {
    return std::exp(db * 0.11512925464970231);
}

} // namespace velotone
