// Exported sample-format converters: the format code is the low byte of the argument.
#include "velotone/velotone.h"

#include "frame/sample_format.h"

using namespace velotone;

// The internal format codes are the header's.
static_assert(int32_t(kFormatU8) == VT_FORMAT_UINT8 && int32_t(kFormatS16) == VT_FORMAT_INT16 &&
              int32_t(kFormatS24) == VT_FORMAT_INT24 && int32_t(kFormatS32) == VT_FORMAT_INT32 &&
              int32_t(kFormatF32) == VT_FORMAT_FLOAT32);

extern "C" {

// Exposes the scalar and SSE2 converters under C names, narrowing the format code and passing the
// rest through. A code of 0x102 thus acts as 2, and a count of zero or less writes nothing.
VT_API void convertToFloat(const void* src, float* dst, int32_t format, int32_t count) {
    toFloatScalar(src, dst, static_cast<int8_t>(format), count);
}

VT_API void convertToFloat_SSE2(const void* src, float* dst, int32_t format, int32_t count) {
    toFloatSse2(src, dst, static_cast<int8_t>(format), count);
}

VT_API void convertFromFloat(const float* src, void* dst, int32_t format, int32_t count) {
    fromFloatScalar(src, dst, static_cast<int8_t>(format), count);
}

// Can differ from convertFromFloat by one step on ties: a scaled 16-bit value of 2.5 becomes 2 in
// the vector body but 3 in the scalar path.
VT_API void convertFromFloat_SSE2(const float* src, void* dst, int32_t format, int32_t count) {
    fromFloatSse2(src, dst, static_cast<int8_t>(format), count);
}

// Samples keep the range of the chosen format, so code 1 gives -128 to 127 without the offset.
VT_API void convertFromFloatToInt32(const float* src, int32_t* dst, int32_t format, int32_t count) {
    fromFloatToInt32Scalar(src, dst, static_cast<int8_t>(format), count);
}

} // extern "C"
