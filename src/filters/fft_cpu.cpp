#include "filters/fft_kernel_table.h"

namespace velotone {

// The compiler's check covers both the processor bit and the operating system's AVX state.
bool fftAvxUsable() noexcept {
    return __builtin_cpu_supports("avx");
}

} // namespace velotone
