// The SSE passes again with VEX encoding (three-operand forms, no register copies). Only 128-bit
// operations, the same ones in the same order, so results equal the SSE build bit for bit. Runs
// only after the processor and the operating system reported AVX.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC target("avx")
#endif

#define VELOTONE_FFTK_NS fftk_avx
#include "filters/fft_kernels.h"

namespace velotone {

const FftKernelTable& fftKernelsAvx() noexcept {
    static const FftKernelTable table = fftk_avx::makeKernelTable();
    return table;
}

} // namespace velotone

#if defined(__clang__)
#pragma clang attribute pop
#endif
