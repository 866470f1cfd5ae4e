// Exported key detector.
#include "velotone/velotone.h"

#include "analysis/key/key_detector.h"
#include "analysis/key/key_scorer.h"
#include "frame/c_api.h"

using namespace velotone;

// The scorer's codes are 2 * (semitones above A) + (1 for minor), in the header's order.
namespace {
// Entry i has to equal i. VT_KEY_C_MAJOR sits at index 6, as C is 3 semitones above A and major
// adds nothing: 2 * 3 + 0.
constexpr bool keyCodesInOrder() {
    constexpr int32_t codes[] = {
        VT_KEY_A_MAJOR,      VT_KEY_A_MINOR,      VT_KEY_B_FLAT_MAJOR, VT_KEY_B_FLAT_MINOR,
        VT_KEY_B_MAJOR,      VT_KEY_B_MINOR,      VT_KEY_C_MAJOR,      VT_KEY_C_MINOR,
        VT_KEY_D_FLAT_MAJOR, VT_KEY_D_FLAT_MINOR, VT_KEY_D_MAJOR,      VT_KEY_D_MINOR,
        VT_KEY_E_FLAT_MAJOR, VT_KEY_E_FLAT_MINOR, VT_KEY_E_MAJOR,      VT_KEY_E_MINOR,
        VT_KEY_F_MAJOR,      VT_KEY_F_MINOR,      VT_KEY_G_FLAT_MAJOR, VT_KEY_G_FLAT_MINOR,
        VT_KEY_G_MAJOR,      VT_KEY_G_MINOR,      VT_KEY_A_FLAT_MAJOR, VT_KEY_A_FLAT_MINOR};
    for (int32_t i = 0; i < 24; ++i)
        if (codes[i] != i)
            return false;
    return true;
}
} // namespace
// KeyDetector_value passes on the scorer's number without a lookup table, so reordered public
// constants would name the wrong keys; this stops the build instead.
static_assert(keyCodesInOrder() && kKeyNone == VT_KEY_NONE);

extern "C" {

VT_API VtKeyDetector* NewKeyDetector(int32_t channels, int32_t sampleRate) {
    return capi::create<VtKeyDetector, KeyDetector>(channels, sampleRate);
}

VT_API void KeyDetector_write(VtKeyDetector* h, const float* samples, int32_t count) {
    capi::call<KeyDetector>(h, [&](KeyDetector& k) { k.write(samples, count); });
}

// Not a passive read: value flushes the remainder, pads the buffered tail with zeros and leaves
// some of them in the stream. VT_KEY_NONE is also the scorer's answer when no key beats silence.
VT_API int32_t KeyDetector_value(VtKeyDetector* h) {
    return capi::callOr<KeyDetector>(h, int32_t(VT_KEY_NONE),
                                     [](KeyDetector& k) { return k.value(); });
}

VT_API void DeleteKeyDetector(VtKeyDetector* h) {
    capi::destroy<KeyDetector>(h);
}

} // extern "C"
