// Exported Limiter functions.
#include "velotone/velotone.h"

#include "dynamics/limiter.h"
#include "frame/c_api.h"

using namespace velotone;

extern "C" {

VT_API VtLimiter* NewLimiter(uint32_t sampleRate, int32_t channels) {
    return capi::create<VtLimiter, Limiter>(sampleRate, channels);
}

VT_API void Limiter_setparam(VtLimiter* h, int32_t index, float value) {
    capi::call<Limiter>(h, [&](Limiter& l) { l.setParam(index, value); });
}

VT_API float Limiter_getparam(VtLimiter* h, int32_t index) {
    return capi::callOr<Limiter>(h, 0.0f, [&](Limiter& l) { return l.param(index); });
}

VT_API void Limiter_process(VtLimiter* h, const float* input, float* output, uint32_t frames) {
    capi::call<Limiter>(h, [&](Limiter& l) { l.process(input, output, frames); });
}

VT_API void Limiter_reset(VtLimiter* h) {
    capi::call<Limiter>(h, [](Limiter& l) { l.reset(); });
}

// The delay is fixed: the handle is not read, so hosts may pass anything (NULL included).
VT_API int32_t Limiter_getdelay(VtLimiter* /*h*/) {
    return Limiter::delay();
}

VT_API void DeleteLimiter(VtLimiter* h) {
    capi::destroy<Limiter>(h);
}

} // extern "C"
