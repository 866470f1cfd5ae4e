// Single-precision mixed-radix FFT in the ordered layout, unscaled. One engine per size and kind;
// every allocation happens in create().
#pragma once

#include <cstdint>
#include <memory>

namespace velotone {

enum class FftKind : int32_t { Real = 0, Complex = 1 };
enum class FftDirection : int32_t { Forward = 0, Backward = 1 };

class FftEngine {
public:
    // Null for a size outside the accepted rule (real: 32*k, complex: 16*k, k 5-smooth).
    static std::unique_ptr<FftEngine> create(int32_t size, FftKind kind);

    // Real: N floats in, N floats out (DC, Nyquist, then re/im pairs). Complex: 2N floats.
    // in may equal out; buffers are 16-byte aligned. Allocates nothing.
    void transform(const float* in, float* out, FftDirection direction) const noexcept;

    int32_t size() const noexcept { return size_; }
    FftKind kind() const noexcept { return kind_; }

    ~FftEngine();
    FftEngine(const FftEngine&) = delete;
    FftEngine& operator=(const FftEngine&) = delete;

private:
    FftEngine(int32_t size, FftKind kind);
    struct Impl;
    int32_t size_;
    FftKind kind_;
    std::unique_ptr<Impl> impl_;
};

} // namespace velotone
