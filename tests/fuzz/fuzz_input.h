// Reads a fuzz input as a stream of little-endian values; past the end every value is 0, so any
// byte string is a valid input. Settings come either from a table of interesting values or raw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace fuzz {

class Input {
  public:
    Input(const uint8_t* data, size_t size) noexcept : data_(data), size_(size) {}
    bool done() const noexcept { return pos_ >= size_; }

    uint8_t byte() noexcept { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() noexcept { return uint16_t(byte() | (unsigned(byte()) << 8)); }
    uint32_t u32() noexcept { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
    int32_t i32() noexcept { return int32_t(u32()); }
    uint64_t u64() noexcept { return uint64_t(u32()) | (uint64_t(u32()) << 32); }
    float f32() noexcept { return bitsAs<float>(u32()); }
    double f64() noexcept { return bitsAs<double>(u64()); }

    // A selector byte below 128 picks table[selector % size]; otherwise the raw value follows.
    template <class T, class Raw> T choose(std::initializer_list<T> table, Raw raw) noexcept {
        const uint8_t s = byte();
        if (s < 128)
            return table.begin()[s % table.size()];
        return T(raw());
    }

  private:
    template <class T, class B> static T bitsAs(B bits) noexcept {
        T v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
