// Tempo detector over SoundTouch's beat detection: the whole track in, one BPM value out.
#pragma once

#include <cstdint>
#include <memory>

#include <soundtouch/BPMDetect.h>

#include "frame/polymorphic.h"

namespace velotone {

class Bpm final : public PolymorphicObject {
  public:
    static constexpr int32_t kMinSampleRate = 1000; // the detector decimates by rate / 1000
    // The detector counts a minute of samples in int; above this it overflows and asserts.
    static constexpr int32_t kMaxSampleRate = INT32_MAX / 60;

    // Throws std::invalid_argument outside kMinSampleRate..kMaxSampleRate or without channels;
    // SoundTouch throws for the rates it refuses itself.
    Bpm(int32_t channels, int32_t sampleRate);

    void write(const float* samples, int32_t frames) noexcept;
    // Beats per minute of everything written so far; 0 when no tempo was found.
    float value() noexcept;

  private:
    std::unique_ptr<soundtouch::BPMDetect> detector_;
};

} // namespace velotone
