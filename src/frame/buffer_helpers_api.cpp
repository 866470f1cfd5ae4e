// Exported buffer helpers. All are stateless and cannot throw.
#include "velotone/velotone.h"

#include "frame/buffer_helpers.h"

using namespace velotone;

// fadeCurve numbers its curves as the header does.
static_assert(VT_FADE_LINEAR == 0 && VT_FADE_SINE == 1 && VT_FADE_COSINE_CUBIC == 2 &&
              VT_FADE_RAISED_COSINE == 3 && VT_FADE_LOG == 4 && VT_FADE_QUADRATIC_OUT == 5 &&
              VT_FADE_QUADRATIC == 6 && VT_FADE_CUBIC == 7 && VT_FADE_SQRT == 8 &&
              VT_FADE_CBRT == 9 && VT_FADE_SQRT_OUT == 10 && VT_FADE_EXP == 11 &&
              VT_FADE_ASIN == 12 && VT_FADE_ACOS == 13 && VT_FADE_CBRT_S == 14 &&
              VT_FADE_CUBIC_S == 15);

extern "C" {

// startPosition, positionStep and length share one unit, and a negative step fades backwards.
// Output may be the same buffer as input.
VT_API void fade_samples_f32(float* output, const float* input, int32_t frames, int32_t channels,
                             int32_t positionStep, int64_t startPosition, int64_t length,
                             int32_t curve) {
    fadeSamples(output, input, frames, channels, positionStep, startPosition, length, curve);
}

// Input comes first here, unlike in fade_samples_f32. Output needs room for 2 * frames floats,
// which for mono is more than the input holds.
VT_API void downmix_to_stereo(const float* input, float* output, int32_t channels, int32_t frames) {
    downmixToStereo(input, output, channels, frames);
}

// Results are limited to [-1, 1] even when gain is 1.
VT_API void array_mul_sse2(const float* input, float* output, int32_t count, float gain) {
    arrayMulSse2(input, output, count, gain);
}

VT_API void array_inv_sse2(const float* input, float* output, int32_t count) {
    arrayInvSse2(input, output, count);
}

// minima and maxima each need room for one float per channel.
VT_API void matrix_minmax_sse2(const float* data, int32_t frames, int32_t channels, float* minima,
                               float* maxima) {
    matrixMinMaxSse2(data, frames, channels, minima, maxima);
}

// offsets and scales each hold cols entries and are reused for every row.
VT_API void matrix_mul_sse2(const float* input, float* output, int32_t rows, int32_t cols,
                            const float* offsets, const float* scales) {
    matrixMulSse2(input, output, rows, cols, offsets, scales);
}

// phase is in radians and is both read and updated; passing the same variable with the next block
// continues the wave without a jump. With phase 0 the first row becomes zero.
VT_API void matrix_sin_sse2(const float* input, float* output, int32_t rows, int32_t cols,
                            float* phase, float phaseStep) {
    matrixWaveSse2(input, output, rows, cols, phase, phaseStep, Wave::kSine);
}

// With phase 0 the first row passes unchanged, since its factor is 1.
VT_API void matrix_cos_sse2(const float* input, float* output, int32_t rows, int32_t cols,
                            float* phase, float phaseStep) {
    matrixWaveSse2(input, output, rows, cols, phase, phaseStep, Wave::kCosine);
}

} // extern "C"
