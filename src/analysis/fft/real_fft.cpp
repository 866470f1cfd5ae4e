#include "analysis/fft/real_fft.h"

#include "analysis/fft/real_fft_engines.h"

namespace velotone {

std::unique_ptr<RealFft> createRealFft(const CpuFeatures& cpu) {
    if (cpu.sse3)
        return std::make_unique<RealFftSse3>();
    return std::make_unique<RealFftPlain>();
}

std::unique_ptr<RealFft> createRealFft() {
    return createRealFft(queryCpuFeatures());
}

} // namespace velotone
