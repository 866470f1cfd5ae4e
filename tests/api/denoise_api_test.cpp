// The Denoise family through the public header: configurations, NULL handles and buffers, the
// stream lengths a host sizes its buffers by, and the profile buffer it keeps.
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/handle_ptr.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using DenoisePtr = testsupport::HandlePtr<&DeleteDenoise>;

} // namespace

TEST(DenoiseApi, ProfileBufferSizeIsEightRecords) {
    // The size needs no handle, so a host can allocate the buffer before it calls NewDenoise.
    EXPECT_EQ(Denoise_getnpsize(), 32864u);
    EXPECT_EQ(Denoise_getnpsize(), 8u * 4108u);
}

TEST(DenoiseApi, NewDenoiseRejectsUnusableConfigurations) {
    struct Case {
        const char* name;
        int32_t rate, channels;
        bool handle;
    };
    const Case cases[] = {{"mono", 44100, 1, true},           {"eight channels", 96000, 8, true},
                          {"no channels", 44100, 0, false},   {"nine channels", 44100, 9, false},
                          {"negative", 44100, -1, false},     {"rate 0", 0, 2, false},
                          {"negative rate", -44100, 2, false}};
    // Declared ahead of the handles and so destroyed after them: a handle is given a pointer into
    // this buffer, which must stay valid while the handle lives.
    std::vector<unsigned char> profile(Denoise_getnpsize(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DenoisePtr a(NewDenoise(c.rate, c.channels, profile.data()));
        EXPECT_EQ(a != nullptr, c.handle);
        // The profile is optional. A null one neither rescues a bad configuration nor spoils a
        // good one.
        DenoisePtr b(NewDenoise(c.rate, c.channels, nullptr));
        EXPECT_EQ(b != nullptr, c.handle);
    }
}

TEST(DenoiseApi, NullHandleAndNullBuffersDoNothing) {
    float buf[16] = {};
    Denoise_setparam(nullptr, VT_DENOISE_REDUCTION_DB, 1.0f);
    EXPECT_EQ(Denoise_process(nullptr, buf, buf, 4), 0);
    EXPECT_EQ(Denoise_flush(nullptr, buf), 0);
    Denoise_reset(nullptr);
    DeleteDenoise(nullptr);

    DenoisePtr h(NewDenoise(44100, 1, nullptr));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Denoise_process(h.get(), nullptr, buf, 4), 0);
    EXPECT_EQ(Denoise_process(h.get(), buf, nullptr, 4), 0);
    EXPECT_EQ(Denoise_process(h.get(), buf, buf, -5), 0);
    EXPECT_EQ(Denoise_flush(h.get(), nullptr), 0);
    // None of those consumed input: 1000 frames still leave 1048 to drop.
    std::vector<float> in(3000, 0.25f), out(3000);
    EXPECT_EQ(Denoise_process(h.get(), in.data(), out.data(), 1000), 0);
    // 1000 + 1500 frames are in by now; less the 2048 that are dropped, 452 come out.
    EXPECT_EQ(Denoise_process(h.get(), in.data(), out.data(), 1500), 452);
}

TEST(DenoiseApi, StreamGivesBackAsManyFramesAsWentIn) {
    struct Case {
        const char* name;
        std::vector<int32_t> calls;
        std::vector<int32_t> returned;
        int32_t flushed;
    };
    // Process holds back the first 2048 frames in total, across calls, and flush gives the missing
    // ones at the end. For 1000 then 1500 that is 0 + 452 + 2048 = 2500. A stream of only 1000
    // frames never gets past the drop, so flush returns 1000, not 2048.
    const Case cases[] = {
        {"1000 then 1500", {1000, 1500}, {0, 452}, 2048},
        {"1000", {1000}, {0}, 1000},
        {"5000", {5000}, {2952}, 2048},
        {"empty calls", {0, 2048, 0, 1}, {0, 0, 0, 1}, 2048},
        {"nothing", {}, {}, 0},
        {"longer than the scratch", {20000}, {17952}, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DenoisePtr h(NewDenoise(48000, 2, nullptr));
        ASSERT_NE(h, nullptr);
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const size_t frames = size_t(c.calls[i]);
            // The two extra floats keep the vectors from being empty when a call has 0 frames, so
            // data() is a real pointer and the case tests the count, not a null buffer.
            std::vector<float> in = testsupport::noise(2 * frames + 2, 0.3, 1);
            testsupport::GuardedBuffer<float> out(2 * frames + 2);
            EXPECT_EQ(Denoise_process(h.get(), in.data(), out.data(), c.calls[i]), c.returned[i]);
            EXPECT_TRUE(out.intact());
        }
        // 2048 frames of two channels are the most that flush may write in these cases; the guards
        // catch anything beyond.
        testsupport::GuardedBuffer<float> tail(2 * 2048);
        EXPECT_EQ(Denoise_flush(h.get(), tail.data()), c.flushed);
        EXPECT_TRUE(tail.intact());
    }
}

TEST(DenoiseApi, ResetAfterFlushDropsTheNext2048FramesAgain) {
    DenoisePtr h(NewDenoise(44100, 1, nullptr));
    std::vector<float> in = testsupport::sine(440.0, 44100.0, 3000), out(3000), tail(2048);
    // 3000 frames in, less the 2048 dropped at the start of a stream.
    EXPECT_EQ(Denoise_process(h.get(), in.data(), out.data(), 3000), 952);
    EXPECT_EQ(Denoise_flush(h.get(), tail.data()), 2048);
    // The count from flush does not say whether audio was left: once the initial drop is used up,
    // a repeated flush again returns the full 2048. Starting a new stream takes a reset.
    EXPECT_EQ(Denoise_flush(h.get(), tail.data()), 2048); // nothing left to drop
    Denoise_reset(h.get());
    EXPECT_EQ(Denoise_process(h.get(), in.data(), out.data(), 2000), 0);
    // Counted from the reset, 2100 frames have gone in, and 2100 - 2048 = 52.
    EXPECT_EQ(Denoise_process(h.get(), in.data(), out.data(), 100), 52);
}

TEST(DenoiseApi, OutputMayBeTheInputBuffer) {
    const auto src = testsupport::noise(3 * 6000, 0.4, 3);
    DenoisePtr a(NewDenoise(44100, 3, nullptr)), b(NewDenoise(44100, 3, nullptr));
    std::vector<float> separate(src.size()), inPlace = src;
    const int32_t n1 = Denoise_process(a.get(), src.data(), separate.data(), 6000);
    const int32_t n2 = Denoise_process(b.get(), inPlace.data(), inPlace.data(), 6000);
    ASSERT_EQ(n1, n2);
    // Only the 6000 - 2048 = 3952 frames returned are compared. Past them the two buffers were
    // filled differently to begin with, one with zeros and one with the input.
    EXPECT_TRUE(testsupport::bitEqual(separate.data(), inPlace.data(), size_t(n1) * 3));
}

TEST(DenoiseApi, ParametersOutsideTheSlotsChangeNothing) {
    // Learn a profile; then index 11 or -1 must not switch learning off or anything else on.
    const auto noise = testsupport::noise(8192, 0.05, 4);
    // Each run learns from the same noise into a new zeroed buffer, so the returned bytes can
    // differ only through the bad index.
    auto run = [&](int32_t badIndex) {
        std::vector<unsigned char> profile(Denoise_getnpsize(), 0);
        DenoisePtr h(NewDenoise(44100, 1, profile.data()));
        Denoise_setparam(h.get(), VT_DENOISE_LEARN_PROFILE, 1.0f);
        // Both values are tried because 0 could switch something off and 5 could switch something
        // on.
        Denoise_setparam(h.get(), badIndex, 0.0f);
        Denoise_setparam(h.get(), badIndex, 5.0f);
        std::vector<float> out(8192);
        Denoise_process(h.get(), noise.data(), out.data(), 8192);
        // Delete the handle first, so that it no longer points into the buffer when the buffer is
        // handed to the caller.
        h.reset();
        return profile;
    };
    // The reference run also uses an index outside the slots, but one far past the end; 11, -1 and
    // the most negative index must all act like it.
    const auto reference = run(VT_DENOISE_PARAMS + 100);
    for (int32_t index : {11, -1, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(testsupport::bytesEqual(reference.data(), run(index).data(), reference.size()));
    }
}

TEST(DenoiseApi, LearnedProfileIsKeptByTheHostAndReducesNoiseFromTheFirstFrame) {
    std::vector<unsigned char> profile(Denoise_getnpsize(), 0);
    const auto noise = testsupport::noise(20000, 0.05, 5);
    std::vector<float> out(20000);
    {
        // The inner scope deletes the learning handle before the profile is read, so what is found
        // below was kept by the host's buffer alone.
        DenoisePtr h(NewDenoise(44100, 1, profile.data()));
        Denoise_setparam(h.get(), VT_DENOISE_LEARN_PROFILE, 1.0f);
        // Learning passes the audio through unchanged (after the delay).
        const int32_t n = Denoise_process(h.get(), noise.data(), out.data(), 20000);
        // 17952 frames. The delay is already taken out, so output frame i lines up with input
        // frame i in the loop below.
        ASSERT_EQ(n, 20000 - 2048);
        for (int32_t i = 0; i < n; ++i)
            ASSERT_NEAR(out[size_t(i)], noise[size_t(i)], 1e-6f) << i;
    }
    uint32_t lastBin;
    // The first four bytes of the first record hold the number of its last bin. Copying them
    // avoids reading a byte buffer through a uint32_t pointer.
    std::memcpy(&lastBin, profile.data(), 4);
    EXPECT_EQ(lastBin, 1024u);

    const auto fresh = testsupport::noise(4096, 0.05, 6);
    // A new handle on the same buffer, with learning left unset: it reduces with the stored
    // profile from its first frame.
    DenoisePtr h(NewDenoise(44100, 1, profile.data()));
    std::vector<float> reduced(4096), tail(2048);
    int32_t n = Denoise_process(h.get(), fresh.data(), reduced.data(), 4096);
    // Process returns 2048 of the 4096 frames and flush the other 2048, written right behind them.
    n += Denoise_flush(h.get(), reduced.data() + n);
    ASSERT_EQ(n, 4096);
    // Only the first 2048 frames are measured, since a handle that had to learn first would fail
    // there. They must be more than 10 dB quieter than the input.
    EXPECT_LT(testsupport::rmsDb(reduced.data(), 2048),
              testsupport::rmsDb(fresh.data(), 2048) - 10.0);
}
