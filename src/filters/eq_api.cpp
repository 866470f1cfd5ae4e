// Exported EQ functions: thin shims over Eq through the one C-boundary guard.
#include "velotone/velotone.h"

#include "filters/eq.h"
#include "frame/c_api.h"

using namespace velotone;

// Eq::setParam takes slot 0 as the output gain and slot 1 + k as band k.
static_assert(VT_EQ_OUTPUT_GAIN_DB == 0 && VT_EQ_BAND_FIRST == 1);
static_assert(Eq::kBands == VT_EQ_BAND_COUNT && Eq::kParams == VT_EQ_PARAM_COUNT &&
              Eq::kMaxChannels == VT_EQ_MAX_CHANNELS);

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
