// Exported LACompressor functions.
#include "velotone/velotone.h"

#include "dynamics/la_compressor.h"
#include "frame/c_api.h"

using namespace velotone;

extern "C" {

// maxBlock sets the size of the buffers, not a limit on calls: longer ones are split.
VT_API VtLACompressor* NewLACompressor(int32_t sampleRate, int32_t channels, int32_t maxBlock) {
    return capi::create<VtLACompressor, LaCompressor>(sampleRate, channels, maxBlock);
}

VT_API void LACompressor_setparam(VtLACompressor* h, int32_t index, float value) {
    capi::call<LaCompressor>(h, [&](LaCompressor& c) { c.setParam(index, value); });
}

// input must be writable even with a separate output, since look-ahead stores the delayed audio in
// it.
VT_API void LACompressor_process(VtLACompressor* h, float* input, float* output, int32_t frames) {
    capi::call<LaCompressor>(h, [&](LaCompressor& c) { c.process(input, output, frames); });
}

VT_API void LACompressor_reset(VtLACompressor* h) {
    capi::call<LaCompressor>(h, [](LaCompressor& c) { c.reset(); });
}

// Follows the look-ahead switch: at 48000 Hz it is 240 frames with it on and 0 with it off.
VT_API int32_t LACompressor_getdelay(VtLACompressor* h) {
    return capi::callOr<LaCompressor>(h, int32_t(0), [](LaCompressor& c) { return c.delay(); });
}

// Evaluates the curve without touching the envelope: with the default settings 0 dB gives -8 dB.
VT_API double LACompressor_getsample(VtLACompressor* h, float levelDb) {
    return capi::callOr<LaCompressor>(h, 0.0,
                                      [&](LaCompressor& c) { return c.staticLevel(levelDb); });
}

VT_API void DeleteLACompressor(VtLACompressor* h) {
    capi::destroy<LaCompressor>(h);
}

} // extern "C"
