// Exported Declicker functions.
#include "velotone/velotone.h"

#include "frame/c_api.h"
#include "restore/declicker.h"

using namespace velotone;

// Declicker::setParam's slots are the header's.
static_assert(VT_DECLICKER_THRESHOLD == 0 && VT_DECLICKER_MAX_GAP == 1 && VT_DECLICKER_ORDER == 2 &&
              Declicker::kParams == VT_DECLICKER_PARAMS);

extern "C" {

// The Declicker constructor throws std::invalid_argument for channels outside 1..8; sampleRate
// does not affect the processing.
VT_API VtDeclicker* NewDeclicker(int32_t sampleRate, int32_t channels) {
    return capi::create<VtDeclicker, Declicker>(sampleRate, channels);
}

// Index 0 is the threshold, 1 the maximum gap and 2 the order; order values above 1000 are
// ignored.
VT_API void Declicker_setparam(VtDeclicker* h, int32_t index, float value) {
    capi::call<Declicker>(h, [&](Declicker& d) { d.setParam(index, value); });
}

// output needs room for frames + N frames, since a call can also complete a block begun by earlier
// ones, and must not overlap input.
VT_API int32_t Declicker_process(VtDeclicker* h, const float* input, float* output,
                                 int32_t frames) {
    // The fallback of 0 reads as no frames written.
    return capi::callOr<Declicker>(h, int32_t(0),
                                   [&](Declicker& d) { return d.process(input, output, frames); });
}

// A null padding is valid and completes the pending block with silence; output needs room for 2N
// frames.
VT_API int32_t Declicker_flush(VtDeclicker* h, const float* padding, float* output) {
    return capi::callOr<Declicker>(h, int32_t(0),
                                   [&](Declicker& d) { return d.flush(padding, output); });
}

VT_API void Declicker_reset(VtDeclicker* h) {
    capi::call<Declicker>(h, [](Declicker& d) { d.reset(); });
}

// Gives N in frames, which callers need to size output: at N = 2416, flush needs room for 4832
// frames.
VT_API int32_t Declicker_getdelay(VtDeclicker* h) {
    return capi::callOr<Declicker>(h, int32_t(0), [](Declicker& d) { return d.delay(); });
}

// h must not be passed to any function here afterwards.
VT_API void DeleteDeclicker(VtDeclicker* h) {
    capi::destroy<Declicker>(h);
}

} // extern "C"
