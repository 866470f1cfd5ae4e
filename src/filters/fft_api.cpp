// The FFT family: the handle is an FftEngine.
#include "filters/fft_engine.h"
#include "filters/fft_magnitude.h"
#include "frame/c_api.h"
#include "velotone/velotone.h"

using velotone::FftDirection;
using velotone::FftEngine;
using velotone::FftKind;
namespace capi = velotone::capi;

// The engine's kinds and directions are the header's codes.
static_assert(int32_t(FftKind::Real) == VT_FFT_REAL && int32_t(FftKind::Complex) == VT_FFT_COMPLEX);
static_assert(int32_t(FftDirection::Forward) == VT_FFT_FORWARD &&
              int32_t(FftDirection::Backward) == VT_FFT_BACKWARD);

extern "C" {

// Null when create() refuses the size: k in 32*k (real) or 16*k (complex) may have no prime factor
// above 5, so real 96 (k = 3) passes and 224 (k = 7) fails.
VT_API VtFFT* NewFFT(int32_t size, int32_t kind) {
    return capi::guardOr<VtFFT*>(nullptr, [&] {
        auto e = FftEngine::create(size, kind == VT_FFT_REAL ? FftKind::Real : FftKind::Complex);
        // release() hands ownership to the caller, who gives it back through DeleteFFT; a null
        // stays null.
        return reinterpret_cast<VtFFT*>(e.release());
    });
}

// Unscaled: forward then backward yields the input times size. Threads may share a handle only up
// to real 8192 or complex 4096, beyond which calls share the engine's own scratch.
VT_API void FFT_process(VtFFT* h, const float* input, float* output, int32_t direction) {
    capi::call<FftEngine>(h, [&](FftEngine& e) {
        // Every code other than VT_FFT_FORWARD runs backward.
        e.transform(input, output,
                    direction == VT_FFT_FORWARD ? FftDirection::Forward : FftDirection::Backward);
    });
}

// Needs no engine, hence no handle and no capi::call around it.
VT_API void FFT_magnitude(const float* spectrum, float* magnitudes, int32_t n) {
    velotone::fftMagnitudeScalar(spectrum, magnitudes, n);
}

VT_API void FFT_magnitude_sse2(const float* spectrum, float* magnitudes, int32_t n) {
    velotone::fftMagnitudeSse2(spectrum, magnitudes, n);
}

VT_API void DeleteFFT(VtFFT* h) {
    capi::destroy<FftEngine>(h);
}

} // extern "C"
