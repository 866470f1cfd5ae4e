// Per-frame analysis of the TensionDSP engine: the band filter (with optional formant shift), the
// two pitch-period estimators, linear resampling and the zero-phase low-pass pass they share.
// BandAnalysis owns the work areas and engine these need; nothing here allocates after
// construction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "filters/fft_engine.h"
#include "frame/aligned_buffer.h"
#include "stretch/tension/band_layout.h"
#include "stretch/tension/tension_math.h"

namespace velotone {

// dst[i] = src read at i * (n / m) with linear interpolation; the last source value is held.
void linearResample(const float* src, int32_t n, float* dst, int32_t m) noexcept;
// The scalar and SSE2 forms behind linearResample; both give the same bits.
void linearResampleScalar(const float* src, int32_t n, float* dst, int32_t m) noexcept;
void linearResampleSse2(const float* src, int32_t n, float* dst, int32_t m) noexcept;

// Runs the biquad forwards over x[0 ... n-1] in place, then backwards, each from zero state.
void zeroPhaseLowpass(const LowpassCoefficients& c, float* x, int32_t n) noexcept;

// sums[l] = sum over j = 0, 8, 16, ... <= W of |x[start + j] - x[2 * start + l + j]| for l < lags,
// each summed in ascending j: the difference form's sum for lag start + l. The SSE2 twin gives the
// same bits.
void differenceSumsScalar(const float* x, int32_t start, int32_t W, int32_t lags,
                          float* sums) noexcept;
void differenceSumsSse2(const float* x, int32_t start, int32_t W, int32_t lags,
                        float* sums) noexcept;
// The same sums eight lags at a time; only on processors with AVX.
void differenceSumsAvx(const float* x, int32_t start, int32_t W, int32_t lags,
                       float* sums) noexcept;

// How estimatePeriod searches (the engine's current switches).
struct PeriodSearch {
    bool autocorrelation = false; // one band with pitch correction on
    bool decimateSearch = true;   // difference form on a decimated frame
    int32_t sizeMin = 0;          // the smallest band FFT size
};

class BandAnalysis {
  public:
    static constexpr int32_t kMinFftSize = BandLayout::kMinFftSize;
    static constexpr int32_t kMaxFftSize = BandLayout::kMaxFftSize;
    static constexpr int32_t kWindowTables = 6;
    static constexpr float kEdgeDivisor = 16.0f;

    // size0 is the largest band FFT size, a power of two in 256 ... 8192 (std::invalid_argument
    // otherwise); std::bad_alloc when memory runs out.
    BandAnalysis(float sampleRate, int32_t size0);
    BandAnalysis(const BandAnalysis&) = delete;
    BandAnalysis& operator=(const BandAnalysis&) = delete;

    // Replaces frame[0 ... n-1] (n a band FFT size, n <= N = size0) by its content between fLo
    // and fHi Hz, through an N-point spectrum; with formantActive the spectral envelope is first
    // stretched by formant. fadingIn leaves the first half of the frame unwindowed.
    void bandLimit(float* frame, int32_t n, int32_t N, float fHi, float fLo, float sampleRate,
                   bool fadingIn, bool formantActive, float formant) noexcept;

    // Rescales the magnitudes of an ordered N-point spectrum so that its smoothed envelope is
    // stretched by F along the frequency axis (N <= size0).
    void correctFormants(float* spectrum, int32_t N, float F) noexcept;

    // Period in samples (at least 1) of frame[0 ... n-1]; hint > 0 narrows the search around a
    // previous period. The autocorrelation form low-passes frame in place.
    float estimatePeriod(int32_t n, float* frame, float hint, const PeriodSearch& search) noexcept;

    // Welch window of 256 * 2^k points, k = 0 ... 5.
    const float* windowTable(int32_t k) const noexcept {
        return windowTables_.data() + k * kMaxFftSize;
    }
    const LowpassCoefficients& lowpass(int32_t i) const noexcept { return lowpass_[i]; }
    int32_t size0() const noexcept { return size0_; }
    // The shared work area: spectra, decimated frames, autocorrelation values.
    float* spectrumWork() noexcept { return spectrumWork_.data(); }

  private:
    float autocorrelationPeriod(int32_t n, float* frame) noexcept;
    float differencePeriod(int32_t n, const float* frame, float hint,
                           const PeriodSearch& search) noexcept;

    int32_t size0_;
    int32_t fftSize_ = 0; // size of fft_
    std::unique_ptr<FftEngine> fft_;
    // differenceSumsAvx where the processor has AVX, else differenceSumsSse2 (same bits).
    void (*differenceSums_)(const float*, int32_t, int32_t, int32_t, float*) noexcept = nullptr;
    AlignedBuffer<float, 32> spectrumWork_;
    AlignedBuffer<float, 32> decimatedFrame_;
    AlignedBuffer<float, 32> warpedEnvelope_;
    AlignedBuffer<float, 32> envelope_;
    AlignedBuffer<float, 32> phases_;
    AlignedBuffer<float, 32> magnitudes_;
    AlignedBuffer<float, 32> windowTables_;
    AlignedBuffer<float, 32> lagSums_; // one difference sum per lag
    std::array<LowpassCoefficients, 3> lowpass_{};
};

} // namespace velotone
