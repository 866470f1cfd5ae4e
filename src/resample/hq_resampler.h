// The Resampler of SRC2 handles: a libsoxr converter whose whole output of each call is
// collected in a growable buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/aligned_buffer.h"
#include "resample/resampler.h"
#include "resample/srcm.h"

namespace velotone {

class HqResampler final : public Resampler {
  public:
    static constexpr uint32_t kInitialSamples = 0x200000 / sizeof(float);
    static constexpr uint32_t kFramesPerCall = 32768;

    HqResampler(uint32_t inRate, uint32_t outRate, uint32_t channels, uint32_t lowPrecision);
    ~HqResampler() override;

    void put(const float* samples, uint32_t count) override;
    void flush() override;
    uint32_t outputCount() const noexcept override { return outputCount_; }
    const float* outputData() const noexcept override { return outputBuffer_.data(); }
    void clearOutput() noexcept override { outputCount_ = 0; }

    const SrcmHandle& engine() const noexcept { return *engine_; }
    size_t capacity() const noexcept { return outputBuffer_.size(); }

  private:
    float* room();

    std::unique_ptr<SrcmHandle> engine_;
    AlignedBuffer<float> outputBuffer_;
    uint32_t channels_;
    uint32_t outputCount_ = 0;
};

} // namespace velotone
