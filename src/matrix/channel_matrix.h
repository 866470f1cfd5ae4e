// Up- and down-mixing between speaker layouts: every frame times a gain matrix of output x input
// channels, supplied by the host or built from the two layouts.
#pragma once

#include <array>
#include <cstdint>

#include "frame/aligned_buffer.h"
#include "matrix/channel_layout.h"

namespace velotone {

class alignas(32) ChannelMatrix {
  public:
    static constexpr int32_t kInitialCapacity = 8192;
    static constexpr float kMixLevel = 0.70710677f; // centre, surround and LFE

    // matrix (may be null): row o at matrix[o * stride]. Channel counts outside 1..64 throw.
    ChannelMatrix(int32_t inChannels, int32_t outChannels, int32_t inLayout, int32_t outLayout,
                  const double* matrix, int32_t stride);
    ChannelMatrix(const ChannelMatrix&) = delete;
    ChannelMatrix& operator=(const ChannelMatrix&) = delete;

    void process(float* out, const float* in, int32_t frames) noexcept;
    void processPlanar(float* const* out, const float* const* in, int32_t frames) noexcept;

    uint64_t inLayout() const noexcept { return inLayout_; }
    uint64_t outLayout() const noexcept { return outLayout_; }
    bool matrixSet() const noexcept { return matrixSet_; }
    double matrix(int o, int i) const noexcept { return matrix_[o][i]; }
    float gain(int o, int i) const noexcept { return gains_[o][i]; }
    int32_t capacity() const noexcept { return capacity_; }

  private:
    using Plane = AlignedBuffer<float, 32>;

    void prepareMixing() noexcept;
    // Grows the planes to `frames` when it can; otherwise the call runs in pieces.
    void reserve(int32_t frames) noexcept;
    void mix(int32_t frames) noexcept;

    int32_t inChannels_, outChannels_;
    uint64_t inLayout_, outLayout_;
    float surroundMix_ = kMixLevel, centreMix_ = kMixLevel, lfeMix_ = kMixLevel;
    float volume_ = 1.0f;
    float maxLevel_ = 1.0f;
    int32_t matrixEncoding_ = 0;
    bool matrixSet_ = false;
    int32_t capacity_ = 0;
    std::array<Plane, kMatrixSize> inPlanes_, outPlanes_;
    double matrix_[kMatrixSize][kMatrixSize] = {};
    float gains_[kMatrixSize][kMatrixSize] = {};
    uint8_t inputCount_[kMatrixSize] = {};
    uint8_t inputsOf_[kMatrixSize][kMatrixSize] = {};
};

} // namespace velotone
