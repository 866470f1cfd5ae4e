// Exported libsoxr converters on float buffers.
#include "velotone/velotone.h"

#include "frame/c_api.h"
#include "resample/srcm.h"

using namespace velotone;

extern "C" {

VT_API int32_t init_SRCM(void) {
    initSrcm();
    return 0;
}

// Only blocks the creation of further handles. Processing and flushing do not look at the ready
// flag, so existing handles keep working and still have to be deleted.
VT_API void close_SRCM(void) {
    closeSrcm();
}

VT_API VtSrcm* NewSRCM(uint32_t inRate, uint32_t outRate, uint32_t channels, double phaseResponse,
                       double bandwidth, uint32_t allowAliasing, uint32_t lowPrecision) {
    if (!srcmReady())
        return nullptr;
    // Settings the engine rejects do not make the constructor throw. They leave a handle with 0
    // channels, whose calls return 0 and report no frames.
    return capi::create<VtSrcm, SrcmHandle>(inRate, outRate, channels, phaseResponse, bandwidth,
                                            allowAliasing, lowPrecision);
}

VT_API int32_t SRCM_process(VtSrcm* h, const float* input, float* output, uint32_t inFrames,
                            uint32_t outCapacity, uint32_t* inDone, uint32_t* outDone) {
    return capi::callOr<SrcmHandle>(h, int32_t(VT_SRCM_NULL_HANDLE), [&](SrcmHandle& s) {
        return int32_t(s.process(input, output, inFrames, outCapacity, inDone, outDone));
    });
}

VT_API int32_t SRCM_process_planar(VtSrcm* h, const float* const* input, float* const* output,
                                   uint32_t inFrames, uint32_t outCapacity, uint32_t* inDone,
                                   uint32_t* outDone) {
    return capi::callOr<SrcmHandle>(h, int32_t(VT_SRCM_NULL_HANDLE), [&](SrcmHandle& s) {
        return int32_t(s.processPlanar(input, output, inFrames, outCapacity, inDone, outDone));
    });
}

// The tail is not written anywhere here. It joins the held frames, and the caller collects it with
// process calls whose input is null, before feeding the next stream.
VT_API int32_t SRCM_flush(VtSrcm* h) {
    return capi::callOr<SrcmHandle>(h, int32_t(VT_SRCM_NULL_HANDLE),
                                    [&](SrcmHandle& s) { return int32_t(s.flush()); });
}

VT_API void DeleteSRCM(VtSrcm* h) {
    capi::destroy<SrcmHandle>(h);
}

} // extern "C"
