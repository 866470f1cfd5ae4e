// The byte-buffer converter shared by the SRC and SRC2 families: sample-format conversion,
// stereo/mono adaptation, a Resampler for the rate change, gain and clipping.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/aligned_buffer.h"
#include "frame/cpu_features.h"
#include "frame/sample_format.h"
#include "resample/resampler.h"

namespace velotone {

class SrcHandle {
  public:
    // NewSRC: the own rational resampler when the rates differ and the ratio is supported.
    SrcHandle(int32_t inRate, int32_t outRate, int32_t inChannels, int32_t outChannels,
              int32_t inFormat, int32_t outFormat, int32_t attenuationDb, int32_t maxTransitionHz,
              int32_t baseLength, CpuFeatures cpu = queryCpuFeatures());
    // NewSRC2: the libsoxr-backed HqResampler for every pair of different rates.
    struct HighQuality {};
    SrcHandle(HighQuality, int32_t inRate, int32_t outRate, int32_t inChannels, int32_t outChannels,
              int32_t inFormat, int32_t outFormat, int32_t lowPrecision,
              CpuFeatures cpu = queryCpuFeatures());
    SrcHandle(const SrcHandle&) = delete;
    SrcHandle& operator=(const SrcHandle&) = delete;

    // Converts inputBytes of input; *outputBytes receives the bytes written to output.
    void process(const void* input, uint32_t inputBytes, void* output, uint32_t* outputBytes);
    // Emits the resampler's tail.
    void flush(void* output, uint32_t* outputBytes);
    void normalize(double gain, uint8_t enable) noexcept {
        gain_ = gain;
        gainEnabled_ = enable;
    }

    const Resampler* resampler() const noexcept { return resampler_.get(); }
    bool ratesDiffer() const noexcept { return inRate_ != outRate_; }
    // Writes nothing, ever: rates or channels below 1, an unknown format; for NewSRC also a
    // rate change without a resampler.
    bool inert() const noexcept { return inert_; }
    SampleConverters converters() const noexcept { return conv_; }

  private:
    SrcHandle(int32_t inRate, int32_t outRate, int32_t inChannels, int32_t outChannels,
              int32_t inFormat, int32_t outFormat, CpuFeatures cpu);
    void reserveWork(uint64_t bytes);
    void finish(uint64_t n, void* output, uint32_t* outputBytes);

    bool inert_ = false;
    uint8_t gainEnabled_ = 0;
    double gain_ = 0.0;
    AlignedBuffer<float> work_;
    uint64_t capacityBytes_ = 0x80000;
    int32_t inChannels_, outChannels_;
    int32_t channels_ = 0;
    uint32_t inFormat_, outFormat_;
    int32_t inRate_, outRate_;
    uint32_t inBytes_, outBytes_;
    std::unique_ptr<Resampler> resampler_;
    SampleConverters conv_;
};

} // namespace velotone
