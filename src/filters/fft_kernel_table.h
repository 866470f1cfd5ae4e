// The passes of FftEngine for one instruction set, chosen once when an engine is created.
#pragma once

namespace velotone {

struct FftKernelTable {
    using StageFn = void (*)(const float*, float*, int s, int m, const float* twiddles);
    using JoinFn = void (*)(const float*, float*, int lanes, const float* twiddles);
    using SplitFn = void (*)(const float*, float*, int points, const float* wr, const float* wi);
    StageFn stage[2][2][4];    // [backward][first pass, interleaved input][radix 2, 3, 4, 5]
    JoinFn join[2];            // [backward]
    JoinFn joinAfterRadix2[2]; // the join with the last lane pass (radix 2) folded in
    SplitFn split, merge;
    // Forward only, for transformPairs: the join writing the blocks marked in `need`, and the
    // split writing the ordered pairs [lo, hi) (and what shares their steps).
    using JoinMaskedFn = void (*)(const float*, float*, int lanes, const float* twiddles,
                                  const unsigned char* need);
    using SplitPairsFn = void (*)(const float*, float*, int points, const float* wr,
                                  const float* wi, int lo, int hi);
    JoinMaskedFn joinMasked, joinAfterRadix2Masked;
    SplitPairsFn splitPairs;
};

const FftKernelTable& fftKernelsSse() noexcept;
// Same results as fftKernelsSse(), VEX-encoded; use only when CpuFeatures::avx.
const FftKernelTable& fftKernelsAvx() noexcept;

} // namespace velotone
