/*
 * Mixes two images by an opacity, or paints one colour over a rectangle in place, with a scalar
 * and an SSE2 routine for each job. The scalar helpers reproduce the packed arithmetic, 16-bit
 * wraparound and saturation included, and the SSE2 routines call them for the pixels left at the
 * end of a row. A change to a formula must therefore go into both the byte helper and its packed
 * counterpart, or a pixel's result would depend on its position in the row.
 */
#include "frame/pixel_blend.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstring>

namespace velotone {

namespace {

// Multipliers for the two images, wrapped to 16 bits as the lanes of the packed path hold them.
struct Weights {
    uint16_t first, second;
};

// trunc(opacity * 256) as the processor truncates (NaN and out-of-range give 0x80000000), both
// weights kept to 16 bits.
Weights weightsOf(double opacity) noexcept {
    const int32_t a = _mm_cvttsd_si32(_mm_set_sd(opacity * 256.0));
    // Opacity 0.25 gives 64 and 192. NaN gives 0 and 256, because the low 16 bits of 0x80000000
    // are 0, so the second image comes out unchanged.
    return {uint16_t(uint32_t(a)), uint16_t(256u - uint32_t(a))};
}

inline uint8_t blendByte(uint8_t a, uint8_t b, Weights w) noexcept {
    // The uint16_t casts and the cap below mirror _mm_mullo_epi16 and _mm_adds_epu16. For opacity
    // 0 to 1 neither takes effect, as the sum is at most 255 * 256 = 65280. Bytes 200 and 100 at
    // opacity 0.5 give 25600 + 12800 = 38400, which shifts down to 150.
    const uint32_t p = uint16_t(uint32_t(a) * w.first), q = uint16_t(uint32_t(b) * w.second);
    const uint32_t sum = p + q < 65535u ? p + q : 65535u;
    return uint8_t(sum >> 8);
}

inline void blendPixel(const uint8_t* a, const uint8_t* b, uint8_t* out, Weights w) noexcept {
    for (int k = 0; k < 4; ++k)
        out[k] = blendByte(a[k], b[k], w);
}

inline uint32_t paintByte(uint32_t p, uint32_t c, uint32_t alpha) noexcept {
    const uint32_t v = p * (255 - alpha) + c * alpha; // at most 65025: fits 16 bits
    // Equals v / 255 rounded down, without a division: p = 100, c = 200, alpha = 128 give v =
    // 38300, then (38300 + 150) >> 8 = 150.
    return (v + ((v + 257) >> 8)) >> 8;
}

inline uint32_t paintPixel(uint32_t pixel, uint32_t colour, uint32_t alpha) noexcept {
    uint32_t out = 0;
    for (int k = 0; k < 32; k += 8)
        out |= paintByte((pixel >> k) & 0xFF, (colour >> k) & 0xFF, alpha) << k;
    return out;
}

// The first pixel of the rectangle and the pixel step between rows.
struct Rect {
    uint32_t* start;
    ptrdiff_t rowStep;
    ptrdiff_t count;
};
Rect rectOf(int32_t left, int32_t right, int32_t top, uint32_t* image, int32_t stride) noexcept {
    // stride counts bytes, the steps count pixels: left 5, top 2, stride 400 start at pixel 205
    // with a rowStep of 100. The 64-bit casts keep the product and the difference from overflowing
    // int32_t.
    return {image + left + (int64_t(top) * stride) / 4, stride / 4,
            ptrdiff_t(int64_t(right) - int64_t(left))};
}

inline __m128i blendBytes16(__m128i a, __m128i b, __m128i wa, __m128i wb) noexcept {
    // Interleaving with zero widens the bytes to 16-bit lanes. After the shift each lane is at
    // most 255, so the final pack clamps nothing.
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo =
        _mm_srli_epi16(_mm_adds_epu16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), wa),
                                      _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), wb)),
                       8);
    const __m128i hi =
        _mm_srli_epi16(_mm_adds_epu16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), wa),
                                      _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), wb)),
                       8);
    return _mm_packus_epi16(lo, hi);
}

inline __m128i paint16(__m128i pixels, __m128i keep, __m128i colourTerm) noexcept {
    const __m128i zero = _mm_setzero_si128(), c257 = _mm_set1_epi16(0x0101);
    auto half = [&](__m128i p16) {
        // v is at most 65025 and v + 257 at most 65282, so no 16-bit addition here wraps.
        const __m128i v = _mm_add_epi16(_mm_mullo_epi16(p16, keep), colourTerm);
        return _mm_srli_epi16(_mm_add_epi16(v, _mm_srli_epi16(_mm_add_epi16(v, c257), 8)), 8);
    };
    return _mm_packus_epi16(half(_mm_unpacklo_epi8(pixels, zero)),
                            half(_mm_unpackhi_epi8(pixels, zero)));
}

} // namespace

void blendRgbaScalar(double opacity, int32_t width, int32_t height, const uint8_t* first,
                     int32_t firstStride, const uint8_t* second, int32_t secondStride,
                     uint8_t* output, int32_t outputStride) noexcept {
    if (width <= 0 || height <= 0)
        return;
    const Weights w = weightsOf(opacity);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* a = first + ptrdiff_t(y) * firstStride;
        const uint8_t* b = second + ptrdiff_t(y) * secondStride;
        uint8_t* o = output + ptrdiff_t(y) * outputStride;
        for (int32_t x = 0; x < width; ++x)
            blendPixel(a + 4 * x, b + 4 * x, o + 4 * x, w);
    }
}

void blendRgbaSse2(double opacity, int32_t width, int32_t height, const uint8_t* first,
                   int32_t firstStride, const uint8_t* second, int32_t secondStride,
                   uint8_t* output, int32_t outputStride) noexcept {
    if (width <= 0 || height <= 0)
        return;
    const Weights w = weightsOf(opacity);
    const __m128i wa = _mm_set1_epi16(short(w.first)), wb = _mm_set1_epi16(short(w.second));
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* a = first + ptrdiff_t(y) * firstStride;
        const uint8_t* b = second + ptrdiff_t(y) * secondStride;
        uint8_t* o = output + ptrdiff_t(y) * outputStride;
        int32_t x = 0;
        // A width of 7 takes one group of four here and three single pixels below. Unaligned loads
        // and stores leave pointers and strides free of any 16-byte rule.
        for (; width - x >= 4; x += 4) {
            const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 4 * x));
            const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 4 * x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4 * x), blendBytes16(pa, pb, wa, wb));
        }
        // The row's last pixels one at a time: nothing past width is read or written.
        for (; x < width; ++x)
            blendPixel(a + 4 * x, b + 4 * x, o + 4 * x, w);
    }
}

void alphaBlendScalar(int32_t left, int32_t right, int32_t top, int32_t height, int32_t stride,
                      uint32_t* image, uint32_t colour, uint8_t alpha) noexcept {
    if (right <= left || height <= 0)
        return;
    const Rect r = rectOf(left, right, top, image, stride);
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = r.start + ptrdiff_t(y) * r.rowStep;
        for (ptrdiff_t x = 0; x < r.count; ++x)
            row[x] = paintPixel(row[x], colour, alpha);
    }
}

void alphaBlendSse2(int32_t left, int32_t right, int32_t top, int32_t height, int32_t stride,
                    uint32_t* image, uint32_t colour, uint8_t alpha) noexcept {
    if (right <= left || height <= 0)
        return;
    const Rect r = rectOf(left, right, top, image, stride);
    const __m128i zero = _mm_setzero_si128();
    const __m128i keep = _mm_set1_epi16(short(255 - alpha));
    // The colour's share is the same for every pixel, so it is computed once. Its four bytes fill
    // the eight lanes twice, matching the two pixels in each half that paint16 widens.
    const __m128i colourTerm = _mm_mullo_epi16(_mm_unpacklo_epi8(_mm_set1_epi32(int(colour)), zero),
                                               _mm_set1_epi16(short(alpha)));
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = r.start + ptrdiff_t(y) * r.rowStep;
        ptrdiff_t x = 0;
        // A row of 15 pixels is painted as 8 + 4 + 3.
        for (; r.count - x >= 8; x += 8) {
            auto* p = reinterpret_cast<__m128i*>(row + x);
            const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
            _mm_storeu_si128(p, paint16(a, keep, colourTerm));
            _mm_storeu_si128(p + 1, paint16(b, keep, colourTerm));
        }
        for (; r.count - x >= 4; x += 4) {
            auto* p = reinterpret_cast<__m128i*>(row + x);
            _mm_storeu_si128(p, paint16(_mm_loadu_si128(p), keep, colourTerm));
        }
        for (; x < r.count; ++x)
            row[x] = paintPixel(row[x], colour, alpha);
    }
}

} // namespace velotone
