// Level in dB and linear gain: 10^(x/20), computed as exp(x * ln(10)/20) in the precision of the
// caller, and back as 20 log10(g).
#pragma once

#include <cmath>

namespace velotone {

inline float dbToGain(float db) noexcept {
    return std::exp(db * 0.115129255f);
}

inline double dbToGain(double db) noexcept {
    return std::exp(db * 0.11512925464970231);
}

inline float gainToDb(float gain) noexcept {
    return 20.0f * std::log10(gain);
}

} // namespace velotone
