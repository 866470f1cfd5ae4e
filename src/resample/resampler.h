// The block-resampler interface behind the byte-buffer converters, and the queue driver that the
// own two-stage resamplers share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/aligned_buffer.h"

namespace velotone {

class Resampler {
  public:
    Resampler() = default;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    virtual ~Resampler() = default;

    // Appends count interleaved samples and processes what they allow; output goes to the store.
    virtual void put(const float* samples, uint32_t count) = 0;
    // Ends the stream: processes what is left, padded with silence.
    virtual void flush() = 0;
    virtual uint32_t outputCount() const noexcept = 0;
    virtual const float* outputData() const noexcept = 0;
    virtual void clearOutput() noexcept = 0;
    // Seconds of audio held (output not taken plus input not yet processed).
    virtual double pendingSeconds() const noexcept { return 0.0; }
    // Samples consumed by one block; 0 when a block cannot be filled and final is false.
    virtual uint32_t processBlock(const float*, uint32_t, bool) { return 0; }
};

// Growable 64-byte aligned float array: capacity starts at 1 and doubles; contents are kept.
class SampleStore {
  public:
    void reserveFor(std::size_t count) {
        if (count <= buffer_.size())
            return;
        std::size_t cap = buffer_.size() == 0 ? 1 : buffer_.size();
        while (cap < count)
            cap *= 2;
        buffer_.growTo(cap);
    }
    void append(const float* samples, std::size_t n);
    // Room for n more samples at the end; commit(n) then counts them.
    float* extend(std::size_t n) {
        reserveFor(count_ + n);
        return buffer_.data() + count_;
    }
    void commit(std::size_t n) noexcept { count_ += n; }
    void removeFront(std::size_t n) noexcept;
    void clear() noexcept { count_ = 0; }
    float* data() noexcept { return buffer_.data(); }
    const float* data() const noexcept { return buffer_.data(); }
    std::size_t count() const noexcept { return count_; }
    std::size_t capacity() const noexcept { return buffer_.size(); }

  private:
    AlignedBuffer<float> buffer_;
    std::size_t count_ = 0;
};

// Base of UpResampler and DownResampler: input queue, output store, and the drain loop.
class QueuedResampler : public Resampler {
  public:
    void put(const float* samples, uint32_t count) override;
    void flush() override;
    uint32_t outputCount() const noexcept override { return uint32_t(outputStore_.count()); }
    const float* outputData() const noexcept override { return outputStore_.data(); }
    void clearOutput() noexcept override { outputStore_.clear(); }
    double pendingSeconds() const noexcept override;

    int32_t channels() const noexcept { return channels_; }
    int64_t inputFrames() const noexcept { return inputFrames_; }
    int64_t outputFrames() const noexcept { return outputFrames_; }

  protected:
    QueuedResampler(int32_t channels, int32_t inRate, int32_t outRate) noexcept
        : channels_(channels), inRate_(inRate), outRate_(outRate) {}
    // Appends produced frames of block (interleaved) from index dropFrames on, after the start
    // that is still to be discarded, limited at flush to the frames the input justifies.
    void emit(const float* block, int64_t produced, bool final);
    // Room for a block's output before the block touches any state, so that emit never allocates.
    void reserveOutput(int64_t frames) {
        outputStore_.reserveFor(outputStore_.count() +
                                std::size_t(frames) * std::size_t(channels_));
    }

    int32_t channels_, inRate_, outRate_;
    int64_t inputFrames_ = 0, outputFrames_ = 0;
    int64_t dropFrames_ = 0;

  private:
    void drain(bool final);
    SampleStore inputQueue_;
    SampleStore outputStore_;
};

} // namespace velotone
