// Owner of every buffer that vector code touches: zero-filled, aligned, move-only.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace velotone {

// Keeps one invariant: data_ is null exactly when size_ is 0. Construction, growth, moves and
// release all preserve it, and a moved-from buffer is simply empty and can be grown again.
template <class T, std::size_t Align = 64> class AlignedBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "AlignedBuffer holds plain numeric data");
    // A power of two has a single bit set: 64 & 63 is 0, while 48 & 47 is 32 and fails.
    static_assert(Align >= alignof(T) && (Align & (Align - 1)) == 0,
                  "alignment must be a power of two");

  public:
    AlignedBuffer() noexcept = default;
    explicit AlignedBuffer(std::size_t count) : data_(allocate(count)), size_(count) {}
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    AlignedBuffer(AlignedBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
        // Without this test a self-move would free the block before taking it over.
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    ~AlignedBuffer() { release(); }

    // Only grows; on failure throws std::bad_alloc and keeps the old contents.
    void growTo(std::size_t count) {
        // A smaller request keeps the block and its pointers; real growth invalidates every
        // pointer taken from data() earlier.
        if (count <= size_)
            return;
        // Allocated before the old block is released, so a throw leaves both members untouched.
        // The elements past the old size are already zero.
        T* fresh = allocate(count);
        if (size_ != 0)
            std::memcpy(fresh, data_, size_ * sizeof(T));
        release();
        data_ = fresh;
        size_ = count;
    }

    void zero() noexcept {
        // An empty buffer has a null data_, which memset must not receive even for zero bytes.
        if (size_ != 0)
            std::memset(data_, 0, size_ * sizeof(T));
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

  private:
    static T* allocate(std::size_t count) {
        if (count == 0)
            return nullptr;
        // Rejects counts whose byte size would wrap around to a small allocation.
        if (count > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        void* p = ::operator new(count * sizeof(T), std::align_val_t(Align));
        std::memset(p, 0, count * sizeof(T));
        return static_cast<T*>(p);
    }
    void release() noexcept {
        // Memory from aligned new must go back through delete with the same alignment.
        if (data_ != nullptr)
            ::operator delete(data_, std::align_val_t(Align));
        data_ = nullptr;
        size_ = 0;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace velotone
