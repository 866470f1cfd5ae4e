// The SSE3 RealFft passes VEX-encoded: only 128-bit operations, the same ones in the same order,
// so the results equal the SSE3 build bit for bit. Runs only after the processor and the
// operating system reported AVX. Every header is included before the target switch, so no
// shared inline function is compiled for AVX.
#include <pmmintrin.h>

#include <cstring>

#include "analysis/fft/real_fft_engines.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC target("avx")
#endif

#define VELOTONE_RFFT_NS rfft_avx
#include "analysis/fft/real_fft_sse3_kernels.h"

namespace velotone {

const RealFftKernels& realFftKernelsAvx() noexcept {
    static const RealFftKernels table = rfft_avx::makeKernels();
    return table;
}

} // namespace velotone

#if defined(__clang__)
#pragma clang attribute pop
#endif
