// Per-channel spectral noise reduction of one analysis frame: noise learning and tracking, the
// masking-driven over-subtraction and the spectral gains.
#pragma once

#include <cstdint>

#include "filters/fft_engine.h"

namespace velotone {

// Coefficients derived once per call from the parameters in force.
struct DenoiseFrameParams {
    float smoothingCoef = 0.0f;
    float floorGain = 0.0f;
    float thresholdGain = 1.0f;
    float residualAmount = 0.0f;
    float maxOversubtraction = 5.0f;
    float transientSensitivity = 1.0f;
    float learnProfile = 0.0f;
    float adaptive = 0.0f;
    float noiseOnly = 0.0f;
    float mix = 1.0f;
};

class DenoiseAnalysis {
  public:
    static constexpr int kFrameSize = 2048;         // N
    static constexpr int kLastBin = kFrameSize / 2; // B
    static constexpr int kBins = kLastBin + 1;      // bins 0 .. B
    static constexpr int kBands = 25;               // critical bands
    static constexpr float kTiny = 1.1754944e-38f;

    // sampleRate > 0, Hz; hop in samples; fft: a real engine of N points (for the calibration).
    DenoiseAnalysis(int32_t sampleRate, int32_t hop, const FftEngine& fft);
    DenoiseAnalysis(const DenoiseAnalysis&) = delete;
    DenoiseAnalysis& operator=(const DenoiseAnalysis&) = delete;

    // spectrum: N floats in the ordered real layout, modified in place.
    void processSpectrum(float* spectrum, const DenoiseFrameParams& p);
    // Clears the learned state; the smoothed and previous powers stay.
    void resetAnalysis();

    // Profile exchange with the host's record (1025 powers).
    void loadProfile(const float* powers, float framesAveraged);
    const float* noiseProfile() const { return noiseProfile_; }
    float framesAveraged() const { return framesAveraged_; }
    bool profileValid() const { return profileValid_; }
    bool transient() const { return transient_; }
    const float* oversubtraction() const { return oversubtraction_; }
    const float* maskingThreshold() const { return maskT_; } // T per bin of the last model run, dB
    const float* calibration() const { return calibration_; }
    const float* barkOfBin() const { return barkOfBin_; }

  private:
    void computePower(const float* spectrum);
    void track();
    void reduce(float* spectrum, const DenoiseFrameParams& p);
    void maskingModel(float maxOversubtraction);

    alignas(64) float power_[kBins] = {};
    float noiseProfile_[kBins] = {};
    float framesAveraged_ = 0.0f;
    bool profileValid_ = false;
    float noiseEstimate_[kBins] = {};
    float smoothedPower_[kBins] = {};
    float previousSmoothed_[kBins] = {};
    float previousPower_[kBins] = {};
    float fluxCount_ = 0.0f;
    float fluxMean_ = 0.0f;
    bool transient_ = false;
    alignas(64) float slotGain_[kFrameSize] = {};
    alignas(64) float cleanSpectrum_[kFrameSize] = {};
    alignas(64) float removedSpectrum_[kFrameSize] = {};
    alignas(64) float outSpectrum_[kFrameSize] = {};
    alignas(64) float residualEnvelope_[kFrameSize] = {};
    float residualCount_ = 0.0f;
    float residualDecay_ = 0.0f;
    float presenceThreshold_[kBins] = {};
    // Minima-controlled tracker.
    float trackNoise_[kBins] = {};
    float trackS_[kBins] = {};
    float trackSPrev_[kBins] = {};
    float trackSMin_[kBins] = {};
    float trackSMinPrev_[kBins] = {};
    float trackP_[kBins] = {};
    float trackPPrev_[kBins] = {};
    // Masking model tables and per-frame work arrays.
    float barkOfBin_[kBins] = {};
    int16_t bandOfBin_[kBins] = {}; // 0 .. 24; kBands for bins above band 24
    float hearingThreshold_[kBins] = {};
    float spreading_[kBands][kBands] = {};
    float spreadingSum_[kBands] = {};
    float calibration_[kBins] = {};
    float oversubtraction_[kBins] = {};
    float maskX_[kBins] = {};
    float maskT_[kBins] = {};
};

} // namespace velotone
