// The key detector allocates at creation, when a write is longer than any before, and when its
// list of chroma frames grows (geometrically); out of memory never escapes and never half-writes.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/key/key_detector.h"
#include "support/alloc_counter.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using testsupport::AllocScope;
using testsupport::AllocStats;

TEST(KeyAlloc, WritesAllocateOnlyWhenTheChromaListGrows) {
    const std::vector<float> x = testsupport::musicLike(44100, 44100 * 2, 2, 3);
    VtKeyDetector* h = NewKeyDetector(2, 44100);
    ASSERT_NE(h, nullptr);
    const int32_t block = 2 * 1024;
    KeyDetector_write(h, x.data(), block); // warm-up: the first write sizes the buffers
    {
        AllocScope scope;
        // 20 s of audio: 43 frames, within the room reserved at creation.
        for (int i = 0; i < 430; ++i)
            KeyDetector_write(h, x.data() + (i * block) % (x.size() - size_t(block)), block);
        EXPECT_EQ(scope.count(), 0);
    }
    {
        AllocScope scope;
        // Another 10 minutes: about 1300 more frames, a handful of list growths.
        for (int i = 0; i < 13000; ++i)
            KeyDetector_write(h, x.data() + (i * block) % (x.size() - size_t(block)), block);
        EXPECT_GT(scope.count(), 0);
        EXPECT_LE(scope.count(), 6);
    }
    DeleteKeyDetector(h);
}

TEST(KeyAlloc, CreationUnderAllocationFailureGivesNullOrAWorkingDetector) {
    const std::vector<float> x = testsupport::sine(440.0, 22050, 22050, 0.5);
    VtKeyDetector* ref = NewKeyDetector(1, 22050);
    KeyDetector_write(ref, x.data(), int32_t(x.size()));
    const int32_t refCode = KeyDetector_value(ref);
    DeleteKeyDetector(ref);
    testsupport::failEachAllocation([] { return NewKeyDetector(1, 22050); },
                                    [&](VtKeyDetector* h, bool injected) {
                                        if (h == nullptr) {
                                            EXPECT_TRUE(injected);
                                            return;
                                        }
                                        KeyDetector_write(h, x.data(), int32_t(x.size()));
                                        EXPECT_EQ(KeyDetector_value(h), refCode);
                                        DeleteKeyDetector(h);
                                    });
}

TEST(KeyAlloc, AFailedWriteOrValueLeavesTheDetectorAsItWas) {
    // A long write grows the buffers; failing any of its allocations must change nothing, so a
    // retry gives the same state as an undisturbed detector.
    const std::vector<float> x = testsupport::musicLike(44100, 44100 * 3, 2, 8);
    velotone::KeyDetector ref(2, 44100);
    ref.write(x.data(), 2048);
    ref.write(x.data() + 2048, int32_t(x.size()) - 2048);
    const int32_t refCode = ref.value();
    for (bool inValue : {false, true}) {
        int injected = 0;
        for (long k = 0;; ++k) {
            SCOPED_TRACE(testing::Message() << (inValue ? "value" : "write") << " " << k);
            velotone::KeyDetector d(2, 44100);
            d.write(x.data(), 2048);
            bool threw = false;
            auto step = [&] {
                if (inValue)
                    d.value();
                else
                    d.write(x.data() + 2048, int32_t(x.size()) - 2048);
            };
            if (inValue)
                d.write(x.data() + 2048, int32_t(x.size()) - 2048);
            AllocStats::failAt.store(k);
            try {
                step();
            } catch (const std::bad_alloc&) {
                threw = true;
                ++injected;
            }
            AllocStats::failAt.store(-1);
            if (!threw && inValue) {
                EXPECT_TRUE(testsupport::bitEqual(ref.decimated(), d.decimated()));
                break;
            }
            if (threw && inValue) {
                EXPECT_EQ(d.value(), refCode);
            } else {
                if (threw)
                    step();
                EXPECT_EQ(d.value(), refCode);
            }
            EXPECT_TRUE(testsupport::bitEqual(ref.decimated(), d.decimated()));
            ASSERT_EQ(ref.chroma().size(), d.chroma().size());
            EXPECT_EQ(std::memcmp(ref.chroma().data(), d.chroma().data(),
                                  ref.chroma().size() * sizeof(double)),
                      0);
            if (!threw)
                break;
        }
    }
}
