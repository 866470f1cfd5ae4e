// Packed paths of the sample-format converters (SSE2).
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "frame/sample_format.h"

namespace velotone {

using namespace sample_detail;

namespace {

// Samples to take one at a time before p is 16-byte aligned. A float buffer off a 4-byte
// boundary never gets there, so all of it goes the scalar way.
int32_t headUntilAligned(const void* p, int32_t count) noexcept {
    const auto a = reinterpret_cast<uintptr_t>(p);
    if (a % 4 != 0)
        return count;
    return std::min<int32_t>(count, int32_t(((16 - a % 16) % 16) / 4));
}

// Lane k of the result holds bytes 3k, 3k+1, 3k+2 of x in its top three bytes.
inline __m128i expand24(__m128i x) noexcept {
    const __m128i m0 = _mm_setr_epi32(int(0xFFFFFF00), 0, 0, 0);
    const __m128i m1 = _mm_setr_epi32(0, int(0xFFFFFF00), 0, 0);
    const __m128i m2 = _mm_setr_epi32(0, 0, int(0xFFFFFF00), 0);
    const __m128i m3 = _mm_setr_epi32(0, 0, 0, int(0xFFFFFF00));
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_slli_si128(x, 1), m0),
                                     _mm_and_si128(_mm_slli_si128(x, 2), m1)),
                        _mm_or_si128(_mm_and_si128(_mm_slli_si128(x, 3), m2),
                                     _mm_and_si128(_mm_slli_si128(x, 4), m3)));
}

// The low three bytes of each lane of q, packed into bytes 0..11.
inline __m128i compress24(__m128i q) noexcept {
    const __m128i k0 = _mm_setr_epi32(0x00FFFFFF, 0, 0, 0);
    const __m128i k1 = _mm_setr_epi32(int(0xFF000000), 0x0000FFFF, 0, 0);
    const __m128i k2 = _mm_setr_epi32(0, int(0xFFFF0000), 0x000000FF, 0);
    const __m128i k3 = _mm_setr_epi32(0, 0, int(0xFFFFFF00), 0);
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(q, k0), _mm_and_si128(_mm_srli_si128(q, 1), k1)),
                        _mm_or_si128(_mm_and_si128(_mm_srli_si128(q, 2), k2),
                                     _mm_and_si128(_mm_srli_si128(q, 3), k3)));
}

inline __m128i sext16lo(__m128i x) noexcept {
    return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
}
inline __m128i sext16hi(__m128i x) noexcept {
    return _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
}

} // namespace

void toFloatSse2(const void* src, float* dst, int8_t format, int32_t count) noexcept {
    if (count <= 0)
        return;
    if (format == kFormatF32 || !isIntegerFormat(format)) {
        toFloatScalar(src, dst, format, count);
        return;
    }
    const auto* b = static_cast<const uint8_t*>(src);
    // Every packed step is exact or rounds as the scalar conversion does, so the split only
    // serves speed; a destination off a 4-byte boundary simply gets unaligned stores.
    const int32_t head =
        reinterpret_cast<uintptr_t>(dst) % 4 != 0 ? 0 : headUntilAligned(dst, count);
    int32_t i = 0;
    for (; i < head; ++i)
        store<float>(dst, i, toFloatOne(b, format, i));
    auto* d = reinterpret_cast<uint8_t*>(dst);
    switch (format) {
    case kFormatU8: {
        const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(128);
        const __m128 scale = _mm_set1_ps(1.0f / 128.0f);
        for (; count - i >= 16; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            const __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), bias);
            const __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), bias);
            float* o = reinterpret_cast<float*>(d + 4 * size_t(i));
            _mm_storeu_ps(o, _mm_mul_ps(_mm_cvtepi32_ps(sext16lo(lo)), scale));
            _mm_storeu_ps(o + 4, _mm_mul_ps(_mm_cvtepi32_ps(sext16hi(lo)), scale));
            _mm_storeu_ps(o + 8, _mm_mul_ps(_mm_cvtepi32_ps(sext16lo(hi)), scale));
            _mm_storeu_ps(o + 12, _mm_mul_ps(_mm_cvtepi32_ps(sext16hi(hi)), scale));
        }
        break;
    }
    case kFormatS16: {
        const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
        for (; count - i >= 8; i += 8) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * size_t(i)));
            float* o = reinterpret_cast<float*>(d + 4 * size_t(i));
            _mm_storeu_ps(o, _mm_mul_ps(_mm_cvtepi32_ps(sext16lo(x)), scale));
            _mm_storeu_ps(o + 4, _mm_mul_ps(_mm_cvtepi32_ps(sext16hi(x)), scale));
        }
        break;
    }
    case kFormatS24: {
        const __m128 scale = _mm_set1_ps(0x1p-31f);
        // 8 samples are exactly 24 bytes: one 16-byte and one 8-byte load, nothing past the run.
        for (; count - i >= 8; i += 8) {
            const uint8_t* p = b + 3 * size_t(i);
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
            const __m128i upper =
                _mm_or_si128(_mm_srli_si128(first, 12), _mm_slli_si128(second, 4));
            float* o = reinterpret_cast<float*>(d + 4 * size_t(i));
            _mm_storeu_ps(o, _mm_mul_ps(_mm_cvtepi32_ps(expand24(first)), scale));
            _mm_storeu_ps(o + 4, _mm_mul_ps(_mm_cvtepi32_ps(expand24(upper)), scale));
        }
        break;
    }
    default: { // kFormatS32
        const __m128 scale = _mm_set1_ps(0x1p-31f);
        for (; count - i >= 8; i += 8) {
            const auto* p = reinterpret_cast<const __m128i*>(b + 4 * size_t(i));
            float* o = reinterpret_cast<float*>(d + 4 * size_t(i));
            _mm_storeu_ps(o, _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(p)), scale));
            _mm_storeu_ps(o + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(p + 1)), scale));
        }
        break;
    }
    }
    for (; i < count; ++i)
        store<float>(dst, i, toFloatOne(b, format, i));
}

void fromFloatSse2(const float* src, void* dst, int8_t format, int32_t count) noexcept {
    if (count <= 0)
        return;
    if (format == kFormatF32 || !isIntegerFormat(format)) {
        fromFloatScalar(src, dst, format, count);
        return;
    }
    auto* b = static_cast<uint8_t*>(dst);
    // The 32-bit body aligns its stores, the others their loads.
    const int32_t head = headUntilAligned(format == kFormatS32 ? dst : src, count);
    const int32_t rest = count - head;
    const int32_t group = format == kFormatU8 ? 16 : 8;
    int32_t bodyEnd = head + rest / group * group;
    if (format == kFormatS24) {
        // The scalar tail keeps the last rest mod 8 samples, or 8 when that is 0. Our stores
        // never pass the run's end anyway, but which samples round to nearest even is part of
        // the output hosts compare.
        const int32_t tail = rest % 8 == 0 ? 8 : rest % 8;
        bodyEnd = head + std::max<int32_t>(0, rest - tail);
    }

    int32_t i = 0;
    for (; i < head; ++i)
        storeOne(b, format, i, quantizeOne(load<float>(src, i), format));
    switch (format) {
    case kFormatU8: {
        const __m128 scale = _mm_set1_ps(128.0f);
        const __m128i bias = _mm_set1_epi8(char(0x80));
        for (; i < bodyEnd; i += 16) {
            const float* s = src + i;
            // min(x * s, top) keeps NaN at the top: minps returns its second operand then.
            const __m128i q0 =
                _mm_cvtps_epi32(_mm_min_ps(_mm_mul_ps(_mm_load_ps(s), scale), scale));
            const __m128i q1 =
                _mm_cvtps_epi32(_mm_min_ps(_mm_mul_ps(_mm_load_ps(s + 4), scale), scale));
            const __m128i q2 =
                _mm_cvtps_epi32(_mm_min_ps(_mm_mul_ps(_mm_load_ps(s + 8), scale), scale));
            const __m128i q3 =
                _mm_cvtps_epi32(_mm_min_ps(_mm_mul_ps(_mm_load_ps(s + 12), scale), scale));
            const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), _mm_add_epi8(bytes, bias));
        }
        break;
    }
    case kFormatS16: {
        const __m128 scale = _mm_set1_ps(32768.0f);
        for (; i < bodyEnd; i += 8) {
            const float* s = src + i;
            const __m128i q0 =
                _mm_cvtps_epi32(_mm_min_ps(_mm_mul_ps(_mm_load_ps(s), scale), scale));
            const __m128i q1 =
                _mm_cvtps_epi32(_mm_min_ps(_mm_mul_ps(_mm_load_ps(s + 4), scale), scale));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 2 * size_t(i)),
                             _mm_packs_epi32(q0, q1));
        }
        break;
    }
    case kFormatS24: {
        const __m128 scale = _mm_set1_ps(8388608.0f), hi = _mm_set1_ps(8388607.0f),
                     lo = _mm_set1_ps(-8388608.0f);
        for (; i < bodyEnd; i += 8) {
            const float* s = src + i;
            const __m128i q0 =
                _mm_cvtps_epi32(_mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_load_ps(s), scale), hi), lo));
            const __m128i q1 = _mm_cvtps_epi32(
                _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_load_ps(s + 4), scale), hi), lo));
            const __m128i a = compress24(q0), c = compress24(q1);
            uint8_t* o = b + 3 * size_t(i);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_or_si128(a, _mm_slli_si128(c, 12)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm_srli_si128(c, 4));
        }
        break;
    }
    default: { // kFormatS32
        const __m128 scale = _mm_set1_ps(2147483648.0f);
        for (; i < bodyEnd; i += 8) {
            const float* s = src + i;
            __m128i* o = reinterpret_cast<__m128i*>(b + 4 * size_t(i));
            for (int k = 0; k < 2; ++k) {
                const __m128 v = _mm_min_ps(_mm_mul_ps(_mm_loadu_ps(s + 4 * k), scale), scale);
                // cvtps2dq gives 0x80000000 at 2^31; flipping every bit makes it 0x7FFFFFFF.
                const __m128i top = _mm_castps_si128(_mm_cmpeq_ps(v, scale));
                _mm_store_si128(o + k, _mm_xor_si128(_mm_cvtps_epi32(v), top));
            }
        }
        break;
    }
    }
    for (; i < count; ++i)
        storeOne(b, format, i, quantizeOne(load<float>(src, i), format));
}

} // namespace velotone
