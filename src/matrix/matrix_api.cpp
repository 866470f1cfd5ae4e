// Exported channel matrix: mixing objects and the default matrices.
#include "velotone/velotone.h"

#include "frame/c_api.h"
#include "matrix/channel_matrix.h"

using namespace velotone;

namespace {

// Double precision, unlike the float kMixLevel of mixing objects, so the two matrices can differ
// in the last digits.
constexpr double kDefaultMix = 0.7071067811865476;

int32_t defaultMatrix(uint64_t inLayout, uint64_t outLayout, double* matrix) noexcept {
    // Tested here because buildMatrix clears the matrix first. The caller must provide 64 x 64
    // doubles, 32768 bytes.
    if (matrix == nullptr)
        return VT_MATRIX_FAILED;
    return buildMatrix(inLayout, outLayout, kDefaultMix, kDefaultMix, kDefaultMix, 1.0, 1.0,
                       matrix);
}

} // namespace

extern "C" {

VT_API VtMatrix* NewMatrix(int32_t inChannels, int32_t outChannels, int32_t inLayout,
                           int32_t outLayout, const double* matrix, int32_t stride) {
    return capi::create<VtMatrix, ChannelMatrix>(inChannels, outChannels, inLayout, outLayout,
                                                 matrix, stride);
}

VT_API int32_t Matrix_process(VtMatrix* h, float* out, const float* in, int32_t frames) {
    capi::call<ChannelMatrix>(h, [&](ChannelMatrix& m) { m.process(out, in, frames); });
    // The result is 0 whatever process did; with frames of 0 or less, out stays untouched.
    return 0;
}

VT_API int32_t Matrix_process_planar(VtMatrix* h, float** out, float** in, int32_t frames) {
    capi::call<ChannelMatrix>(h, [&](ChannelMatrix& m) { m.processPlanar(out, in, frames); });
    return 0;
}

// Takes full 64-bit masks, so 0x18003F737 fits here but not in the 32-bit layouts of NewMatrix.
VT_API int32_t Matrix_getdefaultl(uint64_t inLayout, uint64_t outLayout, double* matrix) {
    return defaultMatrix(inLayout, outLayout, matrix);
}

VT_API int32_t Matrix_getdefaultc(int32_t inChannels, int32_t outChannels, double* matrix) {
    // A count without a table row, such as 9, becomes mask 0, which buildMatrix rejects, leaving a
    // zero matrix.
    return defaultMatrix(defaultLayout(inChannels), defaultLayout(outChannels), matrix);
}

VT_API void DeleteMatrix(VtMatrix* h) {
    capi::destroy<ChannelMatrix>(h);
}

} // extern "C"
