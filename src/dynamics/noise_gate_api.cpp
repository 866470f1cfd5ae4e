// Exported NGate functions.
#include "velotone/velotone.h"

#include "dynamics/noise_gate.h"
#include "frame/c_api.h"

using namespace velotone;

extern "C" {

// Arguments are not checked here: a rate of 0 or a channel count outside 1..8 makes the NoiseGate
// constructor throw inside capi::create.
VT_API VtNGate* NewNGate(uint32_t sampleRate, int32_t channels) {
    return capi::create<VtNGate, NoiseGate>(sampleRate, channels);
}

VT_API void NGate_setparam(VtNGate* h, int32_t index, float value) {
    capi::call<NoiseGate>(h, [&](NoiseGate& g) { g.setParam(index, value); });
}

// Both buffers hold frames * channels floats: 480 stereo frames are 960 values.
VT_API void NGate_process(VtNGate* h, const float* input, float* output, uint32_t frames) {
    capi::call<NoiseGate>(h, [&](NoiseGate& g) { g.process(input, output, frames); });
}

VT_API void NGate_reset(VtNGate* h) {
    capi::call<NoiseGate>(h, [](NoiseGate& g) { g.reset(); });
}

VT_API void DeleteNGate(VtNGate* h) {
    capi::destroy<NoiseGate>(h);
}

} // extern "C"
