// Exported Denoise functions.
#include "velotone/velotone.h"

#include "frame/c_api.h"
#include "restore/denoise_handle.h"

using namespace velotone;

extern "C" {

VT_API VtDenoise* NewDenoise(int32_t sampleRate, int32_t channels, void* profileBuffer) {
    return capi::create<VtDenoise, DenoiseHandle>(sampleRate, channels, profileBuffer);
}

VT_API void Denoise_setparam(VtDenoise* h, int32_t index, float value) {
    capi::call<DenoiseHandle>(h, [&](DenoiseHandle& d) { d.setParam(index, value); });
}

VT_API int32_t Denoise_process(VtDenoise* h, const float* input, float* output, int32_t frames) {
    return capi::callOr<DenoiseHandle>(
        h, int32_t{0}, [&](DenoiseHandle& d) { return d.process(input, output, frames); });
}

VT_API int32_t Denoise_flush(VtDenoise* h, float* output) {
    return capi::callOr<DenoiseHandle>(h, int32_t{0},
                                       [&](DenoiseHandle& d) { return d.flush(output); });
}

VT_API void Denoise_reset(VtDenoise* h) {
    capi::call<DenoiseHandle>(h, [](DenoiseHandle& d) { d.reset(); });
}

VT_API uint32_t Denoise_getnpsize(void) {
    return static_cast<uint32_t>(NoiseProfileRecord::kBufferBytes);
}

VT_API void DeleteDenoise(VtDenoise* h) {
    capi::destroy<DenoiseHandle>(h);
}

} // extern "C"
