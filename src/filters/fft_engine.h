// Single-precision mixed-radix FFT in the ordered layout, unscaled. One engine per size and kind;
// every allocation happens in create().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame/cpu_features.h"

namespace velotone {

enum class FftKind : int32_t { Real = 0, Complex = 1 };
enum class FftDirection : int32_t { Forward = 0, Backward = 1 };

class FftEngine {
  public:
    // Null for a size outside the accepted rule (real: 32*k, complex: 16*k, k 5-smooth), or when
    // memory runs out. cpu.avx selects the VEX-encoded passes, with the same results.
    static std::unique_ptr<FftEngine> create(int32_t size, FftKind kind,
                                             const CpuFeatures& cpu = queryCpuFeatures());
    static bool accepts(int32_t size, FftKind kind) noexcept;

    // Real: N floats in, N floats out (DC, Nyquist, then re/im pairs). Complex: 2N floats.
    // in may equal out. Allocates nothing. Up to kStackScratchFloats of scratch the call uses the
    // stack, so one engine serves several threads at once; larger engines use scratch they own,
    // so concurrent callers of those must pass their own scratch to the overload below.
    void transform(const float* in, float* out, FftDirection direction) const noexcept;
    // The same with caller scratch of scratchSize() floats (any alignment).
    void transform(const float* in, float* out, FftDirection direction,
                   float* scratch) const noexcept;

    // Real forward transform that computes only what the ordered pairs [lo, hi) need (pair 0 =
    // DC and Nyquist, pair k = floats 2k, 2k+1). Those pairs equal transform()'s bit for bit; the
    // other floats of out are left unspecified. Complex engines run the whole transform.
    void transformPairs(const float* in, float* out, int32_t lo, int32_t hi) const noexcept;

    int32_t size() const noexcept { return size_; }
    FftKind kind() const noexcept { return kind_; }
    // Floats of scratch one transform needs: N (real) or 2N (complex).
    std::size_t scratchSize() const noexcept;
    static constexpr std::size_t kStackScratchFloats = 8192;

    ~FftEngine();
    FftEngine(const FftEngine&) = delete;
    FftEngine& operator=(const FftEngine&) = delete;

  private:
    FftEngine(int32_t size, FftKind kind, const CpuFeatures& cpu);
    struct Impl;
    int32_t size_;
    FftKind kind_;
    std::unique_ptr<Impl> impl_;
};

} // namespace velotone
