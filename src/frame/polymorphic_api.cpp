// The one deleting entry of the polymorphic families. Every handle of these families points at
// the shared base, so any of them is released through its virtual destructor whichever name the
// host calls.
#include "velotone/velotone.h"

#include "frame/polymorphic.h"

namespace {

void deleteAny(void* handle) noexcept {
    velotone::deletePolymorphic(static_cast<velotone::PolymorphicObject*>(handle));
}

} // namespace

extern "C" {

VT_API void DeleteDSP(void* handle) {
    deleteAny(handle);
}
VT_API void DeleteBPM(void* handle) {
    deleteAny(handle);
}
VT_API void DeleteBPM2(void* handle) {
    deleteAny(handle);
}
VT_API void DeleteLoudness(void* handle) {
    deleteAny(handle);
}

} // extern "C"
