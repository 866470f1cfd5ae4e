// The Declicker family through the public header: configurations, NULL handles, parameter
// slots, and a click repaired end to end.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/handle_ptr.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using DeclickerPtr = testsupport::HandlePtr<&DeleteDeclicker>;

} // namespace

TEST(DeclickerApi, NewRejectsUnusableChannelCounts) {
    struct Case {
        const char* name;
        int32_t rate, channels;
        bool handle;
    };
    // The channel count alone decides: 1 and 8 pass, 0, -1 and 9 do not, while a rate of 0 is
    // accepted.
    const Case cases[] = {{"mono", 44100, 1, true},           {"eight channels", 48000, 8, true},
                          {"rate plays no part", 0, 2, true}, {"no channels", 44100, 0, false},
                          {"negative", 44100, -1, false},     {"nine channels", 44100, 9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeclickerPtr h(NewDeclicker(c.rate, c.channels));
        EXPECT_EQ(h != nullptr, c.handle);
        if (h) {
            // The delay of an untouched handle is the same for each accepted case, whatever its
            // rate or channel count.
            EXPECT_EQ(Declicker_getdelay(h.get()), 2416);
        }
    }
}

TEST(DeclickerApi, NullHandleDoesNothing) {
    // The 9s mark the output, so a write through a null handle would show in the check at the end.
    float in[4] = {0.1f, 0.2f, 0.3f, 0.4f}, out[4] = {9.0f, 9.0f, 9.0f, 9.0f};
    Declicker_setparam(nullptr, VT_DECLICKER_THRESHOLD, 3.0f);
    EXPECT_EQ(Declicker_process(nullptr, in, out, 4), 0);
    EXPECT_EQ(Declicker_flush(nullptr, in, out), 0);
    Declicker_reset(nullptr);
    EXPECT_EQ(Declicker_getdelay(nullptr), 0);
    DeleteDeclicker(nullptr);
    EXPECT_EQ(out[0], 9.0f);
}

TEST(DeclickerApi, SlotsOutsideTheThreeAreIgnored) {
    const auto in = testsupport::musicLike(44100, 2000, 1);
    auto run = [&](bool extra) {
        DeclickerPtr h(NewDeclicker(44100, 1));
        Declicker_setparam(h.get(), VT_DECLICKER_ORDER, 10.0f);
        if (extra) {
            // The first index past the slots, one below them and the most negative one. The value
            // 50 would alter the result if it landed in a real setting.
            Declicker_setparam(h.get(), VT_DECLICKER_PARAMS, 50.0f);
            Declicker_setparam(h.get(), -1, 50.0f);
            Declicker_setparam(h.get(), INT32_MIN, 50.0f);
        }
        // Room for the 2000 input frames and three times the delay of 256 that order 10 gives.
        std::vector<float> out(2000 + 256 + 512);
        int n = Declicker_process(h.get(), in.data(), out.data(), 2000);
        EXPECT_EQ(Declicker_getdelay(h.get()), 256);
        n += Declicker_flush(h.get(), nullptr, out.data() + n);
        // Cutting to the frames returned makes the length part of the result, so runs that return
        // different counts cannot compare equal.
        out.resize(size_t(n));
        return out;
    };
    EXPECT_TRUE(testsupport::bitEqual(run(false), run(true)));
}

TEST(DeclickerApi, RepairsAClickAndFlushesTheRest) {
    const int frames = 3000, C = 2;
    auto clean = testsupport::musicLike(44100, frames, C);
    auto damaged = clean;
    // The click sits in the first channel of frame 1234 only; the second channel of that frame
    // serves as a control below.
    damaged[size_t(1234 * C)] += 0.9f;
    DeclickerPtr h(NewDeclicker(48000, C));
    Declicker_setparam(h.get(), VT_DECLICKER_ORDER, 10.0f); // P 32, N 256
    Declicker_setparam(h.get(), VT_DECLICKER_MAX_GAP, 20.0f);
    Declicker_setparam(h.get(), VT_DECLICKER_THRESHOLD, 3.0f);
    testsupport::GuardedBuffer<float> out(size_t(frames + 2 * 256) * C);
    // The counts are frames, so positions in the float buffers are multiplied by C. The split at
    // 1000 puts the damaged frame into the second call, at its frame 234.
    int n = Declicker_process(h.get(), damaged.data(), out.data(), 1000);
    n += Declicker_process(h.get(), damaged.data() + 1000 * C, out.data() + n * C, frames - 1000);
    n += Declicker_flush(h.get(), nullptr, out.data() + n * C);
    EXPECT_TRUE(out.intact());
    // Process and flush together return as many frames as went in, without leading silence for the
    // delay. Output frame 1234 can therefore be held against clean frame 1234.
    ASSERT_EQ(n, frames);
    EXPECT_LT(std::fabs(out.data()[1234 * C] - clean[size_t(1234 * C)]), 0.1f);
    // The undamaged channel has to stay close to its source even though its neighbour was repaired
    // at the same frame.
    EXPECT_NEAR(out.data()[1234 * C + 1], clean[size_t(1234 * C + 1)], 0.05f);
    // Reset: the same input gives the same output again.
    Declicker_reset(h.get());
    std::vector<float> again(size_t(frames + 2 * 256) * C);
    // This time all 3000 frames go in at once. Bit equality therefore also asks that reset keeps
    // the three settings and that the division into calls has no effect on the output.
    int m = Declicker_process(h.get(), damaged.data(), again.data(), frames);
    m += Declicker_flush(h.get(), nullptr, again.data() + m * C);
    ASSERT_EQ(m, frames);
    EXPECT_TRUE(testsupport::bitEqual(out.data(), again.data(), size_t(frames * C)));
}

TEST(DeclickerApi, NullBuffersAndNegativeCountsWriteNothing) {
    DeclickerPtr h(NewDeclicker(44100, 1));
    Declicker_setparam(h.get(), VT_DECLICKER_ORDER, 0.0f); // P 2, N 16
    float buf[64] = {};
    EXPECT_EQ(Declicker_process(h.get(), nullptr, buf, 20), 0);
    EXPECT_EQ(Declicker_process(h.get(), buf, nullptr, 20), 0);
    EXPECT_EQ(Declicker_process(h.get(), buf, buf + 32, -5), 0);
    // The refused calls above leave the handle usable, with the delay that order 0 gives.
    EXPECT_EQ(Declicker_getdelay(h.get()), 16);
    EXPECT_EQ(Declicker_flush(h.get(), buf, nullptr), 0);
}
