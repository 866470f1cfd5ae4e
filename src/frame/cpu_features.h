// Processor-feature query: objects that choose a vector path check once, at creation, and their
// factories take a CpuFeatures so that tests can build every path.
#pragma once

namespace velotone {

struct CpuFeatures {
    bool sse2 = false;
    bool sse3 = false;
    bool avx = false; // the processor has AVX and the operating system saves the YMM state
};

// CPUID leaf 1: SSE2 is EDX bit 26, SSE3 is ECX bit 0, OSXSAVE ECX bit 27, AVX ECX bit 28; XGETBV
// register 0 then tells whether the OS enabled the XMM and YMM state (bits 1 and 2).
CpuFeatures queryCpuFeatures() noexcept;

} // namespace velotone
