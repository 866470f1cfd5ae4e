// The own exact rational resampler: a polyphase windowed-sinc stage and an FFT overlap-add stage
// that changes the rate by a small factor F (1, 2 or 3). Going up the polyphase stage runs first
// and the FFT stage decimates by F; going down the FFT stage interpolates by F first.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "filters/fft_engine.h"
#include "frame/aligned_buffer.h"
#include "resample/resampler.h"

namespace velotone {

// Everything the two stages are designed from, fixed at creation.
struct RationalPlan {
    int32_t inRate = 0, outRate = 0, channels = 0;
    double attenuationDb = 0, maxTransitionHz = 0;
    int32_t baseLength = 0;
    int64_t gcd = 0;
    int32_t factor = 0;  // F
    int64_t lcmRate = 0; // R = (inRate / g) * outRate
    int64_t midRate = 0; // Fm = F * (the higher rate)
    double widthFactor = 0, beta = 0;
    int32_t fftLength = 0; // N2
    int32_t fftSize = 0;   // M
    int64_t bytes = 0;     // every buffer the resampler allocates, at most kMaxBytes
    static constexpr int64_t kMaxBytes = int64_t(256) << 20;
};

// Plans a converter; false when the ratio or the arguments give no usable resampler (reduced
// factor odd, above 1 and not a multiple of 3; rates or channels not positive; no transition
// width; filters or buffers beyond the size limits).
bool planRational(int32_t inRate, int32_t outRate, int32_t channels, int32_t attenuationDb,
                  int32_t maxTransitionHz, int32_t baseLength, RationalPlan& plan) noexcept;

// UpResampler or DownResampler for the plan's direction; null when planRational fails.
std::unique_ptr<Resampler> makeRationalResampler(int32_t inRate, int32_t outRate, int32_t channels,
                                                 int32_t attenuationDb, int32_t maxTransitionHz,
                                                 int32_t baseLength,
                                                 const CpuFeatures& cpu = queryCpuFeatures());

// Polyphase bank and its tables, shared by both directions.
struct PolyphaseStage {
    int32_t polyLength = 0, tapsPerPhase = 0, phases = 0; // N1, T, P
    AlignedBuffer<float> bank;                            // P rows of T taps
    std::vector<int32_t> phaseTable, advanceTable;
    const float* row(int32_t r) const noexcept {
        return bank.data() + size_t(r) * size_t(tapsPerPhase);
    }
};

class UpResampler final : public QueuedResampler {
  public:
    explicit UpResampler(const RationalPlan& plan, const CpuFeatures& cpu = queryCpuFeatures());
    uint32_t processBlock(const float* samples, uint32_t count, bool final) override;

    const RationalPlan& plan() const noexcept { return plan_; }
    const PolyphaseStage& polyphase() const noexcept { return poly_; }
    int64_t initialDropFrames() const noexcept { return initialDrop_; }

  private:
    RationalPlan plan_;
    PolyphaseStage poly_;
    AlignedBuffer<float> spectrum_;
    std::unique_ptr<FftEngine> fft_;
    AlignedBuffer<float> history_, blockOut_, overlap_, fftBuffer_;
    AlignedBuffer<float>
        pairBank_; // stereo: row pairs, taps doubled (empty: one channel at a time)
    int32_t half_;
    int32_t overlapStride_;
    int64_t position_ = 0;
    int32_t phase_ = 0;
    int32_t decimationOffset_ = 0;
    int64_t historyFrames_ = 0;
    int64_t initialDrop_ = 0;
};

class DownResampler final : public QueuedResampler {
  public:
    explicit DownResampler(const RationalPlan& plan, const CpuFeatures& cpu = queryCpuFeatures());
    uint32_t processBlock(const float* samples, uint32_t count, bool final) override;

    const RationalPlan& plan() const noexcept { return plan_; }
    const PolyphaseStage& polyphase() const noexcept { return poly_; }
    int64_t initialDropFrames() const noexcept { return initialDrop_; }

  private:
    RationalPlan plan_;
    PolyphaseStage poly_;
    AlignedBuffer<float> spectrum_;
    std::unique_ptr<FftEngine> fft_;
    AlignedBuffer<float> staging_, fftBuffer_, overlap_, blockOut_;
    // Stereo: row pairs, taps doubled, and the overlap interleaved (empty: one channel at a time,
    // planar overlap).
    AlignedBuffer<float> pairBank_;
    int32_t half_;
    int32_t overlapStride_;
    int32_t stuffingOffset_ = 0;
    int64_t position_ = 0;
    int32_t phase_ = 0;
    int64_t initialDrop_ = 0;
};

} // namespace velotone
