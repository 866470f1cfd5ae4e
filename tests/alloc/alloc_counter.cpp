// Replaces global operator new/delete (aligned forms included) to count allocations and to
// inject failures.
#include "support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace testsupport {
std::atomic<long> AllocStats::allocations{0};
// Number of allocations that still succeed before one fails; -1 means disarmed.
std::atomic<long> AllocStats::failAt{-1};
} // namespace testsupport

using testsupport::AllocStats;

// Counts the request first, so an allocation that is made to fail is counted too. With failAt = 2
// the next two calls succeed and lower it to 1 and 0, and the third throws.
static void* countedAlloc(std::size_t n, std::size_t align) {
    AllocStats::allocations.fetch_add(1);
    long f = AllocStats::failAt.load();
    if (f >= 0) {
        if (f == 0) {
            // Disarming before the throw makes the failure a single one, and lets a test read -1
            // as proof that it took place.
            AllocStats::failAt.store(-1);
            throw std::bad_alloc();
        }
        AllocStats::failAt.store(f - 1);
    }
    // malloc(0) may return null, which would be taken for exhausted memory below.
    if (n == 0)
        n = 1;
    // The unaligned forms pass align 0 and so take malloc. aligned_alloc gets a size rounded up to
    // a multiple of the alignment: 100 bytes at 32 become 128.
    void* p = align > alignof(std::max_align_t)
                  ? std::aligned_alloc(align, (n + align - 1) / align * align)
                  : std::malloc(n);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* operator new(std::size_t n) {
    return countedAlloc(n, 0);
}
void* operator new[](std::size_t n) {
    return countedAlloc(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return countedAlloc(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return countedAlloc(n, std::size_t(a));
}
// An injected failure arrives here as an exception and leaves as null, so callers of the nothrow
// form are exercised as well.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return countedAlloc(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return countedAlloc(n, 0);
    } catch (...) {
        return nullptr;
    }
}
// free accepts memory from both malloc and aligned_alloc, so every delete form can ignore size and
// alignment.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
