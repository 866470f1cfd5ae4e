#include "frame/cpu_features.h"

#include <cpuid.h>

namespace velotone {

CpuFeatures queryCpuFeatures() noexcept {
    CpuFeatures f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        f.sse2 = (edx & (1u << 26)) != 0;
        f.sse3 = (ecx & 1u) != 0;
    }
    return f;
}

} // namespace velotone
