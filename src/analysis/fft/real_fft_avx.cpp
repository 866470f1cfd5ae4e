// The SSE3 RealFft passes VEX-encoded: only 128-bit operations, the same ones in the same order,
// so the results equal the SSE3 build bit for bit. Runs only after the processor and the
// operating system reported AVX.
#define VELOTONE_RFFT_NS rfft_avx
#include "analysis/fft/real_fft_sse3_kernels.h"

namespace velotone {

const RealFftKernels& realFftKernelsAvx() noexcept {
    static const RealFftKernels table = rfft_avx::makeKernels();
    return table;
}

} // namespace velotone
