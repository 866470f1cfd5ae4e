// Push-style tempo, pitch and playback-rate changer over SoundTouch: the host's units mapped onto
// SoundTouch's settings, applied in a fixed order. SoundTouch's refusals are contained here.
#pragma once

#include <cstdint>

#include <soundtouch/SoundTouch.h>

#include "frame/aligned_buffer.h"
#include "frame/polymorphic.h"

namespace velotone {

class Dsp final : public PolymorphicObject {
  public:
    // The factors the host relies on, computed in double.
    static double tempoFactor(float tempoPercent) noexcept {
        return 1.0 + 0.01 * double(tempoPercent);
    }
    static double rateFactor(float ratePercent) noexcept {
        return 1.0 + 0.01 * double(ratePercent);
    }
    static double pitchFactor(float pitchSemitones) noexcept;

    // The settings SoundTouch accepted so far.
    struct Settings {
        int32_t sampleRate = 0;
        int32_t channels = 0;
        double tempo = 1.0, pitch = 1.0, rate = 1.0;
        bool quickSeek = false, antiAlias = true;
    };

    // The ranges SoundTouch was measured to work in, alone and combined (with margin); a setting
    // outside them is refused. Below the lowest rate quick seek never returns; factors far beyond
    // the others crash SoundTouch or stop the process.
    static constexpr int32_t kMinSampleRate = 1000;
    static constexpr float kMinPercent = -95.0f, kMaxPercent = 1900.0f; // tempo and rate
    static constexpr float kMaxSemitones = 48.0f;                       // pitch, either way

    Dsp() = default;

    // Sample rate (when > 0), channels, tempo, pitch, rate, quick seek, anti-alias, in this order;
    // a refused step ends the sequence there.
    void init(int32_t sampleRate, int32_t channels, float tempoPercent, float pitchSemitones,
              float ratePercent, bool quickSeek, bool antiAlias) noexcept;
    void setTempo(float tempoPercent) noexcept;
    void setPitch(float pitchSemitones) noexcept;
    void setRate(float ratePercent) noexcept;

    void putSamples(const float* samples, int32_t frames) noexcept; // refused without rate/channels
    int32_t getSamples(float* out, int32_t maxFrames) noexcept;
    void flush() noexcept;
    void clear() noexcept;

    const Settings& settings() const noexcept { return settings_; }
    // SoundTouch's own view: channel count, effective rate and tempo, and the two options.
    uint32_t processorChannels() const noexcept { return st_.numChannels(); }
    double processorRate() const noexcept { return st_.effectiveRate(); }
    double processorTempo() const noexcept { return st_.effectiveTempo(); }
    bool processorQuickSeek() const noexcept { return st_.getSetting(SETTING_USE_QUICKSEEK) != 0; }
    bool processorAntiAlias() const noexcept { return st_.getSetting(SETTING_USE_AA_FILTER) != 0; }

  private:
    // Throw when SoundTouch (or the factor check) refuses the setting.
    void applyTempo(float tempoPercent);
    void applyPitch(float pitchSemitones);
    void applyRate(float ratePercent);
    void setAside(); // moves SoundTouch's output to aside_

    class Processor : public soundtouch::SoundTouch {
      public:
        double effectiveRate() const noexcept { return rate; }
        double effectiveTempo() const noexcept { return tempo; }
    };

    // Output set aside at a flush, handed out before SoundTouch's own.
    class Aside {
      public:
        float* extend(uint32_t frames, uint32_t channels); // room for frames more
        void commit(uint32_t frames) noexcept { count_ += frames; }
        uint32_t take(float* out, uint32_t maxFrames) noexcept;
        void clear() noexcept { start_ = count_ = 0; }

      private:
        AlignedBuffer<float> buffer_;
        uint32_t channels_ = 0, start_ = 0, count_ = 0;
    };

    Processor st_;
    Settings settings_;
    Aside aside_;
};

} // namespace velotone
