#include "stretch/dsp.h"

#include <cmath>
#include <stdexcept>

namespace velotone {

double Dsp::pitchFactor(float pitchSemitones) noexcept {
    return std::exp(0.057762265046666664 * double(pitchSemitones)); // 2^(semitones / 12)
}

namespace {

// SoundTouch hangs on a tempo of 0 and crashes on a rate of 0: such factors (and non-finite ones)
// are refused like SoundTouch's own refusals.
double checkedFactor(double factor) {
    if (!(factor > 0.0) || !std::isfinite(factor))
        throw std::invalid_argument("unusable factor");
    return factor;
}

// SoundTouch's anti-alias filter stops the process on an assertion for 16 channels (the most
// SoundTouch accepts), so it stays off for them.
constexpr uint32_t kAntiAliasMaxChannels = 15;

} // namespace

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
        const bool filterUsable = st_.numChannels() <= kAntiAliasMaxChannels;
        if (!filterUsable) {
            st_.setSetting(SETTING_USE_AA_FILTER, 0); // also when a later step is refused
            settings_.antiAlias = false;
        }
        applyTempo(tempoPercent);
        applyPitch(pitchSemitones);
        applyRate(ratePercent);
        st_.setSetting(SETTING_USE_QUICKSEEK, quickSeek ? 1 : 0);
        settings_.quickSeek = quickSeek;
        st_.setSetting(SETTING_USE_AA_FILTER, antiAlias && filterUsable ? 1 : 0);
        settings_.antiAlias = antiAlias && filterUsable;
    } catch (...) {
    }
}

void Dsp::applyTempo(float tempoPercent) {
    const double tempo = checkedFactor(tempoFactor(tempoPercent));
    st_.setTempo(tempo);
    settings_.tempo = tempo;
}

void Dsp::applyPitch(float pitchSemitones) {
    const double pitch = checkedFactor(pitchFactor(pitchSemitones));
    st_.setPitch(pitch);
    settings_.pitch = pitch;
}

void Dsp::applyRate(float ratePercent) {
    const double rate = checkedFactor(rateFactor(ratePercent));
    st_.setRate(rate);
    settings_.rate = rate;
}

void Dsp::setTempo(float tempoPercent) noexcept {
    try {
        applyTempo(tempoPercent);
    } catch (...) {
    }
}

void Dsp::setPitch(float pitchSemitones) noexcept {
    try {
        applyPitch(pitchSemitones);
    } catch (...) {
    }
}

void Dsp::setRate(float ratePercent) noexcept {
    try {
        applyRate(ratePercent);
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
