#include "stretch/tension/input_history.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "stretch/tension/tension_math.h"

namespace velotone {

namespace {

// Window sizes scale with the rate in powers of two; past 2^20 / 4096 (about 11 MHz) the
// buffers would not fit an int32 frame count.
constexpr float kMaxScale = 256.0f;

float historyScale(float sampleRate) {
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate))
        throw std::invalid_argument("input history: unusable sample rate");
    const float frames = std::trunc(sampleRate * 0.0928798169f);
    const float scale = static_cast<float>(nearestPowerOfTwo(frames)) / 4096.0f;
    if (scale > kMaxScale)
        throw std::invalid_argument("input history: sample rate too high");
    return scale;
}

} // namespace

InputHistory::InputHistory(int32_t channels, float sampleRate)
    : channels_(channels), sampleRate_(sampleRate), scale_(historyScale(sampleRate)) {
    if (channels < 1)
        throw std::invalid_argument("input history: no channels");
    capacity_ = std::max(static_cast<int32_t>(scale_ * 65536.0f), int32_t{10000});
    keep_ = (2 * capacity_) / 3;
    readAhead_ = static_cast<int32_t>(scale_ * 4096.0f);
    const size_t samples = static_cast<size_t>(capacity_) * static_cast<size_t>(channels);
    history_ = AlignedBuffer<float, 32>(samples);
    exchange_ = AlignedBuffer<float, 32>(samples);
}

void InputHistory::setReadAhead(double value) noexcept {
    // NaN counts as 0; the clamp keeps the conversion inside int32.
    const double v = value >= 4096.0 ? 4096.0 : value > 0.0 ? std::trunc(value) : 0.0;
    readAhead_ = static_cast<int32_t>(static_cast<float>(v) * scale_);
}

void InputHistory::reset() noexcept {
    // The exchange buffer is left alone: only frames the host reports are ever read from it,
    // and a host may reset from inside its callback, after writing its frames.
    history_.zero();
    start_ = end_ = 0;
    ended_ = false;
    ++resets_;
}

// Appends the first m frames of the exchange buffer; the caller has made room for them.
void InputHistory::append(int32_t m) noexcept {
    const int32_t held = end_ - start_;
    const float* src = exchange_.data();
    for (int32_t c = 0; c < channels_; ++c) {
        float* dst = history_.data() + static_cast<size_t>(c) * capacity_ + held;
        const float* s = src + c;
        for (int32_t i = 0; i < m; ++i)
            dst[i] = s[static_cast<size_t>(i) * channels_];
    }
    end_ += m;
}

// Drops the held frames before absolute frame `first` (none when it lies outside the window).
void InputHistory::dropBefore(int32_t first) noexcept {
    const int32_t held = end_ - start_;
    const int32_t shift = first - start_;
    if (shift <= 0 || shift > held)
        return;
    const int32_t left = held - shift;
    for (int32_t c = 0; c < channels_; ++c) {
        float* h = history_.data() + static_cast<size_t>(c) * capacity_;
        std::memmove(h, h + shift, static_cast<size_t>(left) * sizeof(float));
        std::memset(h + left, 0, static_cast<size_t>(shift) * sizeof(float));
    }
    start_ += shift;
}

int32_t InputHistory::fetch(float* const* dst, int32_t count, int32_t pos, void* user) noexcept {
    if (count == 0)
        return 0;
    if (dst == nullptr || count < 0 || count > keep_)
        return kBadCall;
    if (read_ == nullptr)
        return kNoCallback;

    if (pos < start_)
        start_ = end_ = pos; // behind the window: start again at pos
    // 64-bit sums: positions near the int32 limit must not overflow.
    const int64_t want = int64_t{pos} + count;
    if (want > end_ && !ended_ && readAhead_ - int64_t{end_} + want > capacity_)
        start_ = end_ = pos; // too far ahead to bridge
    // A host may deliver fewer frames than asked: keep asking until the request is covered.
    // Only the frames it reports are appended. The window is cut back to `keep` frames once, at
    // the end; sooner only to make room, and never past pos, so no delivered frame is lost.
    while (want > end_ && !ended_) {
        int32_t n = static_cast<int32_t>(
            std::clamp<int64_t>(readAhead_ - int64_t{end_} + want, 0, capacity_));
        if ((end_ - start_) + n > capacity_ - 1) {
            dropBefore(std::min(pos, end_ - keep_));
            n = std::min(n, capacity_ - 1 - (end_ - start_));
        }
        const uint32_t resets = resets_;
        const int32_t got = read_(exchange_.data(), n, user);
        if (got <= 0) {
            ended_ = true;
            break;
        }
        if (resets_ != resets) {
            // The host restarted the stream from inside its callback: what it delivered starts
            // the new stream, and this request (made for the old one) asks for nothing more.
            append(std::min({got, n, capacity_ - 1}));
            break;
        }
        append(std::min(got, n));
    }

    const int32_t result =
        ended_ && want > end_ ? static_cast<int32_t>(int64_t{end_} - pos) : count;
    if (result > 0) {
        // Held frames from pos on (all of them but after the end of input, or after a restart
        // inside the callback); the rest is silence.
        const int32_t first = std::max(pos, start_);
        const int32_t last = static_cast<int32_t>(std::min<int64_t>(want, end_));
        const int32_t skip = first - pos;
        const int32_t copy = std::max(last - first, 0);
        for (int32_t c = 0; c < channels_; ++c) {
            float* out = dst[c];
            if (skip > 0)
                std::memset(out, 0, static_cast<size_t>(std::min(skip, count)) * sizeof(float));
            if (copy > 0)
                std::memcpy(out + skip,
                            history_.data() + static_cast<size_t>(c) * capacity_ + (first - start_),
                            static_cast<size_t>(copy) * sizeof(float));
            const int32_t filled = std::min(skip, count) + copy;
            if (filled < count)
                std::memset(out + filled, 0, static_cast<size_t>(count - filled) * sizeof(float));
        }
    }
    if (end_ - start_ > keep_)
        dropBefore(end_ - keep_);
    return result;
}

} // namespace velotone
