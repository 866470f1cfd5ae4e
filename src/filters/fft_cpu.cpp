#include "filters/fft_kernel_table.h"

namespace velotone {

// The compiler's check covers both the processor bit and the operating system's AVX state. The
// init call makes it valid even when an engine is created from a static constructor.
bool fftAvxUsable() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

} // namespace velotone
