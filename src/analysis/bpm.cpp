/*
 * Feeds samples to SoundTouch's beat detector after checking the rate and channels, and turns
 * exceptions it throws later into skipped input or a tempo of 0.
 */
#include "analysis/bpm.h"

#include <stdexcept>

namespace velotone {

Bpm::Bpm(int32_t channels, int32_t sampleRate) {
    if (sampleRate < kMinSampleRate)
        throw std::invalid_argument("sample rate below 1000 Hz");
    if (sampleRate > kMaxSampleRate)
        throw std::invalid_argument("sample rate too high for the detector");
    // SoundTouch's detector accepts no channels at construction, then fails an assertion.
    if (channels < 1)
        throw std::invalid_argument("no channels");
    detector_ = std::make_unique<soundtouch::BPMDetect>(channels, sampleRate);
}

void Bpm::write(const float* samples, int32_t frames) noexcept {
    if (frames <= 0)
        return;
    // An exception leaving a noexcept method would end the process, so a failing write is
    // swallowed here.
    try {
        detector_->inputSamples(samples, frames);
    } catch (...) {
    }
}

float Bpm::value() noexcept {
    try {
        return detector_->getBpm();
    } catch (...) {
        return 0.0f;
    }
}

} // namespace velotone
