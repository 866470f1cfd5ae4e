/*
 * Queues interleaved float samples until a derived processBlock can take a block, and collects the
 * output it hands to emit. Both put and flush run drain, which offers the unread rest of the queue
 * again and again until a call consumes nothing. Counts in the stores are samples, while the drop
 * and limit arithmetic is in frames.
 */
#include "resample/resampler.h"

#include <algorithm>
#include <cstring>

namespace velotone {

void SampleStore::append(const float* samples, std::size_t n) {
    if (n == 0)
        return;
    float* dst = extend(n);
    std::memcpy(dst, samples, n * sizeof(float));
    commit(n);
}

void SampleStore::removeFront(std::size_t n) noexcept {
    if (n >= count_) {
        count_ = 0;
        return;
    }
    std::memmove(buffer_.data(), buffer_.data() + n, (count_ - n) * sizeof(float));
    count_ -= n;
}

void QueuedResampler::put(const float* samples, uint32_t count) {
    inputQueue_.append(samples, count);
    drain(false);
}

void QueuedResampler::flush() {
    drain(true);
}

// Advances an offset and removes the consumed samples once at the end, so the queue is not moved
// for each block.
void QueuedResampler::drain(bool final) {
    std::size_t consumed = 0;
    try {
        for (;;) {
            const uint32_t got = processBlock(inputQueue_.data() + consumed,
                                              uint32_t(inputQueue_.count() - consumed), final);
            if (got == 0)
                break;
            consumed += got;
        }
    } catch (...) {
        inputQueue_.removeFront(consumed); // blocks already processed are never fed twice
        throw;
    }
    inputQueue_.removeFront(consumed);
}

double QueuedResampler::pendingSeconds() const noexcept {
    return double(outputStore_.count()) / (double(outRate_) * double(channels_)) +
           double(inputQueue_.count()) / (double(inRate_) * double(channels_));
}

void QueuedResampler::emit(const float* block, int64_t produced, bool final) {
    int64_t n = 0;
    // With 100 frames to drop and blocks of 64, the first block lowers the count to 36 and the
    // second appends its last 28 frames.
    if (dropFrames_ < produced) {
        n = produced - dropFrames_;
        const float* from = block + dropFrames_ * channels_;
        dropFrames_ = 0;
        if (final) {
            // From 44100 to 48000 with 441 frames in and 470 out, the limit is 480 - 470 + 2 = 12
            // frames.
            const int64_t limit = std::max<int64_t>(0, int64_t(outRate_) * inputFrames_ / inRate_ -
                                                           outputFrames_ + 2);
            n = std::min(n, limit);
        }
        outputStore_.append(from, std::size_t(n) * std::size_t(channels_));
    } else {
        dropFrames_ -= produced;
    }
    outputFrames_ += n;
}

} // namespace velotone
