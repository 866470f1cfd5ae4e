/*
 * Builds the fftk kernel table on the first call and hands out that one object from then on.
 */
#include "filters/fft_kernels.h"

namespace velotone {

const FftKernelTable& fftKernelsSse() noexcept {
    static const FftKernelTable table = fftk::makeKernelTable();
    return table;
}

} // namespace velotone
