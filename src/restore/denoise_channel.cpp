/*
 * Streams samples through overlapping windowed frames. run stores input and hands out finished
 * output sample by sample, and after every 512 samples calls processFrame, which transforms the
 * frame, lets DenoiseAnalysis change the spectrum, and overlap-adds the result. Parameters are
 * read through a pointer to the owner's array, which must outlive the channel.
 */
#include "restore/denoise_channel.h"

#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

namespace velotone {

namespace {
constexpr int N = DenoiseChannel::kFrameSize;

// Throws rather than returning null, so the constructor can dereference the engine unchecked.
std::unique_ptr<FftEngine> makeEngine() {
    auto e = FftEngine::create(N, FftKind::Real);
    if (!e)
        throw std::bad_alloc();
    return e;
}

// Window type 3: sin((pi/2) sin^2(pi n / N)), single precision; power-complementary at N/2.
float sineOfSineWindow(int n) {
    const float pi = std::numbers::pi_v<float>;
    const float s = std::sin(pi * static_cast<float>(n) / static_cast<float>(N));
    return std::sin(pi / 2.0f * (s * s));
}
} // namespace

DenoiseChannel::DenoiseChannel(int32_t sampleRate, const float* parameters)
    : parameters_(parameters), sampleRate_(static_cast<float>(sampleRate)), forward_(makeEngine()),
      inverse_(makeEngine()),
      analysis_(std::make_unique<DenoiseAnalysis>(sampleRate, kHop, *forward_)) {
    float sum = 0.0f;
    for (int n = 0; n < N; ++n) {
        analysisWindow_[n] = sineOfSineWindow(n);
        synthesisWindow_[n] = analysisWindow_[n];
        sum += analysisWindow_[n] * synthesisWindow_[n];
    }
    windowGain_ = sum / static_cast<float>(N);
    mixCoefficient_ = 1.0f - std::exp(-6.2831855f * 1600.0f / sampleRate_);
}

void DenoiseChannel::run(const float* input, float* output, int32_t n) {
    const float* prm = parameters_;
    if (prm[kResetProfile] == 1.0f)
        analysis_->resetAnalysis();
    mixTarget_ = prm[kEnabled] == 0.0f ? 0.0f : 1.0f;
    // Moves once per call rather than per sample: at 48000 Hz the coefficient is about 0.19, so
    // disabling takes mix_ from 1 to about 0.81 in the first call.
    mix_ += (mixTarget_ - mix_) * mixCoefficient_ + DenoiseAnalysis::kTiny;

    DenoiseFrameParams p;
    const float hop = static_cast<float>(kHop);
    // Per-frame coefficient for a time in ms: 150 ms at 48000 Hz gives exp(-0.071), about 0.93.
    p.smoothingCoef = prm[kSmoothingMs] == 0.0f
                          ? 0.0f
                          : std::exp(-1000.0f / (sampleRate_ * prm[kSmoothingMs] / hop));
    // 0.23025851 is ln(10) / 10, so a value of 10 gives a factor of 0.1 here and 10 on the next
    // line.
    p.floorGain = std::exp(prm[kReductionDb] * -0.23025851f);
    p.thresholdGain = std::exp(prm[kThresholdDb] * 0.23025851f);
    p.residualAmount = prm[kResidualShaping] * 0.01f;
    p.maxOversubtraction = prm[kMaxOversubtraction];
    p.transientSensitivity = prm[kTransientSensitivity];
    p.learnProfile = prm[kLearnProfile];
    p.adaptive = prm[kAdaptive];
    p.noiseOnly = prm[kNoiseOnly];
    p.mix = mix_;

    for (int32_t i = 0; i < n; ++i) {
        inputFrame_[writePos_] = input[i];
        // writePos_ stays within kDelay .. N - 1, so the index covers the 512 finished samples.
        // They are read before processFrame replaces them.
        output[i] = outputBlock_[writePos_ - kDelay];
        if (++writePos_ == N) {
            writePos_ = kDelay;
            processFrame(p);
        }
    }
}

void DenoiseChannel::processFrame(const DenoiseFrameParams& p) {
    for (int n = 0; n < N; ++n)
        timeBuffer_[n] = inputFrame_[n] * analysisWindow_[n];
    std::memcpy(spectrum_, timeBuffer_, sizeof(spectrum_));
    forward_->transform(spectrum_, spectrum_, FftDirection::Forward);
    analysis_->processSpectrum(spectrum_, p);
    std::memcpy(timeBuffer_, spectrum_, sizeof(timeBuffer_));
    inverse_->transform(timeBuffer_, timeBuffer_, FftDirection::Backward);
    for (int n = 0; n < N; ++n)
        timeBuffer_[n] /= static_cast<float>(N);
    // Four frames overlap at each sample and the mean squared window is 0.5, so the squared
    // windows add up to 4 * 0.5 = 2, which this divides out.
    const float norm = overlapFactor_ * windowGain_;
    for (int n = 0; n < N; ++n)
        overlapAdd_[n] += synthesisWindow_[n] * timeBuffer_[n] / norm;
    // Later frames start a hop further on, so the first hop is complete. The shift also draws
    // zeros from the buffer's upper half into the freed tail.
    std::memcpy(outputBlock_, overlapAdd_, kHop * sizeof(float));
    std::memmove(overlapAdd_, overlapAdd_ + kHop, N * sizeof(float));
    std::memmove(inputFrame_, inputFrame_ + kHop, kDelay * sizeof(float));
}

} // namespace velotone
