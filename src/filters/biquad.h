// One second-order IIR section (transposed direct form II) applied to up to 64 channels, with the
// coefficients of seven bilinear-transform designs.
#pragma once

#include <cstdint>

namespace velotone {

class Biquad {
  public:
    static constexpr int32_t kMaxChannels = 64;

    enum Type : int32_t {
        LowPass = 0,
        HighPass = 1,
        BandPass = 2,
        Notch = 3,
        Peaking = 4,
        LowShelf = 5,
        HighShelf = 6,
    };

    struct Coefficients {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0; // feed-forward
        double a1 = 0.0, a2 = 0.0;           // feedback, a0 normalised to 1
    };

    static bool accepts(int32_t channels) noexcept {
        return channels >= 1 && channels <= kMaxChannels;
    }

    // Throws std::invalid_argument for a channel count outside 1..64.
    explicit Biquad(int32_t channels);
    Biquad(const Biquad&) = delete;
    Biquad& operator=(const Biquad&) = delete;

    // Stores the settings; recomputes the coefficients for a known type and a frequency inside
    // (0, 0.5), otherwise keeps the previous ones. The channel states are not touched.
    void set(int32_t type, double frequency, double q, double gainDb) noexcept;

    // Planar: channelBuffers[c][0..frames-1] for every channel, in place.
    void process(float* const* channelBuffers, int32_t frames) noexcept;
    // Interleaved: sample c of frame i is buffer[i * channels + c], in place.
    void processInterleaved(float* buffer, int32_t frames) noexcept;

    // Zeroes all 64 state pairs; coefficients and settings stay.
    void flush() noexcept;

    int32_t channels() const noexcept { return channels_; }
    const Coefficients& coefficients() const noexcept { return k_; }

    // The coefficients of one response type; false (and out untouched) for an unknown type.
    static bool design(int32_t type, double frequency, double q, double gainDb,
                       Coefficients& out) noexcept;

  private:
    int32_t type_ = 0;
    int32_t channels_;
    Coefficients k_;
    double frequency_ = 0.5;
    double q_ = 0.707;
    double gainDb_ = 0.0;
    double z1_[kMaxChannels] = {};
    double z2_[kMaxChannels] = {};
};

} // namespace velotone
