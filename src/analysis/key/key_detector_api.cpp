// Exported key detector.
#include "velotone/velotone.h"

#include "analysis/key/key_detector.h"
#include "analysis/key/key_scorer.h"
#include "frame/c_api.h"

using namespace velotone;

extern "C" {

VT_API VtKeyDetector* NewKeyDetector(int32_t channels, int32_t sampleRate) {
    return capi::create<VtKeyDetector, KeyDetector>(channels, sampleRate);
}

VT_API void KeyDetector_write(VtKeyDetector* h, const float* samples, int32_t count) {
    capi::call<KeyDetector>(h, [&](KeyDetector& k) { k.write(samples, count); });
}

VT_API int32_t KeyDetector_value(VtKeyDetector* h) {
    return capi::callOr<KeyDetector>(h, int32_t(VT_KEY_NONE),
                                     [](KeyDetector& k) { return k.value(); });
}

VT_API void DeleteKeyDetector(VtKeyDetector* h) {
    capi::destroy<KeyDetector>(h);
}

} // extern "C"
