// Exported byte-buffer converters: NewSRC, NewSRC2 and the entry points they share.
#include "velotone/velotone.h"

#include "frame/c_api.h"
#include "resample/rational_resampler.h"
#include "resample/src_handle.h"

using namespace velotone;

// Ties the planner's memory limit to the constant in the public header: changing one without the
// other stops the build.
static_assert(RationalPlan::kMaxBytes == VT_SRC_MAX_PLAN_BYTES);

namespace {

void srcProcess(VtSrc* h, const void* input, uint32_t inputBytes, void* output,
                uint32_t* outputBytes) {
    // Zeroed before the handle is used, so the caller reads 0 rather than an old value when
    // process does not get to set it.
    if (outputBytes != nullptr)
        *outputBytes = 0;
    capi::call<SrcHandle>(h,
                          [&](SrcHandle& s) { s.process(input, inputBytes, output, outputBytes); });
}

// Takes no input: what comes out is the rest the handle still holds, and the count is cleared
// first as in srcProcess.
void srcFlush(VtSrc* h, void* output, uint32_t* outputBytes) {
    if (outputBytes != nullptr)
        *outputBytes = 0;
    capi::call<SrcHandle>(h, [&](SrcHandle& s) { s.flush(output, outputBytes); });
}

void srcDelete(VtSrc* h) {
    capi::destroy<SrcHandle>(h);
}

} // namespace

extern "C" {

VT_API VtSrc* NewSRC(int32_t inRate, int32_t outRate, int32_t inChannels, int32_t outChannels,
                     int32_t inFormat, int32_t outFormat, int32_t attenuationDb,
                     int32_t maxTransitionHz, int32_t baseLength) {
    // Nine plain integers select the SrcHandle constructor that takes the filter design arguments.
    return capi::create<VtSrc, SrcHandle>(inRate, outRate, inChannels, outChannels, inFormat,
                                          outFormat, attenuationDb, maxTransitionHz, baseLength);
}

// The plan is what NewSRC builds from; for one channel (more channels only need more memory).
VT_API int32_t SRC_supported(int32_t inRate, int32_t outRate, int32_t attenuationDb,
                             int32_t maxTransitionHz, int32_t baseLength) {
    // Equal rates need no plan, so the filter arguments are not looked at: 48000 to 48000 gives 1
    // whatever they are, 0 to 0 gives 0.
    if (inRate == outRate)
        return inRate >= 1 ? 1 : 0;
    RationalPlan plan;
    // Only the verdict is kept and the plan is dropped. Since a plan's bytes are capped, a yes for
    // one channel does not promise that a high channel count fits too.
    return planRational(inRate, outRate, 1, attenuationDb, maxTransitionHz, baseLength, plan) ? 1
                                                                                              : 0;
}

VT_API VtSrc* NewSRC2(int32_t inRate, int32_t outRate, int32_t inChannels, int32_t outChannels,
                      int32_t inFormat, int32_t outFormat, int32_t lowPrecision) {
    // The HighQuality tag picks the other constructor. The result is still a SrcHandle, which is
    // why both families of entry points can share the helpers above.
    return capi::create<VtSrc, SrcHandle>(SrcHandle::HighQuality{}, inRate, outRate, inChannels,
                                          outChannels, inFormat, outFormat, lowPrecision);
}

VT_API void SRC_process(VtSrc* h, const void* input, uint32_t inputBytes, void* output,
                        uint32_t* outputBytes) {
    srcProcess(h, input, inputBytes, output, outputBytes);
}
// Same path as SRC_process; any difference in conversion comes from how the handle was created.
VT_API void SRC2_process(VtSrc* h, const void* input, uint32_t inputBytes, void* output,
                         uint32_t* outputBytes) {
    srcProcess(h, input, inputBytes, output, outputBytes);
}

VT_API void SRC_flush(VtSrc* h, void* output, uint32_t* outputBytes) {
    srcFlush(h, output, outputBytes);
}
VT_API void SRC2_flush(VtSrc* h, void* output, uint32_t* outputBytes) {
    srcFlush(h, output, outputBytes);
}

// Gain and enable are passed on as given, so any rule about their range belongs in
// SrcHandle::normalize.
VT_API void SRC2_normalize(VtSrc* h, double gain, uint8_t enable) {
    capi::call<SrcHandle>(h, [&](SrcHandle& s) { s.normalize(gain, enable); });
}

VT_API void DeleteSRC(VtSrc* h) {
    srcDelete(h);
}
// Must keep destroying the same type that NewSRC2 creates, as DeleteSRC does for NewSRC.
VT_API void DeleteSRC2(VtSrc* h) {
    srcDelete(h);
}

} // extern "C"
