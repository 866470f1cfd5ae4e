// One band of one channel: turns input frames into output hops, either by overlap-adding the
// windowed frame (time domain) or through a phase vocoder with phase locking around peaks.
#pragma once

#include <cstdint>
#include <memory>

#include "filters/fft_engine.h"
#include "frame/aligned_buffer.h"

namespace velotone {

class BandProcessor {
  public:
    // size is the band's FFT size N, a power of two from 32 up. crossfadeMode replaces the
    // overlap-add by a crossfade. Throws std::invalid_argument for an unusable size,
    // std::bad_alloc when memory runs out; everything (the FFT engine included) is made here.
    BandProcessor(float sampleRate, int32_t size, bool crossfadeMode, bool timeDomain);
    BandProcessor(const BandProcessor&) = delete;
    BandProcessor& operator=(const BandProcessor&) = delete;

    // Measures frame[0 ... N-1]; hop is the distance in input samples from the previous frame's
    // position (0 counts as 1). Returns a period estimate in samples, 1.0 when there is none
    // (always 1.0 in the time domain).
    double analyse(const float* frame, int32_t hop) noexcept;

    // Overwrites frame[0 ... hop-1] with the next hop of output; hop is at most N.
    void synthesise(float* frame, int32_t hop, double pitch, double duration) noexcept;

    // Full reset: clears the accumulator and starts again with the flat-first-half windows.
    void reset() noexcept;

    void setTimeDomain(bool timeDomain) noexcept { timeDomain_ = timeDomain; }
    bool timeDomain() const noexcept { return timeDomain_; }
    bool crossfadeMode() const noexcept { return crossfadeMode_; }
    bool firstFrame() const noexcept { return firstFrame_; }
    int32_t size() const noexcept { return size_; }
    float sampleRate() const noexcept { return sampleRate_; }

    // half: buf[i] *= w[n/2] for i < n/2 (flat first half), else buf[i] *= w[i] for every i.
    static void applyWindow(const float* w, float* buf, int32_t n, bool half) noexcept;

    // Read access for tests and diagnostics.
    const float* analysisWindow() const noexcept { return analysisWindow_.data(); }
    const float* synthesisWindow() const noexcept { return synthesisWindow_.data(); }
    const float* crossfadeWindow() const noexcept { return crossfadeWindow_.data(); }
    const float* magnitude() const noexcept { return magnitude_.data(); }
    // The N live accumulator values (the rest of the overlap-add is zeros).
    const float* accumulator() const noexcept { return accumulator_.data() + accumulatorStart_; }
    const int32_t* peaks() const noexcept { return peaks_.data(); }
    int32_t peakCount() const noexcept { return peakCount_; }
    const int32_t* regionBounds() const noexcept { return regionBounds_.data(); }
    float meanMagnitude() const noexcept { return meanMagnitude_; }

  private:
    static void windowInto(const float* w, const float* src, float* dst, int32_t n,
                           bool half) noexcept;
    void synthesisePhases(int32_t hop, double pitch, double duration) noexcept;

    float sampleRate_;
    int32_t size_;
    std::unique_ptr<FftEngine> fft_;
    AlignedBuffer<float, 32> analysisWindow_;
    AlignedBuffer<float, 32> synthesisWindow_;
    // kAccumulatorSpan * N floats; the live N start at accumulatorStart_.
    static constexpr size_t kAccumulatorSpan = 4;
    AlignedBuffer<float, 32> accumulator_;
    int32_t accumulatorStart_ = 0;
    AlignedBuffer<float, 32> magnitude_;
    AlignedBuffer<float, 32> smoothedMagnitude_;
    AlignedBuffer<float, 32> peakFrequency_;
    AlignedBuffer<float, 32> work_;
    AlignedBuffer<float, 32> previousPhase_;
    AlignedBuffer<float, 32> phase_;
    AlignedBuffer<float, 32> synthesisPhase_;
    AlignedBuffer<float, 32> crossfadeWindow_;
    float meanMagnitude_ = 0.0f;
    AlignedBuffer<int32_t, 32> regionBounds_;
    AlignedBuffer<int32_t, 32> peaks_;
    int32_t peakCount_ = 0;
    bool firstFrame_ = true;
    bool crossfadeMode_;
    bool timeDomain_;
};

} // namespace velotone
