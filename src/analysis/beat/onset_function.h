// Onset (novelty) function of the beat tracker: one spectral-difference value per block.
#pragma once

#include <cstdint>
#include <memory>

#include "analysis/fft/real_fft.h"
#include "frame/aligned_buffer.h"

namespace velotone {

// Hop between analysis blocks for a rate: max(1, trunc(float(rate) * 0.01161f + 0.0001)).
uint32_t beatStepSize(int32_t sampleRate) noexcept;

// Periodic Hann table, w[i] = 0.5 - 0.5 cos((float(i) * (1/N)) * 2 pi), in single precision.
class AnalysisWindow {
  public:
    explicit AnalysisWindow(uint32_t length);
    const float* data() const noexcept { return table_.data(); }
    uint32_t size() const noexcept { return uint32_t(table_.size()); }

  private:
    AlignedBuffer<float, 64> table_;
};

// Magnitude spectrum of the largest power-of-two prefix of a block, centred by swapping halves.
class FrameSpectrum {
  public:
    explicit FrameSpectrum(uint32_t frameLength, const CpuFeatures& cpu = queryCpuFeatures());
    uint32_t size() const noexcept { return n_; }
    // Swaps the halves of frame[0 .. n-1] in place, then mag[k] = |X[k]| for k < n/2.
    void magnitudes(float* frame, float* mag) noexcept;

  private:
    uint32_t n_;
    std::unique_ptr<RealFft> fft_;
    AlignedBuffer<float, 64> real_, imag_;
};

// mag[k] = sqrt(re[k]^2 + im[k]^2) in single precision; the SSE2 form does four at a time with
// the same roundings.
void magnitudeScalar(const float* re, const float* im, float* mag, uint32_t count) noexcept;
void magnitudeSse2(const float* re, const float* im, float* mag, uint32_t count) noexcept;

class OnsetFunction {
  public:
    explicit OnsetFunction(uint32_t frameLength, const CpuFeatures& cpu = queryCpuFeatures());
    OnsetFunction(const OnsetFunction&) = delete;
    OnsetFunction& operator=(const OnsetFunction&) = delete;

    // Sum over the compared bins of sqrt|m^2 - previous m^2| (squares in float, root and sum
    // in double); the block becomes the history of the next call. frame: frameLength samples.
    double processFrame(const float* frame) noexcept;

    uint32_t frameLength() const noexcept { return frameLength_; }
    uint32_t halfLength() const noexcept { return halfLength_; }
    uint32_t transformSize() const noexcept { return spectrum_.size(); }
    const float* magnitude() const noexcept { return magnitude_.data(); }

  private:
    uint32_t frameLength_, halfLength_;
    AnalysisWindow window_;
    AlignedBuffer<float, 64> windowed_, magnitude_, previousMagnitude_;
    FrameSpectrum spectrum_;
};

} // namespace velotone
