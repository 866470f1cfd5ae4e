// Sample-format conversion between the host's storage formats and float.
#pragma once

#include <cstdint>

namespace velotone {

// Format codes: one bit set; anything else is invalid.
enum SampleFormat : int8_t {
    kFormatU8 = 1,
    kFormatS16 = 2,
    kFormatS24 = 4,
    kFormatS32 = 8,
    kFormatF32 = 16,
};

// Bytes per sample of a valid code, 0 for an invalid one.
int bytesPerSample(int8_t format) noexcept;

// One sample of codes 1, 2, 4, 8: scaled, clipped, + 0.5 truncated; integer range, no offset.
int32_t fromFloatOne(float x, int8_t format) noexcept;

// Plain paths. Counts are samples; a count of zero or less writes nothing.
void toFloatScalar(const void* src, float* dst, int8_t format, int32_t count) noexcept;
void fromFloatScalar(const float* src, void* dst, int8_t format, int32_t count) noexcept;
void fromFloatToInt32Scalar(const float* src, int32_t* dst, int8_t format, int32_t count) noexcept;

// Vector paths: toFloatSse2 is bit-identical to toFloatScalar; fromFloatSse2 rounds its aligned
// body to nearest even.
void toFloatSse2(const void* src, float* dst, int8_t format, int32_t count) noexcept;
void fromFloatSse2(const float* src, void* dst, int8_t format, int32_t count) noexcept;

// The pair of converters an object picks once, at creation.
struct SampleConverters {
    void (*toFloat)(const void*, float*, int8_t, int32_t) noexcept;
    void (*fromFloat)(const float*, void*, int8_t, int32_t) noexcept;
};
SampleConverters selectSampleConverters(bool sse2) noexcept;

} // namespace velotone
