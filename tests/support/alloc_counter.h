// Counts heap allocations of this process. Only the alloc test executable defines the counting
// operator new (alloc_counter.cpp there); other executables must not include this.
#pragma once

#include <atomic>
#include <cstddef>

namespace testsupport {

struct AllocStats {
    static std::atomic<long> allocations;
    static std::atomic<long>
        failAt; // throw std::bad_alloc on this allocation (counting down); -1: never
};

// Allocations made while this is alive.
class AllocScope {
  public:
    AllocScope() : start_(AllocStats::allocations.load()) {}
    long count() const { return AllocStats::allocations.load() - start_; }

  private:
    long start_;
};

} // namespace testsupport
