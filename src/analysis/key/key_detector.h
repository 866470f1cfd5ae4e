// Musical key of a whole piece: the input is reduced to mono, low-passed and decimated to about
// 4.4 kHz, cut into half-overlapping 4096-sample frames, and each frame's magnitude spectrum is
// mapped onto 72 semitone bands (C1 .. B6). value() averages the frames and names the key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/fft/real_fft.h"
#include "frame/aligned_buffer.h"
#include "frame/cpu_features.h"

namespace velotone {

inline constexpr int kKeyBands = 72;
inline constexpr uint32_t kKeyFrameSize = 4096;
inline constexpr uint32_t kKeyHop = 2048;

// Equal-tempered pitches C1 .. B6, A4 = 440 Hz at band 45; built once on first use.
const std::array<double, kKeyBands>& bandFrequencies() noexcept;

// Window family: 0 Blackman, 1 Hamming, 2 Hann, any other kind Hamming.
double windowValue(int kind, uint32_t length, uint32_t n) noexcept;

// floor((sampleRate / 2) / 2173.08652552695) with the rate halved as an integer; 0 below 4348 Hz.
uint32_t keyDecimationFactor(int32_t sampleRate) noexcept;

// Symmetric 41-tap linear-phase low-pass at 1999.24 Hz, designed through a 2048-point inverse
// transform; works as a ring of the last 41 (gain-normalised) input samples.
struct DecimationFilter {
    static constexpr uint32_t kOrder = 40;
    static constexpr uint32_t kDelay = kOrder / 2;
    static constexpr uint32_t kTaps = kOrder + 1;

    DecimationFilter(int32_t sampleRate, const CpuFeatures& cpu);

    double gain = 0.0; // sum of the coefficients before rounding to float
    std::array<float, kTaps> coefficients{};
    std::array<float, kTaps> history{};
    uint32_t position = 0;
};

struct BandKernels {
    explicit BandKernels(uint32_t fs);

    uint32_t fs;
    std::array<int32_t, kKeyBands> start{};
    std::array<std::vector<double>, kKeyBands> kernel;
};

class KeyDetector {
  public:
    static constexpr double kCutoffHz = 1999.2396034847939;
    static constexpr double kDecimationRefHz = 2173.08652552695;
    static constexpr int32_t kMinSampleRate = 4348; // lowest rate with a decimation factor of 1

    // Throws std::invalid_argument for channels < 1 or a rate below kMinSampleRate.
    KeyDetector(int32_t channels, int32_t sampleRate);
    KeyDetector(int32_t channels, int32_t sampleRate, const CpuFeatures& cpu);
    KeyDetector(const KeyDetector&) = delete;
    KeyDetector& operator=(const KeyDetector&) = delete;

    // count: floats of all channels (frames x channels). count <= 0 or no samples: nothing.
    // Throws std::bad_alloc only before any state changed.
    void write(const float* samples, int32_t count);
    // Flushes, analyses the zero-extended tail and names the key: 0 .. 23, 24 for none.
    // Throws std::bad_alloc only before any state changed.
    int32_t value();

    uint32_t factor() const noexcept { return factor_; }
    uint32_t decimatedRate() const noexcept { return kernels_.fs; }
    const DecimationFilter& filter() const noexcept { return filter_; }
    const BandKernels& kernels() const noexcept { return kernels_; }
    const std::vector<float>& decimated() const noexcept { return decimated_; }
    std::size_t remainderSize() const noexcept { return remainder_.size(); }
    // Frame f, band b at [f * kKeyBands + b].
    const std::vector<double>& chroma() const noexcept { return chroma_; }
    std::size_t frameCount() const noexcept { return chroma_.size() / kKeyBands; }
    // Mean of all chroma frames so far (zeros without frames).
    std::array<double, kKeyBands> meanChroma() const noexcept;

  private:
    // Filters and decimates the n mono samples of input_ in place; returns the output count.
    std::size_t filterAndDecimate(std::size_t n) noexcept;
    void analyseBuffered() noexcept;
    // Room for `samples` more decimated samples and the frames they complete.
    void reserveFor(std::size_t samples);

    uint32_t factor_;
    BandKernels kernels_;
    std::unique_ptr<RealFft> fft_;
    AlignedBuffer<double, 64> in_, re_, im_;
    DecimationFilter filter_;
    std::array<double, kKeyFrameSize> window_;
    std::vector<double> chroma_;
    std::vector<float> remainder_; // mono samples short of a whole decimation step
    std::vector<float> decimated_;
    std::vector<float> input_; // mono copy of the latest write, filtered in place
    int32_t channels_;
};

} // namespace velotone
