// Tables shared by the two RealFft engines: a complex transform of n/2 points as self-sorting
// radix-4 (and one radix-2) passes over the even/odd sample pairs, split into the real spectrum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/aligned_buffer.h"

namespace velotone {

struct RealFftPlan {
    struct Stage {
        int radix, s, m;
        std::size_t tw; // double offset of (re, im) twiddles for q < m, t = 1 .. radix-1
    };
    uint32_t n = 0, half = 0; // half: complex points, n/2
    // lanes 1: the passes transform all n/2 points. lanes 2: two interleaved transforms of n/4
    // points (even and odd complex points), joined by one radix-2 pass.
    int lanes = 1;
    std::vector<Stage> stages;
    // Stage twiddles; then W_n^k (re, im) for k = 1 .. n/4; for two lanes then the join
    // twiddles W_(n/2)^k, k < n/4, as all real parts followed by all imaginary parts.
    AlignedBuffer<double> tables;
    std::size_t splitTw = 0, joinRe = 0, joinIm = 0;

    // Throws std::invalid_argument for n not a power of two >= 2 (or below 16 with two lanes);
    // std::bad_alloc leaves *this as is.
    static RealFftPlan build(uint32_t n, int lanes = 1);
};

bool isRealFftSize(uint32_t n) noexcept;

} // namespace velotone
