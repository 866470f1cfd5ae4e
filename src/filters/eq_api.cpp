// Exported EQ functions: thin shims over Eq through the one C-boundary guard.
#include "velotone/velotone.h"

#include "filters/eq.h"
#include "frame/c_api.h"

using namespace velotone;

extern "C" {

VT_API VtEQ* NewEQ(uint32_t sampleRate, int32_t channels) {
    if (!Eq::accepts(sampleRate, channels))
        return nullptr;
    return capi::create<VtEQ, Eq>(sampleRate, channels);
}

VT_API void EQ_setparam(VtEQ* h, int32_t index, float value) {
    capi::call<Eq>(h, [&](Eq& e) { e.setParam(index, value); });
}

VT_API void EQ_process(VtEQ* h, const float* input, float* output, uint32_t frames) {
    capi::call<Eq>(h, [&](Eq& e) { e.process(input, output, frames); });
}

VT_API void DeleteEQ(VtEQ* h) {
    capi::destroy<Eq>(h);
}

} // extern "C"
