// The SSE3 passes of RealFftSse3 (built with -msse3, used only when the processor reports SSE3).
#include "analysis/fft/real_fft_engines.h"
#include "analysis/fft/real_fft_sse3_kernels.h"

namespace velotone {

const RealFftKernels& realFftKernelsSse3() noexcept {
    static const RealFftKernels table = rfft_sse3::makeKernels();
    return table;
}

} // namespace velotone
