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
    std::vector<Stage> stages;
    AlignedBuffer<double> tables; // stage twiddles, then W_n^k (re, im) for k = 1 .. n/4
    std::size_t splitTw = 0;

    // Throws std::invalid_argument for n not a power of two >= 2; std::bad_alloc leaves *this as
    // is.
    static RealFftPlan build(uint32_t n);
};

bool isRealFftSize(uint32_t n) noexcept;

} // namespace velotone
