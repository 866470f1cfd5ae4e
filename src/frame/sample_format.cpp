#include "frame/sample_format.h"

#include <cstring>

namespace velotone {

int bytesPerSample(int8_t format) noexcept {
    switch (format) {
    case kFormatU8: return 1;
    case kFormatS16: return 2;
    case kFormatS24: return 3;
    case kFormatS32: return 4;
    case kFormatF32: return 4;
    default: return 0;
    }
}

void toFloatScalar(const void* src, float* dst, int8_t format, int32_t count) noexcept {
    if (count <= 0) return;
    const auto* b = static_cast<const uint8_t*>(src);
    switch (format) {
    case kFormatU8:
        for (int32_t i = 0; i < count; ++i) dst[i] = static_cast<float>(int(b[i]) - 128) * (1.0f / 128.0f);
        break;
    case kFormatS16:
        for (int32_t i = 0; i < count; ++i) {
            int16_t s;
            std::memcpy(&s, b + 2 * i, 2);
            dst[i] = static_cast<float>(s) * (1.0f / 32768.0f);
        }
        break;
    case kFormatS24:
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t w = (uint32_t(b[3 * i + 2]) << 24) | (uint32_t(b[3 * i + 1]) << 16) |
                               (uint32_t(b[3 * i]) << 8);
            dst[i] = static_cast<float>(static_cast<int32_t>(w)) * 0x1p-31f;
        }
        break;
    case kFormatS32:
        for (int32_t i = 0; i < count; ++i) {
            int32_t s;
            std::memcpy(&s, b + 4 * i, 4);
            dst[i] = static_cast<float>(s) * 0x1p-31f;
        }
        break;
    case kFormatF32: std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(count)); break;
    default:
        for (int32_t i = 0; i < count; ++i) dst[i] = 0.0f;
        break;
    }
}

namespace {

// Scale, clip, then add 0.5 in single precision and truncate toward zero.
template <int32_t Lowest, int32_t Highest>
inline int32_t quantize(float x, float scale, float lowest, float top) noexcept {
    const float v = x * scale;
    if (v <= lowest) return Lowest;
    if (v >= top) return Highest;
    return static_cast<int32_t>(v + 0.5f);
}

inline int32_t scalarValue(float x, int8_t format) noexcept {
    switch (format) {
    case kFormatU8: return quantize<-128, 127>(x, 128.0f, -128.0f, 127.0f);
    case kFormatS16: return quantize<-32768, 32767>(x, 32768.0f, -32768.0f, 32767.0f);
    case kFormatS24: return quantize<-8388608, 8388607>(x, 8388608.0f, -8388608.0f, 8388607.0f);
    default:
        return quantize<INT32_MIN, INT32_MAX>(x, 2147483648.0f, -2147483648.0f, 2147483648.0f);
    }
}

} // namespace

int32_t fromFloatOne(float x, int8_t format) noexcept { return scalarValue(x, format); }

void fromFloatScalar(const float* src, void* dst, int8_t format, int32_t count) noexcept {
    if (count <= 0) return;
    auto* b = static_cast<uint8_t*>(dst);
    switch (format) {
    case kFormatU8:
        for (int32_t i = 0; i < count; ++i) b[i] = static_cast<uint8_t>(scalarValue(src[i], format) + 128);
        break;
    case kFormatS16:
        for (int32_t i = 0; i < count; ++i) {
            const auto s = static_cast<int16_t>(scalarValue(src[i], format));
            std::memcpy(b + 2 * i, &s, 2);
        }
        break;
    case kFormatS24:
        for (int32_t i = 0; i < count; ++i) {
            const auto u = static_cast<uint32_t>(scalarValue(src[i], format));
            b[3 * i] = static_cast<uint8_t>(u);
            b[3 * i + 1] = static_cast<uint8_t>(u >> 8);
            b[3 * i + 2] = static_cast<uint8_t>(u >> 16);
        }
        break;
    case kFormatS32:
        for (int32_t i = 0; i < count; ++i) {
            const int32_t s = scalarValue(src[i], format);
            std::memcpy(b + 4 * i, &s, 4);
        }
        break;
    case kFormatF32: std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(count)); break;
    default: break;
    }
}

void fromFloatToInt32Scalar(const float* src, int32_t* dst, int8_t format, int32_t count) noexcept {
    if (count <= 0) return;
    if (format != kFormatU8 && format != kFormatS16 && format != kFormatS24 && format != kFormatS32)
        return;
    for (int32_t i = 0; i < count; ++i) dst[i] = scalarValue(src[i], format);
}

SampleConverters selectSampleConverters(bool sse2) noexcept {
    if (sse2) return {&toFloatSse2, &fromFloatSse2};
    return {&toFloatScalar, &fromFloatScalar};
}

} // namespace velotone
