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
    return capi::callOr<TensionDsp>(h, int32_t{VT_TENSION_NO_OBJECT},
                                    [&](TensionDsp& t) { return t.set(id, value); });
}

VT_API void TensionDSP_setevent(VtTensionDSP* h, TensionPositionCallback cb, void* user) {
    capi::call<TensionDsp>(h, [&](TensionDsp& t) { t.setEvent(cb, user); });
}

VT_API void TensionDSP_setpostproc(VtTensionDSP* h, TensionPositionCallback cb, void* user) {
    capi::call<TensionDsp>(h, [&](TensionDsp& t) { t.setPostproc(cb, user); });
}

// Hands processOwned() a pointer instead of calling process() on t, because a callback may release
// the object during the call. It is then deleted after process() has returned, so the lambda must
// not touch t afterwards.
VT_API int32_t TensionDSP_process(VtTensionDSP* h, float* out, int32_t frames) {
    return capi::callOr<TensionDsp>(
        h, 0, [&](TensionDsp& t) { return TensionDsp::processOwned(&t, out, frames); });
}

VT_API void TensionDSP_flush(VtTensionDSP* h, bool full) {
    capi::call<TensionDsp>(h, [&](TensionDsp& t) { t.flush(full); });
}

// Leaves the decision to release(): outside a process call the object is deleted here, while a
// call from the read, event or postproc callback just marks it, and the process call still running
// frees it on its way out.
VT_API void DeleteTensionDSP(VtTensionDSP* h) {
    TensionDsp::release(capi::fromHandle<TensionDsp>(h));
}

} // extern "C"
