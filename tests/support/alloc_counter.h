// Counts heap allocations of this process. Only the alloc test executable defines the counting
// operator new (alloc_counter.cpp there); other executables must not include this.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include <gtest/gtest.h>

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

// Runs `attempt()` with its k-th allocation failing, for k = 0, 1, 2, ... until a run meets no
// injected failure (or `limit` runs), and hands each result to `check(result, injected)` once
// injection is off again. Returns the k of the clean run, or -1 if none came within `limit`.
template <class Attempt, class Check>
long failEachAllocation(Attempt&& attempt, Check&& check, long limit = 1000000) {
    for (long k = 0; k < limit; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k << " fails");
        AllocStats::failAt.store(k);
        auto result = attempt();
        const bool injected = AllocStats::failAt.load() < 0;
        AllocStats::failAt.store(-1);
        check(result, injected);
        if (!injected || testing::Test::HasFatalFailure())
            return k;
    }
    return -1;
}

// Creation with each of its allocations failing in turn gives NULL, and then an object, which
// `destroy` releases. Returns the number of allocations creation makes.
template <class Create, class Destroy>
long failEachCreationAllocation(Create&& create, Destroy&& destroy) {
    return failEachAllocation(std::forward<Create>(create), [&](auto* h, bool failed) {
        if (failed) {
            EXPECT_EQ(h, nullptr);
            return;
        }
        ASSERT_NE(h, nullptr);
        destroy(h);
    });
}

} // namespace testsupport
