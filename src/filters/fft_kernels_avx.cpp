// The SSE passes again with VEX encoding (three-operand forms, no register copies). Only 128-bit
// operations, the same ones in the same order, so results equal the SSE build bit for bit. Runs
// only after the processor and the operating system reported AVX. Built with -mavx, so this file
// includes nothing with inline functions outside its own namespace.
#define VELOTONE_FFTK_NS fftk_avx
#include "filters/fft_kernels.h"

namespace velotone {

const FftKernelTable& fftKernelsAvx() noexcept {
    static const FftKernelTable table = fftk_avx::makeKernelTable();
    return table;
}

} // namespace velotone
