#include "analysis/fft/real_fft.h"

#include "analysis/fft/real_fft_engines.h"

namespace velotone {

RealFftSse3::~RealFftSse3() = default;

std::unique_ptr<RealFft> createRealFft(const CpuFeatures& cpu) {
    if (cpu.sse3)
        return std::make_unique<RealFftSse3>(cpu.avx ? realFftKernelsAvx() : realFftKernelsSse3());
    return std::make_unique<RealFftPlain>();
}

} // namespace velotone
