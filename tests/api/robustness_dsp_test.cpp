// Call sequences that once crashed, hung or grew without bound in the SoundTouch processor.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "api/robustness_limits.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using robustness::kOneSecond;
using robustness::returnsWithin;

namespace {

struct DspDeleter {
    void operator()(VtDSP* h) const { DeleteDSP(h); }
};
using DspPtr = std::unique_ptr<VtDSP, DspDeleter>;

std::vector<float> tone(int32_t frames, int32_t channels) {
    return testsupport::musicLike(44100, size_t(frames), channels, 3);
}

// Reads every frame the processor holds into a guarded buffer; returns the frame count.
size_t drain(VtDSP* h, int32_t channels) {
    testsupport::GuardedBuffer<float> out(size_t(1024) * size_t(channels));
    size_t frames = 0;
    for (int32_t n; (n = DSP_getsamples(h, out.data(), 1024)) > 0;) {
        EXPECT_LE(n, 1024);
        frames += size_t(n);
    }
    EXPECT_TRUE(out.intact());
    return frames;
}

// Frames out of a neutral mono processor for 8192 input frames: what unchanged factors give.
size_t neutralOutput(VtDSP* h) {
    const std::vector<float> x = tone(8192, 1);
    DSP_putsamples(h, x.data(), 8192);
    DSP_flush(h);
    return drain(h, 1);
}

} // namespace

TEST(DspRobustness, AChannelChangeDiscardsHeldInputAndOutput) {
    const struct { int32_t from, to; } cases[] = {{1, 8}, {1, 2}, {2, 1}, {8, 1}, {2, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " channels");
        DspPtr h(NewDSP());
        DSP_init(h.get(), 44100, c.from, 0, 0, 0, false, true);
        const std::vector<float> before = tone(8192, c.from);
        DSP_putsamples(h.get(), before.data(), 8192);
        DSP_init(h.get(), 44100, c.to, 0, 0, 0, false, true);
        float probe[16 * 4];
        EXPECT_EQ(DSP_getsamples(h.get(), probe, 4), 0); // nothing of the old stream is left
        const std::vector<float> after = tone(4096, c.to);
        DSP_putsamples(h.get(), after.data(), 4096);
        DSP_flush(h.get());
        EXPECT_NEAR(double(drain(h.get(), c.to)), 4096.0, 64.0);
    }
    // A refused channel count keeps what is held.
    DspPtr h(NewDSP());
    DSP_init(h.get(), 44100, 1, 0, 0, 0, false, true);
    const std::vector<float> x = tone(8192, 1);
    DSP_putsamples(h.get(), x.data(), 8192);
    DSP_init(h.get(), 44100, 17, 0, 0, 0, false, true);
    DSP_flush(h.get());
    EXPECT_NEAR(double(drain(h.get(), 1)), 8192.0, 64.0);
}

TEST(DspRobustness, FactorsOutsideTheWorkingRangeAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        float tempo, pitch, rate;
    } refused[] = {
        {"rate 1e-7", 0, 0, -99.99999f},
        {"rate 3.4e38", 0, 0, 3.4e38f},
        {"pitch -391.5", 0, -391.5f, 0},
        {"pitch +48.5", 0, 48.5f, 0},
        {"tempo -95.5 %", -95.5f, 0, 0},
        {"tempo +1901 %", 1901, 0, 0},
        {"rate -96 %", 0, 0, -96},
        {"rate NaN", 0, 0, nan},
        {"pitch NaN", 0, nan, 0},
        {"tempo infinite", std::numeric_limits<float>::infinity(), 0, 0},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Through DSP_init (a refused step ends it) and through each setter.
        DspPtr h(NewDSP());
        DSP_init(h.get(), 44100, 1, c.tempo, c.pitch, c.rate, false, true);
        EXPECT_NEAR(double(neutralOutput(h.get())), 8192.0, 64.0);
        DspPtr s(NewDSP());
        DSP_init(s.get(), 44100, 1, 0, 0, 0, false, true);
        DSP_tempo(s.get(), c.tempo);
        DSP_pitch(s.get(), c.pitch);
        DSP_speed(s.get(), c.rate);
        EXPECT_NEAR(double(neutralOutput(s.get())), 8192.0, 64.0);
    }
}

TEST(DspRobustness, EveryCornerOfTheWorkingRangeRuns) {
    const float lo = VT_DSP_MIN_PERCENT, hi = VT_DSP_MAX_PERCENT, st = VT_DSP_MAX_SEMITONES;
    const struct {
        float tempo, pitch, rate;
    } corners[] = {{lo, st, hi}, {hi, -st, lo}, {lo, -st, lo},
                   {hi, st, hi}, {lo, st, lo},  {hi, -st, hi}};
    // One long block at the steepest stretch gives millions of frames within the call.
    const std::vector<float> x = tone(4096, 2);
    for (const auto& c : corners) {
        SCOPED_TRACE(testing::Message() << "tempo " << c.tempo << " %, pitch " << c.pitch
                                        << ", rate " << c.rate << " %");
        DspPtr h(NewDSP());
        VtDSP* raw = h.get();
        DSP_init(raw, 44100, 2, c.tempo, c.pitch, c.rate, true, true);
        EXPECT_TRUE(returnsWithin(kOneSecond, [raw, &x] { DSP_putsamples(raw, x.data(), 4096); }));
        size_t frames = drain(h.get(), 2);
        DSP_flush(h.get());
        frames += drain(h.get(), 2);
        const double expected =
            4096.0 / ((1 + 0.01 * double(c.tempo)) * (1 + 0.01 * double(c.rate)));
        EXPECT_NEAR(double(frames), expected, 0.2 * expected + 4096);
    }
}

TEST(DspRobustness, RatesTooLowForTheProcessorAreRefused) {
    const std::vector<float> x = tone(4096, 1);
    for (int32_t rate : {1, 8, 40, VT_DSP_MIN_SAMPLERATE - 1}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        VtDSP* h = NewDSP();
        EXPECT_TRUE(returnsWithin(kOneSecond, [h, &x, rate] {
            DSP_init(h, rate, 1, -50, 0, 0, true, false);
            DSP_putsamples(h, x.data(), 4096);
        }));
        EXPECT_EQ(drain(h, 1), 0u); // no rate, no channels: the input was ignored
        DeleteDSP(h);
    }
    // The lowest rate works; a refused rate keeps the previous one and applies nothing more.
    VtDSP* h = NewDSP();
    EXPECT_TRUE(returnsWithin(kOneSecond, [h, &x] {
        DSP_init(h, VT_DSP_MIN_SAMPLERATE, 1, -50, 0, 0, true, false);
        DSP_putsamples(h, x.data(), 4096);
        DSP_flush(h);
    }));
    EXPECT_NEAR(double(drain(h, 1)), 8192.0, 400.0);
    DSP_init(h, 8, 2, 0, 0, 0, true, false);
    DSP_putsamples(h, x.data(), 4096);
    DSP_flush(h);
    EXPECT_NEAR(double(drain(h, 1)), 8192.0, 400.0); // still mono at tempo -50 %
    DeleteDSP(h);
}

TEST(DspRobustness, RepeatedFlushesCostNothingMore) {
    const std::vector<float> x = tone(8192, 2);
    DspPtr once(NewDSP());
    DSP_init(once.get(), 44100, 2, 0, 0, 0, false, true);
    DSP_putsamples(once.get(), x.data(), 8192);
    DSP_flush(once.get());
    const size_t single = drain(once.get(), 2);

    VtDSP* h = NewDSP();
    EXPECT_TRUE(returnsWithin(kOneSecond, [h, &x] {
        DSP_init(h, 44100, 2, 0, 0, 0, false, true);
        DSP_putsamples(h, x.data(), 8192);
        for (int k = 0; k < 80; ++k)
            DSP_flush(h);
    }));
    EXPECT_EQ(drain(h, 2), single); // the later flushes added nothing

    // Input and a flush, over and over, without reading: each flush adds its own input's tail.
    EXPECT_TRUE(returnsWithin(kOneSecond, [h, &x] {
        for (int k = 0; k < 80; ++k) {
            DSP_putsamples(h, x.data(), 1000);
            DSP_flush(h);
        }
    }));
    EXPECT_NEAR(double(drain(h, 2)), 80000.0, 80 * 16.0);
    DeleteDSP(h);
}
