// One channel of the denoiser: short-time analysis with a 2048-point frame and a hop of 512,
// the spectral stage of DenoiseAnalysis, and overlap-add resynthesis. Net delay: 2048 samples.
#pragma once

#include <cstdint>
#include <memory>

#include "filters/fft_engine.h"
#include "restore/denoise_analysis.h"

namespace velotone {

// Parameter slots, shared by the handle and its channels.
enum DenoiseParam : int32_t {
    kReductionDb = 0,
    kThresholdDb = 1,
    kSmoothingMs = 2,
    kMaxOversubtraction = 3,
    kTransientSensitivity = 4,
    kResidualShaping = 5,
    kLearnProfile = 6,
    kAdaptive = 7,
    kResetProfile = 8,
    kNoiseOnly = 9,
    kEnabled = 10,
    kDenoiseParams = 11
};

class DenoiseChannel {
  public:
    static constexpr int kFrameSize = DenoiseAnalysis::kFrameSize; // N
    static constexpr int kHop = 512;                               // trunc(N * 0.25)
    static constexpr int kDelay = kFrameSize - kHop;

    // sampleRate > 0; parameters: the handle's 11 values in force, read at every run.
    DenoiseChannel(int32_t sampleRate, const float* parameters);
    DenoiseChannel(const DenoiseChannel&) = delete;
    DenoiseChannel& operator=(const DenoiseChannel&) = delete;

    // Runs n samples: output[i] is the resynthesis of input delayed by N samples.
    void run(const float* input, float* output, int32_t n);

    DenoiseAnalysis& analysis() { return *analysis_; }
    const DenoiseAnalysis& analysis() const { return *analysis_; }
    float mix() const { return mix_; }
    float windowGain() const { return windowGain_; }
    const float* analysisWindow() const { return analysisWindow_; }

  private:
    void processFrame(const DenoiseFrameParams& p);

    const float* parameters_;
    float sampleRate_;
    std::unique_ptr<FftEngine> forward_;
    std::unique_ptr<FftEngine> inverse_;
    std::unique_ptr<DenoiseAnalysis> analysis_;
    float overlapFactor_ = 4.0f;
    float windowGain_ = 0.0f;
    float mixCoefficient_ = 0.0f;
    float mixTarget_ = 1.0f;
    float mix_ = 1.0f;
    int32_t writePos_ = kDelay;
    alignas(64) float analysisWindow_[kFrameSize] = {};
    alignas(64) float synthesisWindow_[kFrameSize] = {};
    alignas(64) float inputFrame_[kFrameSize] = {};
    alignas(64) float outputBlock_[kFrameSize] = {};
    alignas(64) float overlapAdd_[2 * kFrameSize] = {};
    alignas(64) float timeBuffer_[kFrameSize] = {};
    alignas(64) float spectrum_[kFrameSize] = {};
};

} // namespace velotone
