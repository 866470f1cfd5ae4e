// run() of every plugin allocates nothing once warm: counted through the replaced operator new
// (tests/alloc/alloc_counter.cpp) and the C allocator functions replaced below.
#include "lv2_host.h"
#include "signals.h"
#include "support/alloc_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<long> cAllocations{0};
}

extern "C" {
void* malloc(size_t n) {
    cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t align, size_t n) {
    cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, n);
}
void* memalign(size_t align, size_t n) {
    cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(align, n);
}
int posix_memalign(void** p, size_t align, size_t n) {
    cAllocations.fetch_add(1, std::memory_order_relaxed);
    *p = __libc_memalign(align, n);
    return *p ? 0 : 12; // ENOMEM
}
}

namespace lv2test {
namespace {

using namespace vtlv2;

struct AllocCase {
    const PluginInfo* info;
    WorkerMode worker;
};
void PrintTo(const AllocCase& c, std::ostream* os) {
    *os << c.info->id << (c.worker == WorkerMode::None ? " without a worker" : "");
}

class PluginAlloc : public ::testing::TestWithParam<AllocCase> {};

// Hard real-time plugins, in hosts with and without a worker: every input control moves at every
// block. The declicker's controls move every 50 blocks in a host with a worker (each move has the
// worker build a new declicker); without one, and for the pitch shifter, run() may allocate when
// a control moves (they are not hard real-time), so their controls stay. Every 100 blocks the
// host deactivates, moves the controls (the pitch shifter's excepted) and activates again, which
// may allocate but leaves nothing for run() to build.
TEST_P(PluginAlloc, RunAllocatesNothing) {
    const PluginInfo& info = *GetParam().info;
    const WorkerMode worker = GetParam().worker;
    Instance inst(info, 48000, worker);
    ASSERT_TRUE(inst.ok());
    Signal signal(48000, 1);
    BlockSizes blocks(2);
    std::mt19937 rng(3);
    if (info.family == Family::Declicker)
        inst.control(declicker::kOrder) = 20.0f; // the default order is slow for a unit test
    for (int i = 0; i < 24; ++i) {               // warm-up, the largest block included
        const uint32_t n = i == 0 ? Instance::kMaxBlock : blocks.next();
        signal.fill(inst, n);
        inst.run(n);
    }
    const bool workerBuilds = info.family == Family::Declicker && worker != WorkerMode::None;
    long newCalls = 0, cCalls = 0;
    for (int i = 0; i < 300; ++i) {
        const bool reactivate = i % 100 == 75;
        if (reactivate)
            inst.deactivate();
        if (info.hardRealTime || (workerBuilds && i % 50 == 0) ||
            (reactivate && info.family != Family::Pitch))
            for (uint32_t p = 0; p < info.controlCount; ++p)
                if (!(info.controls[p].flags & kIsOutput))
                    inst.control(p) = sweepControl(info, p, rng);
        if (reactivate)
            inst.activate();
        const uint32_t n = blocks.next();
        signal.fill(inst, n);
        const testsupport::AllocScope scope;
        const long before = cAllocations.load();
        inst.runPlugin(n);
        cCalls += cAllocations.load() - before;
        newCalls += scope.count();
        inst.runWorker(); // the worker may allocate: it is not run()
    }
    EXPECT_EQ(newCalls, 0);
    EXPECT_EQ(cCalls, 0);
}

std::vector<AllocCase> allCases() {
    std::vector<AllocCase> v;
    for (const PluginInfo& p : kPlugins)
        for (WorkerMode worker : {WorkerMode::AfterRun, WorkerMode::None})
            v.push_back({&p, worker});
    return v;
}

INSTANTIATE_TEST_SUITE_P(AllPlugins, PluginAlloc, ::testing::ValuesIn(allCases()),
                         [](const auto& p) {
                             return std::string(p.param.info->id) +
                                    (p.param.worker == WorkerMode::None ? "_noworker" : "");
                         });

} // namespace
} // namespace lv2test
