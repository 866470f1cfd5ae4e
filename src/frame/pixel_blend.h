// Pixel blending for the host's displays: 32-bit pixels whose four bytes are treated alike.
// Each packed routine has a plain twin with identical results.
#pragma once

#include <cstdint>

namespace velotone {

// output = (first * a + second * (256 - a)) >> 8 per byte, a = trunc(opacity * 256), products
// kept to 16 bits, their sum saturated at 65535. Exactly width pixels of each row are touched.
void blendRgbaScalar(double opacity, int32_t width, int32_t height, const uint8_t* first,
                     int32_t firstStride, const uint8_t* second, int32_t secondStride,
                     uint8_t* output, int32_t outputStride) noexcept;
void blendRgbaSse2(double opacity, int32_t width, int32_t height, const uint8_t* first,
                   int32_t firstStride, const uint8_t* second, int32_t secondStride,
                   uint8_t* output, int32_t outputStride) noexcept;

// Paints colour with the given alpha over right - left pixels of height rows, in place:
// v = P * (255 - alpha) + C * alpha, new byte (v + ((v + 257) >> 8)) >> 8.
void alphaBlendScalar(int32_t left, int32_t right, int32_t top, int32_t height, int32_t stride,
                      uint32_t* image, uint32_t colour, uint8_t alpha) noexcept;
void alphaBlendSse2(int32_t left, int32_t right, int32_t top, int32_t height, int32_t stride,
                    uint32_t* image, uint32_t colour, uint8_t alpha) noexcept;

} // namespace velotone
