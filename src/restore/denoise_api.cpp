// Exported Denoise functions.
#include "velotone/velotone.h"

#include "frame/c_api.h"
#include "restore/denoise_handle.h"

using namespace velotone;

// The handle's parameter slots are the header's.
static_assert(int32_t(kReductionDb) == VT_DENOISE_REDUCTION_DB &&
              int32_t(kThresholdDb) == VT_DENOISE_THRESHOLD_DB &&
              int32_t(kSmoothingMs) == VT_DENOISE_SMOOTHING_MS &&
              int32_t(kMaxOversubtraction) == VT_DENOISE_MAX_OVERSUBTRACTION &&
              int32_t(kTransientSensitivity) == VT_DENOISE_TRANSIENT_SENSITIVITY &&
              int32_t(kResidualShaping) == VT_DENOISE_RESIDUAL_SHAPING &&
              int32_t(kLearnProfile) == VT_DENOISE_LEARN_PROFILE &&
              int32_t(kAdaptive) == VT_DENOISE_ADAPTIVE &&
              int32_t(kResetProfile) == VT_DENOISE_RESET_PROFILE &&
              int32_t(kNoiseOnly) == VT_DENOISE_NOISE_ONLY &&
              int32_t(kEnabled) == VT_DENOISE_ENABLED &&
              int32_t(kDenoiseParams) == VT_DENOISE_PARAMS);

extern "C" {

// The handle keeps profileBuffer and writes to it when destroyed, so a non-null buffer must
// outlive the handle and hold Denoise_getnpsize bytes.
VT_API VtDenoise* NewDenoise(int32_t sampleRate, int32_t channels, void* profileBuffer) {
    return capi::create<VtDenoise, DenoiseHandle>(sampleRate, channels, profileBuffer);
}

// The value is only stored as pending; the next Denoise_process puts it in force.
VT_API void Denoise_setparam(VtDenoise* h, int32_t index, float value) {
    capi::call<DenoiseHandle>(h, [&](DenoiseHandle& d) { d.setParam(index, value); });
}

// Returns fewer frames than it was given while the initial delay fills: a first call with 3000
// frames yields 952.
VT_API int32_t Denoise_process(VtDenoise* h, const float* input, float* output, int32_t frames) {
    return capi::callOr<DenoiseHandle>(
        h, int32_t{0}, [&](DenoiseHandle& d) { return d.process(input, output, frames); });
}

// output needs room for up to 2048 frames of all channels.
VT_API int32_t Denoise_flush(VtDenoise* h, float* output) {
    return capi::callOr<DenoiseHandle>(h, int32_t{0},
                                       [&](DenoiseHandle& d) { return d.flush(output); });
}

// Restores only the delay count; the learned profile and the samples held in the channels remain.
VT_API void Denoise_reset(VtDenoise* h) {
    capi::call<DenoiseHandle>(h, [](DenoiseHandle& d) { d.reset(); });
}

// The size covers eight records whatever the channel count.
VT_API uint32_t Denoise_getnpsize(void) {
    return static_cast<uint32_t>(NoiseProfileRecord::kBufferBytes);
}

VT_API void DeleteDenoise(VtDenoise* h) {
    capi::destroy<DenoiseHandle>(h);
}

} // extern "C"
