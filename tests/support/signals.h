// Test signals generated in code, and comparison helpers shared by every test executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// Interleaved sine of `channels` identical channels.
std::vector<float> sine(double hz, double rate, size_t frames, double amplitude = 0.5,
                        int channels = 1, double phase = 0.0);
// A chord with harmonics and a pulse at 120 BPM: a stand-in for music.
std::vector<float> musicLike(double rate, size_t frames, int channels = 2, uint32_t seed = 1);
// Uniform noise in [-amplitude, amplitude) from std::mt19937's raw output (portable).
std::vector<float> noise(size_t samples, double amplitude = 0.5, uint32_t seed = 1);
std::vector<float> impulse(size_t frames, size_t at = 0, float value = 1.0f, int channels = 1);

// Bit-exact comparison: reports the first differing index with both values in hex.
::testing::AssertionResult bitEqual(const float* expected, const float* actual, size_t n);
::testing::AssertionResult bitEqual(const std::vector<float>& expected,
                                    const std::vector<float>& actual);
::testing::AssertionResult bytesEqual(const void* expected, const void* actual, size_t n);

double rmsDb(const float* x, size_t n);
double peakAbs(const float* x, size_t n);

// A buffer with sentinel bytes before and after its payload; intact() checks both.
template <class T> class GuardedBuffer {
  public:
    explicit GuardedBuffer(size_t count, size_t offsetBytes = 0)
        : count_(count), offset_(offsetBytes),
          raw_(kGuard * 2 + offsetBytes + count * sizeof(T) + 64) {
        std::memset(raw_.data(), kSentinel, raw_.size());
        base_ = alignedStart() + offsetBytes;
    }
    T* data() { return reinterpret_cast<T*>(base_); }
    size_t size() const { return count_; }
    void fill(uint8_t byte) { std::memset(base_, byte, count_ * sizeof(T)); }
    bool intact() const {
        const uint8_t* start = raw_.data();
        for (const uint8_t* p = start; p < base_; ++p)
            if (*p != kSentinel)
                return false;
        for (const uint8_t* p = base_ + count_ * sizeof(T); p < start + raw_.size(); ++p)
            if (*p != kSentinel)
                return false;
        return true;
    }

  private:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kSentinel = 0xA5;
    uint8_t* alignedStart() {
        auto p = reinterpret_cast<uintptr_t>(raw_.data()) + kGuard;
        p = (p + 63) & ~uintptr_t(63);
        return reinterpret_cast<uint8_t*>(p);
    }
    size_t count_, offset_;
    std::vector<uint8_t> raw_;
    uint8_t* base_;
};

} // namespace testsupport
