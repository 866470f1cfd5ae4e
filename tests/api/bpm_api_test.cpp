// The SoundTouch tempo detector through the public interface.
#include <vector>

#include <gtest/gtest.h>

#include "support/signals.h"
#include "velotone/velotone.h"

TEST(BpmApi, NullHandlesAndUnusableRates) {
    // Unlike NewBPM2, NewBPM answers a rate or channel count it cannot use with nullptr.
    EXPECT_EQ(NewBPM(2, 999), nullptr);
    EXPECT_EQ(NewBPM(0, 44100), nullptr);
    const std::vector<float> x = testsupport::musicLike(44100, 44100 * 6, 1, 4);
    BPM_write(nullptr, x.data(), 100);
    EXPECT_EQ(BPM_value(nullptr), 0.0f);
    VtBPM* h = NewBPM(1, 44100);
    ASSERT_NE(h, nullptr);
    // With no input yet the tempo is 0, and this early read must not keep the later one from
    // finding the real value.
    EXPECT_EQ(BPM_value(h), 0.0f);
    BPM_write(h, x.data(), int32_t(x.size()));
    EXPECT_NEAR(BPM_value(h), 120.0f, 2.0f);
    DeleteBPM(h);
}
