// Exported SoundTouch tempo detector. DeleteBPM is the shared deleting entry
// (frame/polymorphic_api).
#include "velotone/velotone.h"

#include "analysis/bpm.h"
#include "frame/c_api.h"

using namespace velotone;

extern "C" {

VT_API VtBPM* NewBPM(int32_t channels, int32_t sampleRate) {
    return capi::create<VtBPM, Bpm>(channels, sampleRate);
}

VT_API void BPM_write(VtBPM* h, const float* samples, int32_t frames) {
    capi::call<Bpm>(h, [&](Bpm& b) { b.write(samples, frames); });
}

VT_API float BPM_value(VtBPM* h) {
    return capi::callOr<Bpm>(h, 0.0f, [](Bpm& b) { return b.value(); });
}

} // extern "C"
