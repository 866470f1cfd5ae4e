// Stateless float-buffer helpers: fades, stereo downmix, clipped gain, polarity and small
// row-major matrix operations. Each packed routine has a plain twin with identical results.
#pragma once

#include <cstdint>

namespace velotone {

// Gain factor of fade curve 0..15 at x in [0, 1] (codes outside 1..15 are linear).
double fadeCurve(int32_t curve, double x) noexcept;

void fadeSamples(float* output, const float* input, int32_t frames, int32_t channels,
                 int32_t positionStep, int64_t startPosition, int64_t length,
                 int32_t curve) noexcept;

// 1..8 channels to stereo; other channel counts write nothing. Works in place for every count.
void downmixToStereo(const float* input, float* output, int32_t channels, int32_t frames) noexcept;

// max(min(x * gain, 1), -1): a NaN product gives 1.
void arrayMulScalar(const float* input, float* output, int32_t count, float gain) noexcept;
void arrayMulSse2(const float* input, float* output, int32_t count, float gain) noexcept;

// 0 - x (so both zeros give +0).
void arrayInvScalar(const float* input, float* output, int32_t count) noexcept;
void arrayInvSse2(const float* input, float* output, int32_t count) noexcept;

// Per-channel minimum (at most 1.0) and maximum (at least -1.0) of interleaved data. NaN samples
// are skipped and -0 counts below +0, so the order of the search cannot change the result.
void matrixMinMaxScalar(const float* data, int32_t frames, int32_t channels, float* minima,
                        float* maxima) noexcept;
void matrixMinMaxSse2(const float* data, int32_t frames, int32_t channels, float* minima,
                      float* maxima) noexcept;

// output = (input + offsets[column]) * scales[column].
void matrixMulScalar(const float* input, float* output, int32_t rows, int32_t cols,
                     const float* offsets, const float* scales) noexcept;
void matrixMulSse2(const float* input, float* output, int32_t rows, int32_t cols,
                   const float* offsets, const float* scales) noexcept;

// Row r is scaled by sinf (or cosf) of the phase, which then advances by phaseStep.
enum class Wave { kSine, kCosine };
void matrixWaveScalar(const float* input, float* output, int32_t rows, int32_t cols, float* phase,
                      float phaseStep, Wave wave) noexcept;
void matrixWaveSse2(const float* input, float* output, int32_t rows, int32_t cols, float* phase,
                    float phaseStep, Wave wave) noexcept;

} // namespace velotone
