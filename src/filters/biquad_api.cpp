// Exported Biquad functions: thin shims over Biquad through the one C-boundary guard.
#include "velotone/velotone.h"

#include "filters/biquad.h"
#include "frame/c_api.h"

using namespace velotone;

extern "C" {

VT_API VtBiquad* NewBiquad(int32_t channels) {
    if (!Biquad::accepts(channels))
        return nullptr;
    return capi::create<VtBiquad, Biquad>(channels);
}

VT_API void Biquad_set(VtBiquad* h, int32_t type, double frequency, double q, double gainDb) {
    capi::call<Biquad>(h, [&](Biquad& b) { b.set(type, frequency, q, gainDb); });
}

VT_API void Biquad_process(VtBiquad* h, float* const* channelBuffers, int32_t frames) {
    capi::call<Biquad>(h, [&](Biquad& b) { b.process(channelBuffers, frames); });
}

VT_API void Biquad_processinterleaved(VtBiquad* h, float* buffer, int32_t frames) {
    capi::call<Biquad>(h, [&](Biquad& b) { b.processInterleaved(buffer, frames); });
}

VT_API void Biquad_flush(VtBiquad* h) {
    capi::call<Biquad>(h, [](Biquad& b) { b.flush(); });
}

VT_API int32_t Biquad_getchannels(VtBiquad* h) {
    return capi::callOr<Biquad>(h, int32_t{0}, [](Biquad& b) { return b.channels(); });
}

VT_API void DeleteBiquad(VtBiquad* h) {
    capi::destroy<Biquad>(h);
}

} // extern "C"
