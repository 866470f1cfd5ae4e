#include "stretch/dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace velotone {

double Dsp::pitchFactor(float pitchSemitones) noexcept {
    return std::exp(0.057762265046666664 * double(pitchSemitones)); // 2^(semitones / 12)
}

namespace {

// SoundTouch hangs or crashes on factors far from 1 (a tempo of 0, a rate of 1e-7, a pitch of
// -391 semitones): factors outside the range it was measured to survive, alone and combined, are
// refused like SoundTouch's own refusals. Written so that NaN is refused too.
void checkRange(float value, float lowest, float highest) {
    if (!(value >= lowest && value <= highest))
        throw std::invalid_argument("unusable factor");
}

constexpr int32_t kMaxChannels = 16;
constexpr int32_t kPutPiece = 256;           // frames
constexpr uint32_t kMaxHeldOutput = 1 << 15; // frames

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
            if (sampleRate < kMinSampleRate)
                throw std::invalid_argument("sample rate too low"); // quick seek never returns
            st_.setSampleRate(static_cast<unsigned>(sampleRate));
            settings_.sampleRate = sampleRate;
        }
        if (channels >= 1 && channels <= kMaxChannels && unsigned(channels) != st_.numChannels()) {
            // Input held for the old channel count would be read with the new one.
            st_.clear();
            aside_.clear();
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
    checkRange(tempoPercent, kMinPercent, kMaxPercent);
    const double tempo = tempoFactor(tempoPercent);
    st_.setTempo(tempo);
    settings_.tempo = tempo;
}

void Dsp::applyPitch(float pitchSemitones) {
    checkRange(pitchSemitones, -kMaxSemitones, kMaxSemitones);
    const double pitch = pitchFactor(pitchSemitones);
    st_.setPitch(pitch);
    settings_.pitch = pitch;
}

void Dsp::applyRate(float ratePercent) {
    checkRange(ratePercent, kMinPercent, kMaxPercent);
    const double rate = rateFactor(ratePercent);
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

// At a steep stretch one long block makes SoundTouch regrow its buffers again and again (the
// cost grows with the square of the output): the block goes in pieces, and output beyond a few
// blocks is set aside between them. SoundTouch gives the same samples however input is split.
void Dsp::putSamples(const float* samples, int32_t frames) noexcept {
    if (frames <= 0)
        return;
    try {
        const size_t C = st_.numChannels(); // 0 before channels are set: SoundTouch refuses
        for (int32_t done = 0; done < frames;) {
            const int32_t n = std::min(frames - done, kPutPiece);
            st_.putSamples(samples + size_t(done) * C, static_cast<unsigned>(n));
            done += n;
            if (st_.numSamples() > kMaxHeldOutput)
                setAside();
        }
    } catch (...) {
    }
}

int32_t Dsp::getSamples(float* out, int32_t maxFrames) noexcept {
    if (maxFrames <= 0)
        return 0;
    const uint32_t n = aside_.take(out, uint32_t(maxFrames));
    if (n == uint32_t(maxFrames))
        return int32_t(n);
    try {
        const size_t C = st_.numChannels();
        return int32_t(n + st_.receiveSamples(out + size_t(n) * C, uint32_t(maxFrames) - n));
    } catch (...) {
        return int32_t(n);
    }
}

// SoundTouch counts the silence of every flush as input still to be answered, so each flush
// without a clear would push more silence than the one before. The output is set aside, and
// the pipeline starts afresh after the tail: a flush costs what the input since the last one
// needs.
void Dsp::flush() noexcept {
    try {
        setAside();
        st_.flush();
        setAside();
        st_.clear();
    } catch (...) {
    }
}

void Dsp::setAside() {
    const uint32_t held = st_.numSamples();
    if (held == 0)
        return;
    float* to = aside_.extend(held, st_.numChannels());
    aside_.commit(st_.receiveSamples(to, held));
}

void Dsp::clear() noexcept {
    aside_.clear();
    try {
        st_.clear();
    } catch (...) {
    }
}

float* Dsp::Aside::extend(uint32_t frames, uint32_t channels) {
    if (channels != channels_) {
        clear();
        channels_ = channels;
    }
    const size_t need = (size_t(count_) + frames) * channels_;
    if ((size_t(start_) + count_ + frames) * channels_ > buffer_.size() && start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + size_t(start_) * channels_,
                     size_t(count_) * channels_ * sizeof(float));
        start_ = 0;
    }
    if (need > buffer_.size()) {
        size_t cap = buffer_.size() == 0 ? 4096 : buffer_.size();
        while (cap < need)
            cap *= 2;
        buffer_.growTo(cap);
    }
    return buffer_.data() + (size_t(start_) + count_) * channels_;
}

uint32_t Dsp::Aside::take(float* out, uint32_t maxFrames) noexcept {
    const uint32_t n = std::min(count_, maxFrames);
    if (n == 0)
        return 0;
    std::memcpy(out, buffer_.data() + size_t(start_) * channels_,
                size_t(n) * channels_ * sizeof(float));
    start_ += n;
    count_ -= n;
    if (count_ == 0)
        start_ = 0;
    return n;
}

} // namespace velotone
