// 31-band third-octave graphic equalizer: each band a high-order Butterworth-type parametric
// section cascade (frequency-shifted fourth-order sections in double precision), then an output
// gain. Bands at 0 dB are not run and keep their state.
#pragma once

#include <cstdint>

namespace velotone {

class Eq {
  public:
    static constexpr int32_t kBands = 31;
    static constexpr int32_t kMaxSections = 10; // floor(20 / 2): the highest order is 20
    static constexpr int32_t kMaxChannels = 8;
    static constexpr int32_t kParams = 32; // 0: output gain, 1..31: band gains

    // Band k spans kEdges[k] .. kEdges[k + 1] Hz (single-precision values) with filter order
    // kOrder[k].
    static constexpr float kEdges[kBands + 1] = {
        17.8f,   22.4f,   28.2f,   35.5f,   44.7f,    56.2f,    70.8f,    89.1f,
        112.0f,  141.0f,  178.0f,  224.0f,  282.0f,   355.0f,   447.0f,   562.0f,
        708.0f,  891.0f,  1122.0f, 1413.0f, 1778.0f,  2239.0f,  2818.0f,  3548.0f,
        4467.0f, 5623.0f, 7079.0f, 8913.0f, 11220.0f, 14130.0f, 17780.0f, 22390.0f};
    static constexpr int32_t kOrder[kBands] = {8, 8, 8, 8, 8, 8, 8, 8, 9, 9,  9,  9,  9,  9,  9, 9,
                                               9, 9, 9, 9, 9, 9, 9, 9, 9, 10, 11, 12, 15, 20, 20};

    struct BandDesign {
        double beta = 0.0;
        double gainStep = 0.0;  // g - 1
        double centreCos = 0.0; // c0
        double sectionSin[kMaxSections] = {};
        double sectionInvD[kMaxSections] = {};
        int32_t sections = 0; // floor(N / 2)
    };

    static bool accepts(uint32_t sampleRate, int32_t channels) noexcept {
        return sampleRate != 0 && channels >= 1 && channels <= kMaxChannels;
    }

    // Throws std::invalid_argument for a rate of 0 or a channel count outside 1..8.
    Eq(uint32_t sampleRate, int32_t channels);
    Eq(const Eq&) = delete;
    Eq& operator=(const Eq&) = delete;

    // Index 0: output gain in dB; 1..31: gain in dB of band index - 1; others ignored.
    void setParam(int32_t index, float value) noexcept;

    // Interleaved; output may be the same buffer as input.
    void process(const float* input, float* output, uint32_t frames) noexcept;

    // False for a band whose upper edge is not below the Nyquist frequency: it is always bypassed.
    bool bandUsable(int32_t k) const noexcept { return usable_[k]; }
    const BandDesign& band(int32_t k) const noexcept { return design_[k]; }
    int32_t channels() const noexcept { return channels_; }

    // The coefficients of one band for a gain in dB at a rate fs (single precision, used as double).
    static void designBand(double lowEdge, double highEdge, int32_t order, float sampleRate,
                           float gainDb, BandDesign& out) noexcept;

  private:
    // Frames handled per pass over the active bands, with the channels widened to double.
    static constexpr uint32_t kBlock = 256;

    struct Section {
        double sin2; // 2 s_i
        double invD; // 1 / D_i
        double k1;   // 2 (g - 1) s_i
    };
    struct Kernel {
        double beta, centreCos, k2; // k2 = ((g - 1) + 2) (g - 1) beta
        int32_t sections;
        Section section[kMaxSections];
    };

    void redesign(int32_t k);
    void runBlock(uint32_t frames) noexcept;

    // State per band, section, value S0..S3 and channel: channel pairs are adjacent for SSE2.
    alignas(64) double state_[kBands][kMaxSections][4][kMaxChannels] = {};
    alignas(64) double scratch_[kBlock * kMaxChannels] = {};
    Kernel kernel_[kBands] = {};
    BandDesign design_[kBands] = {};
    double lowEdge_[kBands];
    double highEdge_[kBands];
    int32_t order_[kBands];
    bool usable_[kBands];
    float bandGainDb_[kBands] = {};
    float designedGainDb_[kBands] = {};
    float outputGainDb_ = 0.0f;
    float sampleRate_;
    int32_t channels_;
    int32_t active_[kBands] = {};
};

} // namespace velotone
