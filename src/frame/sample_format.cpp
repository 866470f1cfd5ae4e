/*
 * Converts runs of samples between the storage formats and float one at a time, and picks the
 * scalar or SSE2 converter pair. The arithmetic sits in the inline helpers of sample_detail, which
 * the vector paths also use for their leftover samples, so a change there reaches both.
 */
#include "frame/sample_format.h"

#include <cstring>

namespace velotone {

using namespace sample_detail;

int bytesPerSample(int8_t format) noexcept {
    switch (format) {
    case kFormatU8:
        return 1;
    case kFormatS16:
        return 2;
    case kFormatS24:
        return 3;
    case kFormatS32:
        return 4;
    case kFormatF32:
        return 4;
    default:
        return 0;
    }
}

int32_t fromFloatOne(float x, int8_t format) noexcept {
    return quantizeOne(x, format);
}

void toFloatScalar(const void* src, float* dst, int8_t format, int32_t count) noexcept {
    if (count <= 0)
        return;
    const auto* b = static_cast<const uint8_t*>(src);
    // One loop per code so that each stays a simple, vectorisable loop.
    switch (format) {
    case kFormatU8:
        // Byte 0 becomes -1.0, 128 becomes 0.0 and 255 becomes 0.9921875.
        for (int32_t i = 0; i < count; ++i)
            store<float>(dst, i, toFloatOne(b, kFormatU8, i));
        break;
    case kFormatS16:
        for (int32_t i = 0; i < count; ++i)
            store<float>(dst, i, toFloatOne(b, kFormatS16, i));
        break;
    case kFormatS24:
        // The three bytes land in the top of a 32-bit word, which puts the sign in bit 31: bytes
        // 00 00 40 read as 0x40000000, or 0.5.
        for (int32_t i = 0; i < count; ++i)
            store<float>(dst, i, toFloatOne(b, kFormatS24, i));
        break;
    case kFormatS32:
        for (int32_t i = 0; i < count; ++i)
            store<float>(dst, i, toFloatOne(b, kFormatS32, i));
        break;
    case kFormatF32:
        std::memcpy(dst, src, sizeof(float) * size_t(count));
        break;
    default:
        // An invalid code yields silence rather than leaving dst unset.
        std::memset(static_cast<void*>(dst), 0, sizeof(float) * size_t(count));
        break;
    }
}

void fromFloatScalar(const float* src, void* dst, int8_t format, int32_t count) noexcept {
    if (count <= 0)
        return;
    auto* b = static_cast<uint8_t*>(dst);
    switch (format) {
    case kFormatU8:
        // storeOne adds the offset of 128, so 0.0 is stored as byte 128.
        for (int32_t i = 0; i < count; ++i)
            storeOne(b, kFormatU8, i, quantizeOne(load<float>(src, i), kFormatU8));
        break;
    case kFormatS16:
        for (int32_t i = 0; i < count; ++i)
            storeOne(b, kFormatS16, i, quantizeOne(load<float>(src, i), kFormatS16));
        break;
    case kFormatS24:
        for (int32_t i = 0; i < count; ++i)
            storeOne(b, kFormatS24, i, quantizeOne(load<float>(src, i), kFormatS24));
        break;
    case kFormatS32:
        for (int32_t i = 0; i < count; ++i)
            storeOne(b, kFormatS32, i, quantizeOne(load<float>(src, i), kFormatS32));
        break;
    case kFormatF32:
        std::memcpy(dst, src, sizeof(float) * size_t(count));
        break;
    // With no known sample size for an invalid code, dst stays untouched.
    default:
        break;
    }
}

void fromFloatToInt32Scalar(const float* src, int32_t* dst, int8_t format, int32_t count) noexcept {
    // quantizeOne treats any code other than 1, 2 and 4 as 32-bit, so float and invalid codes must
    // be turned away first.
    if (count <= 0 || !isIntegerFormat(format))
        return;
    for (int32_t i = 0; i < count; ++i)
        store<int32_t>(dst, i, quantizeOne(load<float>(src, i), format));
}

SampleConverters selectSampleConverters(bool sse2) noexcept {
    // One flag picks both directions, so a pair never mixes scalar and SSE2.
    if (sse2)
        return {&toFloatSse2, &fromFloatSse2};
    return {&toFloatScalar, &fromFloatScalar};
}

} // namespace velotone
