// Window of recent input frames per channel, addressed by absolute frame index. Bridges the
// engine's per-band read positions (mostly increasing, sometimes back by a pitch period) and a
// host that delivers its stream in order through the read callback.
#pragma once

#include <cstdint>

#include "frame/aligned_buffer.h"
#include "velotone/velotone.h"

namespace velotone {

class InputHistory {
  public:
    // Results of fetch() for bad calls: no destination, or a count outside 0 ... keep().
    static constexpr int32_t kBadCall = -1;
    static constexpr int32_t kNoCallback = -3;

    // Throws std::invalid_argument for channels < 1 or an unusable rate, std::bad_alloc when
    // the buffers cannot be allocated.
    InputHistory(int32_t channels, float sampleRate);
    InputHistory(const InputHistory&) = delete;
    InputHistory& operator=(const InputHistory&) = delete;

    void setReadCallback(TensionReadCallback read) noexcept { read_ = read; }
    // Read-ahead from a host value (frames at 44.1 kHz): truncated, held to 0 ... 4096, scaled.
    void setReadAhead(double value) noexcept;

    // Drops every held frame and the end-of-input mark. May be called from inside the read
    // callback (a host seeking back): the running fetch then appends what that call delivered
    // as the start of the new stream, asks for nothing more and fills the rest with zeros.
    void reset() noexcept;

    // Copies frames pos ... pos + count - 1 of every channel to dst[c][0 ...], asking the host
    // for more input as needed. Returns count when all frames exist, 0 for count 0, a negative
    // code for a bad call, and after the end of input the number of frames that existed from
    // pos on (0 or less: none; dst untouched). Frames past the end of input are given as zeros.
    int32_t fetch(float* const* dst, int32_t count, int32_t pos, void* user) noexcept;

    int32_t channels() const noexcept { return channels_; }
    int32_t capacity() const noexcept { return capacity_; }
    int32_t keep() const noexcept { return keep_; }
    int32_t start() const noexcept { return start_; }
    int32_t end() const noexcept { return end_; }
    bool ended() const noexcept { return ended_; }
    int32_t readAhead() const noexcept { return readAhead_; }
    float scale() const noexcept { return scale_; }
    float sampleRate() const noexcept { return sampleRate_; }

  private:
    void append(int32_t m) noexcept;
    void dropBefore(int32_t first) noexcept;

    int32_t channels_;
    int32_t capacity_;
    int32_t keep_;
    int32_t start_ = 0;
    int32_t end_ = 0;
    bool ended_ = false;
    float sampleRate_;
    float scale_;
    int32_t readAhead_;
    TensionReadCallback read_ = nullptr;
    uint32_t resets_ = 0; // counts reset() calls, to notice one made inside the callback
    AlignedBuffer<float, 32> history_;  // channel c at c * capacity
    AlignedBuffer<float, 32> exchange_; // capacity interleaved frames, handed to the host
};

} // namespace velotone
