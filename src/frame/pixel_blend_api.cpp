// Exported pixel blending. Both functions are stateless and cannot throw.
#include "velotone/velotone.h"

#include "frame/pixel_blend.h"

using namespace velotone;

extern "C" {

// Passes both exported calls unchanged to the SSE2 routines, whose output equals that of their
// scalar twins byte for byte. The checks for empty sizes happen there, so a width or height of
// zero or less writes nothing.
VT_API void BlendRgba(double opacity, int32_t width, int32_t height, const uint8_t* first,
                      int32_t firstStride, const uint8_t* second, int32_t secondStride,
                      uint8_t* output, int32_t outputStride) {
    blendRgbaSse2(opacity, width, height, first, firstStride, second, secondStride, output,
                  outputStride);
}

VT_API void AlphaBlendSSE(int32_t left, int32_t right, int32_t top, int32_t height, int32_t stride,
                          uint32_t* image, uint32_t colour, uint8_t alpha) {
    alphaBlendSse2(left, right, top, height, stride, image, colour, alpha);
}

} // extern "C"
