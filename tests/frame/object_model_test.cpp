/*
 * Checks aligned buffers, the handle-based C wrappers, deletion of polymorphic objects and the
 * processor query, each in its own tests. Thing has a constructor and a method that throw, so the
 * wrapper tests can see exceptions become a null handle or a fallback value. PolyA and PolyB add
 * different amounts to one shared counter, which the deletion test resets before it creates
 * anything.
 */
#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

#include "frame/aligned_buffer.h"
#include "frame/c_api.h"
#include "frame/cpu_features.h"
#include "frame/polymorphic.h"

using namespace velotone;

namespace {

struct VtThing;
struct Thing {
    explicit Thing(int v) : value(v) {
        if (v < 0)
            throw std::invalid_argument("negative");
    }
    int get() const { return value; }
    int boom() const { throw std::runtime_error("boom"); }
    int value;
};

// With one object of each kind the total must be 11; 10 or 1 would mean that a destructor was
// skipped.
int destroyed = 0;
struct VtPoly;
struct PolyA : PolymorphicObject {
    ~PolyA() override { destroyed += 1; }
    int a = 1;
};
struct PolyB : PolymorphicObject {
    ~PolyB() override { destroyed += 10; }
    double b[4] = {};
};

} // namespace

TEST(AlignedBuffer, IsZeroedAlignedAndGrowsKeepingContents) {
    AlignedBuffer<float, 64> b(37);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u);
    for (float v : b)
        EXPECT_EQ(v, 0.0f);
    b[3] = 7.0f;
    b.growTo(1000);
    EXPECT_EQ(b.size(), 1000u);
    EXPECT_EQ(b[3], 7.0f);
    // Elements added by growing must be zero too, not only the first 37.
    EXPECT_EQ(b[999], 0.0f);
    b.growTo(10); // never shrinks
    EXPECT_EQ(b.size(), 1000u);
    AlignedBuffer<double, 32> d(5);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d.data()) % 32, 0u);
    AlignedBuffer<double, 32> moved(std::move(d));
    EXPECT_EQ(moved.size(), 5u);
    // The 5 elements now belong to moved, so d must no longer report them.
    EXPECT_TRUE(d.empty());
}

TEST(CApi, ContainsExceptionsAndNullHandles) {
    EXPECT_EQ((capi::create<VtThing, Thing>(-1)), nullptr);
    VtThing* h = capi::create<VtThing, Thing>(5);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(capi::callOr<Thing>(h, -1, [](Thing& t) { return t.get(); }), 5);
    // The exception must not leave callOr; the fallback -1 differs from the stored 5, so the two
    // outcomes cannot be confused.
    EXPECT_EQ(capi::callOr<Thing>(h, -1, [](Thing& t) { return t.boom(); }), -1);
    EXPECT_EQ(
        capi::callOr<Thing>(static_cast<VtThing*>(nullptr), -7, [](Thing& t) { return t.get(); }),
        -7);
    EXPECT_EQ(capi::guardOr(3, []() -> int { throw std::bad_alloc(); }), 3);
    capi::destroy<Thing>(h);
    capi::destroy<Thing>(static_cast<VtThing*>(nullptr));
}

TEST(CApi, OneDeletingEntryReleasesEveryPolymorphicKind) {
    destroyed = 0;
    VtPoly* a = capi::create<VtPoly, PolyA>();
    VtPoly* b = capi::create<VtPoly, PolyB>();
    EXPECT_EQ(capi::callOr<PolyA>(a, 0, [](PolyA& p) { return p.a; }), 1);
    // The cast names only the base type, so reaching ~PolyB depends on virtual destruction and on
    // the handle holding the address of the base object.
    deletePolymorphic(reinterpret_cast<PolymorphicObject*>(b));
    capi::destroy<PolyA>(a);
    deletePolymorphic(nullptr);
    EXPECT_EQ(destroyed, 11);
}

TEST(CpuFeatures, ReportsSse2OnX86_64) {
    // Every x86-64 processor has SSE2; the library assumes it.
    EXPECT_TRUE(queryCpuFeatures().sse2);
}

// The compiler's own query checks the processor bits and, for AVX, the operating system's
// saved register state; ours must agree with it on this machine.
TEST(CpuFeatures, AgreesWithTheCompilersQuery) {
    __builtin_cpu_init();
    const CpuFeatures f = queryCpuFeatures();
    // The builtin returns some nonzero int for a supported feature, so it is reduced to a bool
    // before the comparison.
    EXPECT_EQ(f.sse3, __builtin_cpu_supports("sse3") != 0);
    EXPECT_EQ(f.avx, __builtin_cpu_supports("avx") != 0);
}
