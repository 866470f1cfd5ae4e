// Sample-format conversion between the host's storage formats and float.
#pragma once

#include <cstdint>
#include <cstring>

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
// A NaN gives what x86 truncation leaves in the code's width: 0, or INT32_MIN for code 8.
int32_t fromFloatOne(float x, int8_t format) noexcept;

// Plain paths. Counts are samples; a count of zero or less writes nothing. Buffers need no
// alignment, not even to their element size.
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

namespace sample_detail {

// Element access through memcpy: hosts may pass buffers at any byte address.
template <class T> inline T load(const void* p, int32_t i) noexcept {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + sizeof(T) * size_t(i), sizeof(T));
    return v;
}
template <class T> inline void store(void* p, int32_t i, T v) noexcept {
    std::memcpy(static_cast<uint8_t*>(p) + sizeof(T) * size_t(i), &v, sizeof(T));
}

// The per-sample formulas shared by the plain paths and the head and tail of the vector paths.
inline float toFloatOne(const uint8_t* b, int8_t format, int32_t i) noexcept {
    switch (format) {
    case kFormatU8:
        return static_cast<float>(int(b[i]) - 128) * (1.0f / 128.0f);
    case kFormatS16:
        return static_cast<float>(load<int16_t>(b, i)) * (1.0f / 32768.0f);
    case kFormatS24: {
        const uint32_t w = (uint32_t(b[3 * size_t(i) + 2]) << 24) |
                           (uint32_t(b[3 * size_t(i) + 1]) << 16) |
                           (uint32_t(b[3 * size_t(i)]) << 8);
        return static_cast<float>(static_cast<int32_t>(w)) * 0x1p-31f;
    }
    case kFormatS32:
        return static_cast<float>(load<int32_t>(b, i)) * 0x1p-31f;
    case kFormatF32:
        return load<float>(b, i);
    default:
        return 0.0f;
    }
}

// Scale, clip, then add 0.5 in single precision and truncate toward zero.
template <int32_t Lowest, int32_t Highest>
inline int32_t quantize(float x, float scale, float lowest, float top) noexcept {
    const float v = x * scale;
    if (v <= lowest)
        return Lowest;
    if (v >= top)
        return Highest;
    if (v != v)
        return Lowest == INT32_MIN ? INT32_MIN : 0;
    return static_cast<int32_t>(v + 0.5f);
}

inline int32_t quantizeOne(float x, int8_t format) noexcept {
    switch (format) {
    case kFormatU8:
        return quantize<-128, 127>(x, 128.0f, -128.0f, 127.0f);
    case kFormatS16:
        return quantize<-32768, 32767>(x, 32768.0f, -32768.0f, 32767.0f);
    case kFormatS24:
        return quantize<-8388608, 8388607>(x, 8388608.0f, -8388608.0f, 8388607.0f);
    default:
        // 2147483647 has no float: the top test is against 2^31 itself.
        return quantize<INT32_MIN, INT32_MAX>(x, 2147483648.0f, -2147483648.0f, 2147483648.0f);
    }
}

// Stores one quantized sample of codes 1, 2, 4, 8 at index i.
inline void storeOne(uint8_t* b, int8_t format, int32_t i, int32_t q) noexcept {
    switch (format) {
    case kFormatU8:
        b[i] = static_cast<uint8_t>(q + 128);
        break;
    case kFormatS16:
        store<int16_t>(b, i, static_cast<int16_t>(q));
        break;
    case kFormatS24: {
        const auto u = static_cast<uint32_t>(q);
        b[3 * size_t(i)] = static_cast<uint8_t>(u);
        b[3 * size_t(i) + 1] = static_cast<uint8_t>(u >> 8);
        b[3 * size_t(i) + 2] = static_cast<uint8_t>(u >> 16);
        break;
    }
    default:
        store<int32_t>(b, i, q);
        break;
    }
}

inline bool isIntegerFormat(int8_t format) noexcept {
    return format == kFormatU8 || format == kFormatS16 || format == kFormatS24 ||
           format == kFormatS32;
}

} // namespace sample_detail

} // namespace velotone
