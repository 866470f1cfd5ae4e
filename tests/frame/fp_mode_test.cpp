#include <xmmintrin.h>

#include <gtest/gtest.h>

namespace {

// The test executables link the library's objects and its dependencies directly, so they start
// the way a host linked against the library does; results are defined for the default mode.
TEST(FpMode, LoadingLeavesFlushToZeroAndDenormalsAreZeroOff) {
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u) << std::hex << _mm_getcsr();
    volatile float tiny = 1e-39f, one = 1.0f;
    EXPECT_NE(tiny * one, 0.0f);
}

} // namespace
