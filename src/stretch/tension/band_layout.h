// What a TensionDSP mode, quality and sample rate fix for the engine's whole life: the bands,
// their FFT sizes and edges scaled to the rate, the period-search switches, and the shape of
// every block (hops, repeats and overlap-add weights per band).
#pragma once

#include <array>
#include <cstdint>

namespace velotone {

struct BandLayout {
    static constexpr int32_t kMaxBands = 11;
    // The band filter's window tables cover these FFT sizes only.
    static constexpr int32_t kMinFftSize = 256;
    static constexpr int32_t kMaxFftSize = 8192;

    float sampleRate = 0.0f;
    float rateScale = 0.0f; // sampleRate / 44100: the base tables are given for 44.1 kHz

    int32_t bandCount = 0;
    std::array<int32_t, kMaxBands> fftSize{};  // largest first
    std::array<float, kMaxBands + 1> edgeHz{}; // band b spans edgeHz[b] ... edgeHz[b + 1]
    int32_t size0 = 0;                         // fftSize[0], the largest
    int32_t sizeMin = 0;                       // fftSize[bandCount - 1], the smallest
    int32_t historyLength = 0;                 // per-channel work buffer length

    bool vocoder = false;       // mode 200: phase vocoder with crossfade, for good
    bool timeDomain = true;     // the path the object starts with
    float outputScale = 0.6f;   // gain of every band before summing, at the start
    float overlap = 6.0f;       // frames per largest FFT size
    bool useHint = false;       // the period search starts near the band's last period
    bool decimateSearch = true; // the difference search runs on a decimated frame
    bool uniformHop = false;    // every band moves by the smallest hop

    // Block shape; only filled in when usable().
    int32_t hopMin = 0;      // hop of the smallest band
    int32_t blockLength = 0; // stretched samples per block, before the pitch resampling
    std::array<int32_t, kMaxBands> hop{};     // output samples per frame of band b
    std::array<int32_t, kMaxBands> repeats{}; // frames of band b per block
    std::array<float, kMaxBands> olaFactor{}; // overlap-add weight of band b

    // A positive finite rate and every FFT size within kMinFftSize ... kMaxFftSize.
    bool usable() const noexcept;
};

// The layout of mode and quality at sampleRate. Unknown modes give the four-band layout,
// unknown qualities the normal one.
BandLayout bandLayout(int32_t mode, int32_t quality, float sampleRate) noexcept;

} // namespace velotone
