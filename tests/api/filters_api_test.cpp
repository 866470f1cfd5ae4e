// Biquad and EQ as a host sees them: the shared library through velotone.h alone.
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/handle_ptr.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using testsupport::bitEqual;

namespace {

using BiquadPtr = testsupport::HandlePtr<&DeleteBiquad>;
using EqPtr = testsupport::HandlePtr<&DeleteEQ>;

} // namespace

TEST(FiltersApi, NewRejectsChannelCountsAndRatesTheFamiliesCannotHold) {
    // The rows sit on both sides of each limit: 1 and 64 channels are accepted, 0 and 65 refused.
    // INT_MIN covers the negative extreme, which has no positive counterpart in int32_t.
    const struct {
        const char* name;
        int32_t channels;
        bool handle;
    } biquads[] = {{"mono", 1, true},       {"64 channels", 64, true},
                   {"none", 0, false},      {"65 channels", 65, false},
                   {"negative", -1, false}, {"INT_MIN", INT_MIN, false}};
    for (const auto& c : biquads) {
        SCOPED_TRACE(c.name);
        BiquadPtr h(NewBiquad(c.channels));
        EXPECT_EQ(h != nullptr, c.handle);
        // The channel count is read back only where a handle exists; the rejected rows end with
        // the null check.
        if (h) {
            EXPECT_EQ(Biquad_getchannels(h.get()), c.channels);
        }
    }
    // The equalizer takes 1 to 8 channels, far fewer than the biquad. The rate is unsigned, so 0
    // is the one refused value here, and even 1 Hz must give a handle.
    const struct {
        const char* name;
        uint32_t rate;
        int32_t channels;
        bool handle;
    } eqs[] = {{"mono", 44100, 1, true},         {"eight channels", 48000, 8, true},
               {"rate 1", 1, 2, true},           {"rate 0", 0, 2, false},
               {"no channels", 44100, 0, false}, {"nine channels", 44100, 9, false},
               {"negative", 44100, -2, false}};
    for (const auto& c : eqs) {
        SCOPED_TRACE(c.name);
        EqPtr h(NewEQ(c.rate, c.channels));
        EXPECT_EQ(h != nullptr, c.handle);
    }
}

TEST(FiltersApi, NullHandlesDoNothing) {
    // The copy is taken before any call, so that the in-place biquad functions can be shown to
    // leave the samples alone.
    std::vector<float> x = testsupport::noise(64, 0.5, 1), copy = x;
    float* bufs[] = {x.data()};
    Biquad_set(nullptr, VT_BIQUAD_LOWPASS, 0.1, 0.7, 0.0);
    Biquad_process(nullptr, bufs, 64);
    Biquad_processinterleaved(nullptr, x.data(), 64);
    Biquad_flush(nullptr);
    EXPECT_EQ(Biquad_getchannels(nullptr), 0);
    DeleteBiquad(nullptr);
    EQ_setparam(nullptr, VT_EQ_BAND_FIRST, 6.0f);
    // Filled with 7 rather than 0, so that an EQ_process that cleared its output on a null handle
    // would be noticed as well.
    std::vector<float> out(64, 7.0f);
    EQ_process(nullptr, x.data(), out.data(), 64);
    DeleteEQ(nullptr);
    EXPECT_TRUE(bitEqual(copy, x));
    for (float v : out)
        EXPECT_EQ(v, 7.0f);
}

TEST(FiltersApi, BiquadFiltersPlanarAndInterleavedBuffersAlike) {
    // Two handles with equal settings are needed because a filter carries its state from call to
    // call: running both layouts through one handle would start the second from the first one's
    // history.
    BiquadPtr a(NewBiquad(2)), b(NewBiquad(2));
    ASSERT_TRUE(a && b);
    for (VtBiquad* h : {a.get(), b.get()})
        Biquad_set(h, VT_BIQUAD_HIGHSHELF, 0.1, 0.707, -6.0);
    std::vector<float> inter = testsupport::noise(2 * 256, 0.5, 2);
    std::vector<float> l(256), r(256);
    // The split has to come before processing, since the interleaved call overwrites its buffer.
    for (size_t i = 0; i < 256; ++i) {
        l[i] = inter[2 * i];
        r[i] = inter[2 * i + 1];
    }
    float* bufs[] = {l.data(), r.data()};
    Biquad_process(a.get(), bufs, 256);
    Biquad_processinterleaved(b.get(), inter.data(), 256);
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(l[i], inter[2 * i]) << i;
        ASSERT_EQ(r[i], inter[2 * i + 1]) << i;
    }
    // Guards against a hollow pass: two outputs of pure silence would also be equal.
    EXPECT_GT(testsupport::peakAbs(l.data(), 256), 0.0);
    Biquad_process(a.get(), bufs, 0); // frames <= 0: nothing
    Biquad_process(a.get(), bufs, -5);
    EXPECT_EQ(l[0], inter[0]);
}

TEST(FiltersApi, EqSetparamMapsSlotsAndIgnoresOthers) {
    const std::vector<float> input = testsupport::noise(2 * 512, 0.5, 3);
    // Each run makes its own handle, so one index cannot influence the next. The output starts as
    // zeros, so a call that processed nothing would not match the input either.
    auto run = [&](int32_t index, float value) {
        EqPtr h(NewEQ(48000, 2));
        EQ_setparam(h.get(), index, value);
        std::vector<float> out(input.size());
        EQ_process(h.get(), input.data(), out.data(), 512);
        return out;
    };
    // VT_EQ_PARAM_COUNT is the first index past the valid slots. Bit-equal output shows two things
    // at once: the index was ignored, and an equalizer with no parameter set passes samples
    // through unchanged.
    for (int32_t index : {int32_t{VT_EQ_PARAM_COUNT}, -1, INT_MIN, INT_MAX, 1000}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(bitEqual(input, run(index, 12.0f)));
    }
    // Slot 0: the output gain alone.
    const std::vector<float> loud = run(VT_EQ_OUTPUT_GAIN_DB, 6.0f);
    // A gain of 6 dB is a factor of 10^(6/20) = 1.9953. The tolerance is tight enough to tell it
    // from plain doubling, which is 6.0206 dB.
    EXPECT_NEAR(testsupport::rmsDb(loud.data(), loud.size()) -
                    testsupport::rmsDb(input.data(), input.size()),
                6.0, 1e-4);
    // Slot 1 + k: band k; band 19 (1413..1778 Hz) lifts a 1585 Hz tone by 10.67 dB.
    EqPtr h(NewEQ(48000, 1));
    EQ_setparam(h.get(), VT_EQ_BAND_FIRST + 19, 12.0f);
    // A single channel makes the sample count equal to the frame count that EQ_process takes.
    std::vector<float> tone = testsupport::sine(1585.0, 48000, 48000, 0.1), out(tone.size());
    EQ_process(h.get(), tone.data(), out.data(), uint32_t(tone.size()));
    const size_t tail = 24000; // after the filter has settled
    // Input and output are measured over the same window, so the tone's own level cancels and only
    // the band's gain is left: 12 * 8 / 9 = 10.667 dB.
    EXPECT_NEAR(testsupport::rmsDb(out.data() + tail, tail) -
                    testsupport::rmsDb(tone.data() + tail, tail),
                12.0 * 8.0 / 9.0, 0.02);
}

TEST(FiltersApi, EqProcessesInPlace) {
    EqPtr a(NewEQ(44100, 3)), b(NewEQ(44100, 3));
    // Both handles get the same cut and boost, so any difference in the results can come only from
    // sharing the buffer.
    for (VtEQ* h : {a.get(), b.get()}) {
        EQ_setparam(h, VT_EQ_BAND_FIRST + 3, -8.0f);
        EQ_setparam(h, VT_EQ_BAND_FIRST + 22, 4.0f);
    }
    std::vector<float> x = testsupport::musicLike(44100, 700, 3), out(x.size());
    // The separate-buffer run must come first: the in-place run after it replaces x, which is then
    // the result compared with out.
    EQ_process(a.get(), x.data(), out.data(), 700);
    EQ_process(b.get(), x.data(), x.data(), 700);
    EXPECT_TRUE(bitEqual(out, x));
}
