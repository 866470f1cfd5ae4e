#include "frame/cpu_features.h"

#include <cpuid.h>
#include <cstdint>

namespace velotone {

namespace {

// XGETBV is only executed after CPUID reported OSXSAVE. Inline assembly keeps this file free of
// -mxsave, which the intrinsic would need.
uint64_t readXcr0() noexcept {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

} // namespace

CpuFeatures queryCpuFeatures() noexcept {
    CpuFeatures f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        f.sse2 = (edx & (1u << 26)) != 0;
        f.sse3 = (ecx & 1u) != 0;
        const bool osxsave = (ecx & (1u << 27)) != 0;
        const bool avx = (ecx & (1u << 28)) != 0;
        f.avx = osxsave && avx && (readXcr0() & 0x6u) == 0x6u;
    }
    return f;
}

} // namespace velotone
