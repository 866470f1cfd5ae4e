// Limits the robustness tests check calls against: a call returns within a time limit, and a
// handle's allocations stay under a byte limit.
#pragma once

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace robustness {

// Bytes the allocator has handed out and not taken back, the dependencies' included.
inline size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

// Growth since a heapInUse() reading; 0 when the heap shrank.
inline size_t heapGrowthSince(size_t before) {
    const size_t now = heapInUse();
    return now > before ? now - before : 0;
}

// Runs f on a thread of its own; false when it has not returned within the limit. A call that
// hangs is left running (with whatever it holds) so that the test can fail instead of hang.
inline bool returnsWithin(std::chrono::milliseconds limit, std::function<void()> f) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, f = std::move(f)] {
        f();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

constexpr std::chrono::milliseconds kOneSecond{1000};

} // namespace robustness
