// Mixed-radix FFT on groups of four floats. A complex transform of N points runs four lane
// transforms of N/4 points (lane r takes samples 4j + r) as self-sorting radix 4/2/3/5 passes,
// then joins the lanes with one radix-4 pass. A real transform of N points is a complex
// transform of N/2 points over the even/odd sample pairs, split into the real spectrum.
#include "filters/fft_engine.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "filters/fft_kernel_table.h"
#include "filters/fft_kernels.h"
#include "filters/fft_unit_root.h"
#include "frame/aligned_buffer.h"

namespace velotone {

namespace {

bool smooth235(int32_t n) {
    if (n <= 0)
        return false;
    for (int p : {2, 3, 5})
        while (n % p == 0)
            n /= p;
    return n == 1;
}

struct Stage {
    int radix, s, m;
    std::size_t tw; // float offset of the stage's twiddles
};

int radixIndex(int radix) {
    return radix == 2 ? 0 : radix == 3 ? 1 : radix == 4 ? 2 : 3;
}

} // namespace

struct FftEngine::Impl {
    int lanes = 0; // L: length of each lane transform
    int complexPoints = 0;
    std::vector<Stage> stages;
    const FftKernelTable* k = nullptr;
    std::vector<FftKernelTable::StageFn> fwd, bwd; // per stage; the first reads interleaved input
    int passes = 0;                                // stage passes run on their own
    bool foldJoin = false;                         // the last radix-2 pass runs in the join
    FftKernelTable::JoinFn join[2] = {nullptr, nullptr};
    AlignedBuffer<float> tables;
    std::size_t joinTw = 0, splitRe = 0, splitIm = 0;
    mutable AlignedBuffer<float> scratch; // only for sizes beyond the stack limit

    template <bool Inv>
    void complexPasses(const float* in, float* out, float* scratch, float* last) const;
    void run(const float* in, float* out, FftDirection dir, bool realKind, float* scr) const;
    void runPairs(const float* in, float* out, int lo, int hi, float* scr,
                  unsigned char* need) const;
};

FftEngine::FftEngine(int32_t size, FftKind kind, const CpuFeatures& cpu)
    : size_(size), kind_(kind), impl_(new Impl) {
    Impl& im = *impl_;
    im.k = cpu.avx ? &fftKernelsAvx() : &fftKernelsSse();
    const int M = kind == FftKind::Real ? size / 2 : size;
    const int L = M / 4;
    im.complexPoints = M;
    im.lanes = L;

    // Radix 4 as often as it divides, then 3, 5 and a last 2, which the join absorbs.
    std::vector<int> radices;
    int rest = L;
    for (int p : {4, 3, 5, 2})
        while (rest % p == 0) {
            radices.push_back(p);
            rest /= p;
        }

    std::size_t floats = 0;
    int s = 1;
    for (int p : radices) {
        const int m = L / (s * p);
        im.stages.push_back({p, s, m, floats});
        floats += std::size_t(2) * std::size_t(m) * std::size_t(p - 1);
        s *= p;
    }
    floats = (floats + 15) / 16 * 16; // the vector tables start 64-byte aligned
    im.joinTw = floats;
    floats += std::size_t(6) * std::size_t(L);
    if (kind == FftKind::Real) {
        im.splitRe = floats;
        floats += std::size_t(M / 2);
        im.splitIm = floats;
        floats += std::size_t(M / 2);
    }
    im.tables = AlignedBuffer<float>(floats);
    float* t = im.tables.data();

    for (const Stage& st : im.stages) {
        const long n = long(st.radix) * st.m;
        float* w = t + st.tw;
        for (int q = 0; q < st.m; ++q)
            for (int r = 1; r < st.radix; ++r, w += 2)
                unitRoot(uint64_t(q) * uint64_t(r), uint64_t(n), w[0], w[1]);
    }
    float* w = t + im.joinTw;
    for (int k0 = 0; k0 < L; k0 += 4)
        for (int r = 1; r < 4; ++r, w += 8)
            for (int l = 0; l < 4; ++l)
                unitRoot(uint64_t(r) * uint64_t(k0 + l), 4 * uint64_t(L), w[l], w[4 + l]);
    if (kind == FftKind::Real)
        for (int k = 1; k <= M / 2; ++k)
            unitRoot(uint64_t(k), uint64_t(size), t[im.splitRe + std::size_t(k - 1)],
                     t[im.splitIm + std::size_t(k - 1)]);

    for (std::size_t i = 0; i < im.stages.size(); ++i) {
        const int p = im.stages[i].radix;
        im.fwd.push_back(im.k->stage[0][i == 0][radixIndex(p)]);
        im.bwd.push_back(im.k->stage[1][i == 0][radixIndex(p)]);
    }
    // A last radix-2 pass has no twiddles and runs inside the join.
    const bool fold = im.stages.back().radix == 2;
    im.passes = int(im.stages.size()) - (fold ? 1 : 0);
    im.foldJoin = fold;
    for (int d = 0; d < 2; ++d)
        im.join[d] = fold ? im.k->joinAfterRadix2[d] : im.k->join[d];
    if (scratchSize() > kStackScratchFloats)
        im.scratch = AlignedBuffer<float>(scratchSize());
}

FftEngine::~FftEngine() = default;

bool FftEngine::accepts(int32_t size, FftKind kind) noexcept {
    const int32_t unit = kind == FftKind::Real ? 32 : 16;
    return size >= unit && size % unit == 0 && smooth235(size / unit);
}

std::unique_ptr<FftEngine> FftEngine::create(int32_t size, FftKind kind, const CpuFeatures& cpu) {
    if (kind != FftKind::Real)
        kind = FftKind::Complex;
    if (!accepts(size, kind))
        return nullptr;
    try {
        return std::unique_ptr<FftEngine>(new FftEngine(size, kind, cpu));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::size_t FftEngine::scratchSize() const noexcept {
    return kind_ == FftKind::Real ? std::size_t(size_) : 2 * std::size_t(size_);
}

// Runs the lane passes from `in` (interleaved complex) and returns in `last` the buffer holding
// the lane spectra: the stage passes alternate between out and scratch, ending in `last`.
template <bool Inv>
void FftEngine::Impl::complexPasses(const float* in, float* out, float* scr, float* last) const {
    const int t = passes;
    const float* tw = tables.data();
    const float* src = in;
    for (int i = 0; i < t; ++i) {
        float* dst = ((t - 1 - i) % 2 == 0) ? last : (last == out ? scr : out);
        const Stage& st = stages[std::size_t(i)];
        (Inv ? bwd : fwd)[std::size_t(i)](src, dst, st.s, st.m, tw + st.tw);
        src = dst;
    }
}

void FftEngine::Impl::run(const float* in, float* out, FftDirection dir, bool realKind,
                          float* scr) const {
    const float* t = tables.data();
    const int M = complexPoints;
    const bool inv = dir != FftDirection::Forward;
    if (!realKind) {
        // The join cannot run in place, so the last stage lands in scratch. The first stage
        // reads the input; when that is also where it would write, copy the input aside first.
        const bool firstToOut = (passes - 1) % 2 == 1;
        const float* src = in;
        if (firstToOut && in == out) {
            std::memcpy(scr, in, sizeof(float) * 2 * std::size_t(M));
            src = scr;
            // The first stage now reads scratch and writes out; the rest alternate as usual.
        }
        if (inv) {
            complexPasses<true>(src, out, scr, scr);
            join[1](scr, out, lanes, t + joinTw);
        } else {
            complexPasses<false>(src, out, scr, scr);
            join[0](scr, out, lanes, t + joinTw);
        }
        return;
    }
    if (!inv) {
        // First stage reads the input and writes scratch, so in == out is safe.
        const bool lastInScratch = passes % 2 == 1;
        float* last = lastInScratch ? scr : out;
        float* other = lastInScratch ? out : scr;
        complexPasses<false>(in, out, scr, last);
        join[0](last, other, lanes, t + joinTw);
        k->split(other, out, M, t + splitRe, t + splitIm);
    } else {
        // The last stage lands in scratch for the join; the merge writes where the first reads.
        const bool firstToScratch = (passes - 1) % 2 == 0;
        float* merged = firstToScratch ? out : scr;
        k->merge(in, merged, M, t + splitRe, t + splitIm);
        complexPasses<true>(merged, out, scr, scr);
        join[1](scr, out, lanes, t + joinTw);
    }
}

// The real forward path of run() with the join and the split cut down to what the pairs
// [lo, hi) read. need: one flag per four complex points.
void FftEngine::Impl::runPairs(const float* in, float* out, int lo, int hi, float* scr,
                               unsigned char* need) const {
    const float* t = tables.data();
    const int M = complexPoints;
    const bool lastInScratch = passes % 2 == 1;
    float* last = lastInScratch ? scr : out;
    float* other = lastInScratch ? out : scr;
    complexPasses<false>(in, out, scr, last);
    // The points the kept split steps read (see splitRealPairs).
    std::memset(need, 0, std::size_t(M / 4));
    const auto runs = fftk::splitRuns(M, lo, hi);
    for (int h = 0; h < 2; ++h)
        for (int k0 = runs.first[h]; k0 <= runs.last[h]; k0 += 4) {
            const int j0 = M - k0 - 3;
            need[k0 / 4] = need[(k0 + 3) / 4] = 1;
            need[j0 / 4] = need[(j0 + 3) / 4] = 1;
        }
    if (lo == 0 && hi > 0)
        need[0] = 1;
    (foldJoin ? k->joinAfterRadix2Masked : k->joinMasked)(last, other, lanes, t + joinTw, need);
    k->splitPairs(other, out, M, t + splitRe, t + splitIm, lo, hi);
}

void FftEngine::transformPairs(const float* in, float* out, int32_t lo, int32_t hi) const noexcept {
    const int M = impl_->complexPoints;
    lo = lo < 0 ? 0 : lo;
    hi = hi > M ? M : hi;
    if (kind_ != FftKind::Real) {
        transform(in, out, FftDirection::Forward);
        return;
    }
    // Pairs near the top are written by the split steps of the lowest points, so a range that
    // reaches up there keeps nearly every step: the whole transform is cheaper than the pruning.
    const auto runs = fftk::splitRuns(M, lo, hi);
    int steps = 0;
    for (int h = 0; h < 2; ++h)
        steps += runs.last[h] >= runs.first[h] ? (runs.last[h] - runs.first[h]) / 4 + 1 : 0;
    if (steps > M / 16) { // more than a quarter of the M/4 steps
        transform(in, out, FftDirection::Forward);
        return;
    }
    const std::size_t need = scratchSize();
    float* scr = impl_->scratch.data();
    void* raw = __builtin_alloca((need > kStackScratchFloats ? 0 : need * sizeof(float)) + 64 +
                                 std::size_t(M / 4));
    auto* base =
        reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t(63));
    unsigned char* flags = base;
    if (need <= kStackScratchFloats) {
        scr = reinterpret_cast<float*>(base);
        flags = base + need * sizeof(float);
    }
    impl_->runPairs(in, out, lo, hi, scr, flags);
}

void FftEngine::transform(const float* in, float* out, FftDirection direction,
                          float* scratch) const noexcept {
    impl_->run(in, out, direction, kind_ == FftKind::Real, scratch);
}

void FftEngine::transform(const float* in, float* out, FftDirection direction) const noexcept {
    const std::size_t need = scratchSize();
    if (need > kStackScratchFloats) {
        impl_->run(in, out, direction, kind_ == FftKind::Real, impl_->scratch.data());
        return;
    }
    // Sized to this engine, at most kStackScratchFloats floats.
    void* raw = __builtin_alloca(need * sizeof(float) + 64);
    auto* stack =
        reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t(63));
    impl_->run(in, out, direction, kind_ == FftKind::Real, stack);
}

} // namespace velotone
