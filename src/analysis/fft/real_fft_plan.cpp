/*
 * Prepares what a real FFT of n points reads while running: the stages of a complex transform of n
 * / 2 points, or n / 4 in each of two lanes, and one table with their factors. build first walks
 * the sizes to record offsets, then allocates once and fills the table. Both walks must advance by
 * the same amounts, or the passes read the wrong factors.
 */
#include "analysis/fft/real_fft_plan.h"

#include <stdexcept>

#include "filters/fft_unit_root.h"

namespace velotone {

bool isRealFftSize(uint32_t n) noexcept {
    return n >= 2 && (n & (n - 1)) == 0;
}

RealFftPlan RealFftPlan::build(uint32_t n, int lanes) {
    if (!isRealFftSize(n) || (lanes == 2 && n < 16))
        throw std::invalid_argument("RealFft size must be a power of two >= 2");
    RealFftPlan p;
    p.n = n;
    p.half = n / 2;
    p.lanes = lanes;
    const uint32_t M = p.half / uint32_t(lanes); // points of each lane transform
    std::size_t doubles = 0;
    int s = 1;
    // Radix 4 is taken while it divides the rest, so at most one radix 2 stage follows. With n =
    // 16 and one lane, M = 8 gives radix 4 at offset 0, radix 2 at offset 12 and splitTw = 14.
    for (uint32_t rest = M; rest > 1;) {
        const int radix = rest % 4 == 0 ? 4 : 2;
        const int m = int(M) / (s * radix);
        p.stages.push_back({radix, s, m, doubles});
        doubles += 2 * std::size_t(m) * std::size_t(radix - 1);
        s *= radix;
        rest /= uint32_t(radix);
    }
    p.splitTw = doubles;
    doubles += 2 * std::size_t(p.half / 2);
    if (lanes == 2) {
        p.joinRe = doubles;
        doubles += p.half / 2;
        p.joinIm = doubles;
        doubles += p.half / 2;
    }
    p.tables = AlignedBuffer<double>(doubles);
    double* t = p.tables.data();
    for (const Stage& st : p.stages) {
        double* w = t + st.tw;
        const uint64_t len = uint64_t(st.radix) * uint64_t(st.m);
        for (int q = 0; q < st.m; ++q)
            for (int r = 1; r < st.radix; ++r, w += 2)
                unitRoot(uint64_t(q) * uint64_t(r), len, w[0], w[1]);
    }
    // Starts at 1 because bin 0 is handled without a factor; entry k - 1 belongs to bin k.
    for (uint32_t k = 1; k <= p.half / 2; ++k)
        unitRoot(k, n, t[p.splitTw + 2 * (k - 1)], t[p.splitTw + 2 * (k - 1) + 1]);
    if (lanes == 2)
        for (uint32_t k = 0; k < p.half / 2; ++k)
            unitRoot(k, p.half, t[p.joinRe + k], t[p.joinIm + k]);
    return p;
}

} // namespace velotone
