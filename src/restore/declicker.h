// Click removal: per channel, overlapping frames get an AR model; samples with an implausible
// prediction error are marked, short gaps bridged, and the marked samples replaced by the
// least-squares AR interpolation from their neighbours. Double precision inside, float outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "frame/aligned_buffer.h"
#include "frame/cpu_features.h"

namespace velotone {

// Solves S y = b by LDL^T without square roots. s holds the lower triangle of the symmetric m x m
// matrix S (row stride `stride`) and is overwritten by L; first[i] is the lowest column where row
// i of S may be non-zero (0 for a dense matrix), so columns below it are skipped: their terms
// are exact zeros. Returns false, leaving y unwritten, when a pivot is exactly 0. avx (only when
// CpuFeatures reported it) runs the row sums in 256-bit registers, with the same results.
bool solveLdlt(double* s, std::size_t stride, int m, const int* first, const double* b,
               double* diagonal, double* forward, double* y, bool avx = false);

// Marks every position between two marks that are more than 1 and at most maxGap apart.
void bridgeMarks(int32_t* marks, int32_t n, int32_t maxGap);

// 64-byte aligned doubles that are not cleared. The interpolation matrix is written before it is
// read, frame by frame, and only its leading part is used: untouched, its pages (tens of
// megabytes at the default order) are never faulted in.
class UnclearedDoubles {
  public:
    explicit UnclearedDoubles(std::size_t count)
        : data_(count == 0 ? nullptr
                           : static_cast<double*>(
                                 ::operator new(checkedBytes(count), std::align_val_t(64)))) {}
    UnclearedDoubles(const UnclearedDoubles&) = delete;
    UnclearedDoubles& operator=(const UnclearedDoubles&) = delete;
    ~UnclearedDoubles() {
        if (data_ != nullptr)
            ::operator delete(data_, std::align_val_t(64));
    }
    double* data() noexcept { return data_; }

  private:
    static std::size_t checkedBytes(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(double))
            throw std::bad_alloc();
        return count * sizeof(double);
    }
    double* data_;
};

class DeclickProcessor {
  public:
    // N = (blockSetting / 4) * 4, hop = N / 4. Throws std::invalid_argument for sizes that
    // cannot be built (order below 1, N not above 2 * order), std::bad_alloc without memory.
    // The frame's long sums take 256-bit registers when cpu reports AVX (same results).
    DeclickProcessor(double threshold, int32_t maxGap, int32_t order, int32_t blockSetting,
                     CpuFeatures cpu = queryCpuFeatures());
    DeclickProcessor(const DeclickProcessor&) = delete;
    DeclickProcessor& operator=(const DeclickProcessor&) = delete;

    int32_t frameLength() const { return n_; }
    int32_t hop() const { return hop_; }
    int32_t outputCount() const { return outputCount_; }

    // One block of N samples; writes 0 or N samples to out and returns that count.
    int32_t processBlock(const float* x, float* out);
    // a.processBlock(xa, outa) and b.processBlock(xb, outb), with the same results; two
    // processors in the same state (as the channels of one Declicker) step their frames together
    // so that their Levinson recursions, chains of dependent additions, overlap.
    static int32_t processBlockPair(DeclickProcessor& a, const float* xa, float* outa,
                                    DeclickProcessor& b, const float* xb, float* outb);
    // Completes the partly accumulated output block with silence; 0 or N samples.
    int32_t drain(float* out);
    void reset();

    // The frame step on x[0 .. N-1], modified in place, overlap-added at frameIndex.
    void processFrame(double* x);
    // The interpolation on x[0 .. N-1] from the filter correlation r[0 .. P], for the marked
    // positions in [P, N - P). False when the system is singular: x is then unchanged.
    bool interpolateWith(const double* r, double* x, const int32_t* marks);
    // Frames whose interpolation met an exactly singular system (their samples were kept).
    int64_t singularFrames() const { return singularFrames_; }

  private:
    bool loadBlock(const float* x); // true when a frame can run
    bool sameStateAs(const DeclickProcessor& o) const;
    void beginFrame();
    void correlate(const double* x); // R[0 .. P], scaled by 1/N
    void levinson();                 // coefficients and sigma from R
    static void levinsonPair(DeclickProcessor& p, DeclickProcessor& q);
    void finishFrame(double* x);
    int32_t findUnknowns();
    void interpolate(double* x, int32_t m);
    bool solveUnknowns(const double* r, double* x, int32_t m);
    void advance();
    void emitBlock(float* out);

    double threshold_;
    int32_t maxGap_, order_;
    bool avx_;
    int32_t n_, hop_;
    bool skipFirstBlock_ = true, mirrorFirstBlock_ = true;
    int32_t inputCount_, outputCount_ = 0, frameIndex_ = 0;
    int32_t maxUnknowns_;
    double sigma_ = 0.0;
    int64_t singularFrames_ = 0;

    AlignedBuffer<double> window_, outputAccumulator_, inputBuffer_, solution_, predictionError_;
    AlignedBuffer<int32_t> marks_, unknownIndex_, first_;
    AlignedBuffer<double> coefficients_, autocorrelation_, levinsonWork_;
    AlignedBuffer<double> diagonal_, forward_, filterCorrelation_, rightHandSide_;
    UnclearedDoubles system_;
};

class Declicker {
  public:
    static constexpr int kMaxChannels = 8;
    static constexpr int kParams = 3;
    // Order parameters q above this are ignored: the frame grows as 24q and the memory as
    // 8 (18q)^2 bytes per channel (2.6 GB here).
    static constexpr int32_t kMaxOrderParameter = 1000;

    // Throws std::invalid_argument for channels outside 1..8; sampleRate plays no part.
    Declicker(int32_t sampleRate, int32_t channels);
    Declicker(const Declicker&) = delete;
    Declicker& operator=(const Declicker&) = delete;

    void setParam(int32_t index, float value);
    // Interleaved; out must hold frames + N frames and not overlap input. Returns the frames
    // written.
    int32_t process(const float* input, float* output, int32_t frames);
    // padding: up to N * C samples completing the pending block (NULL: silence); out holds 2N
    // frames. Returns the valid frames written.
    int32_t flush(const float* padding, float* output);
    void reset();
    int32_t delay() const { return blockLength_; }

    int32_t channels() const { return channels_; }
    double threshold() const { return threshold_; }
    int32_t maxGap() const { return maxGap_; }
    int32_t order() const { return order_; }
    int64_t singularFrames() const;

  private:
    struct Build;
    void rebuildIfChanged();
    int32_t runBlock(float* output);

    int32_t channels_;
    int32_t blockLength_ = 0;
    double threshold_ = 2.0;
    int32_t maxGap_ = 20;
    int32_t order_ = 302;
    int32_t blockSetting_ = 2416;
    double appliedThreshold_ = 0.0;
    int32_t appliedMaxGap_ = 0, appliedOrder_ = 0, appliedBlock_ = 0;
    std::unique_ptr<DeclickProcessor> processors_[kMaxChannels];
    AlignedBuffer<float> channelIn_[kMaxChannels], channelOut_[kMaxChannels];
    AlignedBuffer<float> pending_;
    int32_t pendingCount_ = 0;
};

} // namespace velotone
