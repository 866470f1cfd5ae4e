#include "stretch/dsp.h"

#include <cmath>

namespace velotone {

double Dsp::pitchFactor(float pitchSemitones) noexcept {
    return std::exp(0.057762265046666664 * double(pitchSemitones)); // 2^(semitones / 12)
}

// Every SoundTouch call below may throw (its way of refusing a setting or input); the exception
// ends the operation at that step and goes no further.
void Dsp::init(int32_t sampleRate, int32_t channels, float tempoPercent, float pitchSemitones,
               float ratePercent, bool quickSeek, bool antiAlias) noexcept {
    try {
        if (sampleRate > 0) {
            st_.setSampleRate(static_cast<unsigned>(sampleRate));
            settings_.sampleRate = sampleRate;
        }
        st_.setChannels(static_cast<unsigned>(channels));
        settings_.channels = channels;
        setTempo(tempoPercent);
        setPitch(pitchSemitones);
        setRate(ratePercent);
        st_.setSetting(SETTING_USE_QUICKSEEK, quickSeek ? 1 : 0);
        settings_.quickSeek = quickSeek;
        st_.setSetting(SETTING_USE_AA_FILTER, antiAlias ? 1 : 0);
        settings_.antiAlias = antiAlias;
    } catch (...) {
    }
}

void Dsp::setTempo(float tempoPercent) noexcept {
    try {
        st_.setTempo(tempoFactor(tempoPercent));
        settings_.tempo = tempoFactor(tempoPercent);
    } catch (...) {
    }
}

void Dsp::setPitch(float pitchSemitones) noexcept {
    try {
        st_.setPitch(pitchFactor(pitchSemitones));
        settings_.pitch = pitchFactor(pitchSemitones);
    } catch (...) {
    }
}

void Dsp::setRate(float ratePercent) noexcept {
    try {
        st_.setRate(rateFactor(ratePercent));
        settings_.rate = rateFactor(ratePercent);
    } catch (...) {
    }
}

void Dsp::putSamples(const float* samples, int32_t frames) noexcept {
    if (frames <= 0)
        return;
    try {
        st_.putSamples(samples, static_cast<unsigned>(frames));
    } catch (...) {
    }
}

int32_t Dsp::getSamples(float* out, int32_t maxFrames) noexcept {
    if (maxFrames <= 0)
        return 0;
    try {
        return static_cast<int32_t>(st_.receiveSamples(out, static_cast<unsigned>(maxFrames)));
    } catch (...) {
        return 0;
    }
}

void Dsp::flush() noexcept {
    try {
        st_.flush();
    } catch (...) {
    }
}

void Dsp::clear() noexcept {
    try {
        st_.clear();
    } catch (...) {
    }
}

} // namespace velotone
