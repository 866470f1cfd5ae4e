// The denoiser object behind the Denoise family: 1..8 interleaved channels, each with its own
// DenoiseChannel, parameters shared by all, and the host-kept noise-profile buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/aligned_buffer.h"
#include "restore/denoise_channel.h"

namespace velotone {

// Layout of one channel's record in the host's profile buffer (little-endian):
// u32 lastBin (1024), f32 framesAveraged, f32 x 1025 noise powers.
struct NoiseProfileRecord {
    static constexpr uint32_t kLastBin = DenoiseAnalysis::kLastBin;
    static constexpr std::size_t kBytes = 8 + 4 * DenoiseAnalysis::kBins; // 4108
    static constexpr int kRecords = 8;
    static constexpr std::size_t kBufferBytes = kBytes * kRecords; // 32864

    // False (and nothing written) unless the record holds lastBin 1024, a finite
    // non-negative count and 1025 finite non-negative powers.
    static bool read(const unsigned char* record, float* powers, float& framesAveraged);
    static void write(unsigned char* record, const float* powers, float framesAveraged);
};

class DenoiseHandle {
  public:
    static constexpr int kMaxChannels = 8;
    static constexpr int kFrameSize = DenoiseChannel::kFrameSize;
    static constexpr int32_t kInitialScratch = 16384;

    // Throws std::invalid_argument for channels outside 1..8 or sampleRate <= 0.
    // profileBuffer: NoiseProfileRecord::kBufferBytes bytes, or null (no profile kept).
    DenoiseHandle(int32_t sampleRate, int32_t channels, void* profileBuffer);
    ~DenoiseHandle(); // saves every channel's profile into its record
    DenoiseHandle(const DenoiseHandle&) = delete;
    DenoiseHandle& operator=(const DenoiseHandle&) = delete;

    void setParam(int32_t index, float value);
    float param(int32_t index) const; // the pending value; 0 for other indexes
    // Returns the frames written (at most frames); input and output may be the same buffer.
    int32_t process(const float* input, float* output, int32_t frames);
    // Writes up to N frames still held, returns their number.
    int32_t flush(float* output);
    void reset() { latencyRemaining_ = kFrameSize; }

    int32_t channels() const { return channels_; }
    int32_t latencyRemaining() const { return latencyRemaining_; }
    DenoiseChannel& channel(int c) { return *channelState_[c]; }

  private:
    void runChannels(int32_t frames, int32_t emit, int32_t skip, const float* input, float* output);
    void saveProfiles() noexcept;

    std::unique_ptr<DenoiseChannel> channelState_[kMaxChannels];
    unsigned char* profileBuffer_;
    AlignedBuffer<float> scratchIn_;
    AlignedBuffer<float> scratchOut_;
    int32_t latencyRemaining_ = kFrameSize;
    int32_t channels_;
    int32_t scratchCapacity_ = kInitialScratch;
    float parameters_[kDenoiseParams] = {};
    float pendingParameters_[kDenoiseParams] = {};
};

} // namespace velotone
