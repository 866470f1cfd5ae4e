/*
 * Central deletion: the virtual destructor lets one delete serve every derived type.
 */
#include "frame/polymorphic.h"

namespace velotone {

void deletePolymorphic(PolymorphicObject* obj) noexcept {
    delete obj;
}

} // namespace velotone
