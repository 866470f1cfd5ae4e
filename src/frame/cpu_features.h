// Processor-feature query: objects that choose a vector path check once, at creation.
#pragma once

namespace velotone {

struct CpuFeatures {
    bool sse2 = false;
    bool sse3 = false;
};

// CPUID leaf 1: SSE2 is EDX bit 26, SSE3 is ECX bit 0.
CpuFeatures queryCpuFeatures() noexcept;

} // namespace velotone
