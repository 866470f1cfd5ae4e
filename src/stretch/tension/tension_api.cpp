// Exported TensionDSP functions: thin shims over TensionDsp through the C boundary guard.
#include "frame/c_api.h"
#include "stretch/tension/tension_dsp.h"
#include "velotone/velotone.h"

using velotone::TensionDsp;
namespace capi = velotone::capi;

extern "C" {

VT_API VtTensionDSP* NewTensionDSP(int32_t channels, float sampleRate, int32_t mode,
                                   int32_t quality, TensionReadCallback read, void* readUser) {
    return capi::create<VtTensionDSP, TensionDsp>(channels, sampleRate, mode, quality, read,
                                                  readUser);
}

VT_API int32_t TensionDSP_set(VtTensionDSP* h, int32_t id, double value) {
    return capi::callOr<TensionDsp>(h, TensionDsp::kNoObject,
                                    [&](TensionDsp& t) { return t.set(id, value); });
}

VT_API void TensionDSP_setevent(VtTensionDSP* h, TensionPositionCallback cb, void* user) {
    capi::call<TensionDsp>(h, [&](TensionDsp& t) { t.setEvent(cb, user); });
}

VT_API void TensionDSP_setpostproc(VtTensionDSP* h, TensionPositionCallback cb, void* user) {
    capi::call<TensionDsp>(h, [&](TensionDsp& t) { t.setPostproc(cb, user); });
}

VT_API int32_t TensionDSP_process(VtTensionDSP* h, float* out, int32_t frames) {
    const int32_t result =
        capi::callOr<TensionDsp>(h, 0, [&](TensionDsp& t) { return t.process(out, frames); });
    // A DeleteTensionDSP from inside a callback of this call is carried out now.
    if (h != nullptr) {
        TensionDsp* t = capi::fromHandle<TensionDsp>(h);
        if (t->releasePending() && !t->inProcess())
            capi::destroy<TensionDsp>(h);
    }
    return result;
}

VT_API void TensionDSP_flush(VtTensionDSP* h, bool full) {
    capi::call<TensionDsp>(h, [&](TensionDsp& t) { t.flush(full); });
}

VT_API void DeleteTensionDSP(VtTensionDSP* h) {
    if (h == nullptr)
        return;
    if (capi::fromHandle<TensionDsp>(h)->requestRelease())
        capi::destroy<TensionDsp>(h);
}

} // extern "C"
