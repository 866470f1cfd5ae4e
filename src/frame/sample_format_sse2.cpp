#include "frame/sample_format.h"

namespace velotone {

// Placeholder until the packed paths land: the scalar path.
void toFloatSse2(const void* src, float* dst, int8_t format, int32_t count) noexcept {
    toFloatScalar(src, dst, format, count);
}

void fromFloatSse2(const float* src, void* dst, int8_t format, int32_t count) noexcept {
    fromFloatScalar(src, dst, format, count);
}

} // namespace velotone
