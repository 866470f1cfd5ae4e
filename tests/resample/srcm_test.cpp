// The libsoxr converter: its settings and limits, the call contract (held output first, input
// taken only with room left), the flush count, and planar against interleaved.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "resample/hq_resampler.h"
#include "resample/srcm.h"
#include "resample_measure.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using namespace velotone;

// A call that ran out of memory reports the null-handle code (see SRCM_process).
static_assert(SrcmHandle::kOutOfMemory == VT_SRCM_NULL_HANDLE);

namespace {

// Pushes all of x (interleaved, C channels) in calls of `chunk` frames with `room` frames of
// output per call, flushes and drains; returns the output.
std::vector<float> runSrcm(SrcmHandle& h, const std::vector<float>& x, uint32_t C, uint32_t chunk,
                           uint32_t room) {
    // Reused by each call, so what a call wrote must be copied to y before the next one. Its size
    // is the `room` promised to the converter.
    std::vector<float> y, buf(size_t(room) * C);
    const uint32_t frames = uint32_t(x.size() / C);
    uint32_t done = 0;
    // The converter may take less than offered, even nothing while held frames fill the output, so
    // the loop advances by inDone and not by the chunk size.
    while (done < frames) {
        uint32_t inDone = 0, outDone = 0;
        h.process(x.data() + size_t(done) * C, buf.data(), std::min(chunk, frames - done), room,
                  &inDone, &outDone);
        done += inDone;
        y.insert(y.end(), buf.begin(), buf.begin() + size_t(outDone) * C);
    }
    h.flush();
    // flush has no output argument, so the tail is collected by calls without input, `room` frames
    // at a time. A call that gives no frame means the converter is empty.
    for (;;) {
        uint32_t outDone = 0;
        h.process(nullptr, buf.data(), 0, room, nullptr, &outDone);
        if (outDone == 0)
            break;
        y.insert(y.end(), buf.begin(), buf.begin() + size_t(outDone) * C);
    }
    return y;
}

} // namespace

TEST(Srcm, SettingsAndLimitsFollowThePrecisionAndTheRatio) {
    SrcmHandle hi(44100, 48000, 2, 50.0, 95.0, 0, 0), lo(44100, 48000, 2, 50.0, 95.0, 0, 1);
    EXPECT_NEAR(hi.passbandEnd(), 91.15, 0.005);
    EXPECT_NEAR(lo.passbandEnd(), 91.36, 0.005);
    EXPECT_TRUE(hi.doublePrecision());
    EXPECT_FALSE(lo.doublePrecision());
    EXPECT_EQ(hi.channels(), 2u);
    // 44100 / 48000 is 0.91875, and 0.91875 * 1048576 = 963379.2, cut to 963379.
    EXPECT_EQ(hi.inputLimit(), uint32_t(44100.0 / 48000.0 * 1048576.0)); // io ratio below 1
    SrcmHandle down(48000, 8000, 1, 50.0, 95.0, 0, 0), up(8000, 48000, 1, 50.0, 95.0, 0, 0);
    // Here the io ratio is 6, not below 1, so the limit stays at the full 1048576.
    EXPECT_EQ(down.inputLimit(), 1048576u);
    // An io ratio of 1/6 gives 174762.67, which is truncated and not rounded.
    EXPECT_EQ(up.inputLimit(), 174762u);
    EXPECT_EQ(down.channels(), 1u);
    EXPECT_EQ(up.channels(), 1u);
    // Ratios beyond 5644.8 either way, and no ratio at all (0 / 0), give a handle that does
    // nothing.
    for (auto [fin, fout] :
         {std::pair{5644801u, 1000u}, {1000u, 5644801u}, {48000u, 0u}, {0u, 48000u}, {0u, 0u}}) {
        // The first two pairs are only just too far apart: 5644801 / 1000 = 5644.801.
        SCOPED_TRACE(testing::Message() << fin << " -> " << fout);
        SrcmHandle h(fin, fout, 2, 50.0, 95.0, 0, 0);
        EXPECT_EQ(h.channels(), 0u);
        // The 7.0 fill and the counts of 9 below are values the call would not produce here, so
        // they show that the counts are written as 0 and the output is left alone.
        std::vector<float> x(2000, 0.5f), y(20000, 7.0f);
        uint32_t inDone = 9, outDone = 9;
        EXPECT_EQ(h.process(x.data(), y.data(), 1000, 10000, &inDone, &outDone), 0);
        EXPECT_EQ(inDone, 0u);
        EXPECT_EQ(outDone, 0u);
        EXPECT_EQ(h.flush(), 0);
        EXPECT_EQ(y[0], 7.0f);
    }
    // Exactly 5644.8 is still accepted, so the limit itself belongs to the valid range.
    SrcmHandle within(5644800u, 1000u, 1, 50.0, 95.0, 0, 1);
    EXPECT_EQ(within.channels(), 1u);
}

TEST(Srcm, HeldOutputGoesFirstAndFullOutputTakesNoInput) {
    SrcmHandle h(8000, 48000, 1, 50.0, 95.0, 0, 0);
    const auto x = resampletest::sineAt(300.0, 8000.0, 4000, 0.5);
    std::vector<float> y(100);
    uint32_t inDone = 0, outDone = 0;
    // Six output frames arise per input frame, so 4000 frames make far more than the 100 there is
    // room for. No output was held at the start of the call, so all the input is taken and the
    // surplus is kept in the handle.
    h.process(x.data(), y.data(), 4000, 100, &inDone, &outDone);
    EXPECT_EQ(inDone, 4000u);
    EXPECT_EQ(outDone, 100u);
    ASSERT_GT(h.heldFrames(), 100u);
    const uint64_t held = h.heldFrames();
    h.process(x.data(), y.data(), 4000, 100, &inDone, &outDone);
    EXPECT_EQ(inDone, 0u); // the held frames filled the output
    EXPECT_EQ(outDone, 100u);
    // A drop of exactly 100 also proves that no input was converted behind the count, since that
    // would have added held frames.
    EXPECT_EQ(h.heldFrames(), held - 100);
}

TEST(Srcm, FlushBringsTheTotalToTheRoundedRatioForEveryStream) {
    struct Case {
        uint32_t fin, fout, channels, lowPrecision, frames, chunk, room;
    };
    // The chunk and room sizes range from one output frame per call to the whole stream in a
    // single call, because the total must not depend on them.
    const Case cases[] = {
        {44100, 48000, 2, 0, 10001, 1000, 4096}, {48000, 44100, 2, 1, 9999, 333, 100},
        {48000, 8000, 1, 0, 12345, 5000, 1},     {8000, 48000, 1, 0, 3001, 3001, 32768},
        {44100, 96000, 3, 1, 7777, 64, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fin << " -> " << c.fout);
        SrcmHandle h(c.fin, c.fout, c.channels, 50.0, 95.0, 0, c.lowPrecision);
        const auto x = testsupport::noise(size_t(c.frames) * c.channels, 0.5, 9);
        // The product is rounded half up by adding 0.5 and truncating. 12345 frames from 48000 to
        // 8000 give 12345 / 6 = 2057.5, so 2058 frames are expected.
        const uint64_t expected = uint64_t(double(c.frames) / (double(c.fin) / c.fout) + 0.5);
        for (int stream = 0; stream < 2; ++stream) { // a flushed handle starts a new count
            const auto y = runSrcm(h, x, c.channels, c.chunk, c.room);
            EXPECT_EQ(y.size(), expected * c.channels) << "stream " << stream;
        }
    }
}

TEST(Srcm, NullInputIsNoNewInputNotTheEndOfTheStream) {
    const auto x = resampletest::sineAt(1000.0, 44100.0, 6000, 0.5);
    SrcmHandle plain(44100, 48000, 1, 50.0, 95.0, 0, 0), paused(44100, 48000, 1, 50.0, 95.0, 0, 0);
    std::vector<float> a(8000), b(8000), y(8000);
    uint32_t inDone = 0, outDone = 0, n = 0;
    plain.process(x.data(), a.data(), 6000, 8000, &inDone, &outDone);
    const uint32_t na = outDone;
    paused.process(x.data(), b.data(), 3000, 8000, &inDone, &outDone);
    n = outDone;
    // The frame count is deliberately 3000 with a null pointer: the pointer decides, and nothing
    // may be consumed. Output that this call does give belongs to the stream and is appended to b.
    paused.process(nullptr, y.data(), 3000, 8000, &inDone, &outDone);
    EXPECT_EQ(inDone, 0u);
    std::copy(y.begin(), y.begin() + outDone, b.begin() + n);
    n += outDone;
    paused.process(x.data() + 3000, b.data() + n, 3000, 8000 - n, &inDone, &outDone);
    n += outDone;
    // Neither handle was flushed. Had the null call ended the stream, the paused handle would have
    // given its tail early and the counts would differ.
    ASSERT_EQ(n, na);
    EXPECT_TRUE(testsupport::bitEqual(a.data(), b.data(), na));
}

TEST(Srcm, PlanarAndInterleavedGiveTheSameSamples) {
    const uint32_t C = 2, frames = 5000;
    const auto x = testsupport::musicLike(48000.0, frames, int(C), 3);
    std::vector<float> l(frames), r(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        l[i] = x[2 * i];
        r[i] = x[2 * i + 1];
    }
    SrcmHandle inter(48000, 44100, C, 50.0, 95.0, 0, 0), planar(48000, 44100, C, 50.0, 95.0, 0, 0);
    // 5000 frames at 44100 / 48000 make about 4594, so 6000 leaves room for the whole result in
    // one call.
    std::vector<float> yi(2 * 6000), pl(6000), pr(6000);
    uint32_t inDone = 0, outI = 0, outP = 0;
    inter.process(x.data(), yi.data(), frames, 6000, &inDone, &outI);
    const float* in[] = {l.data(), r.data()};
    float* out[] = {pl.data(), pr.data()};
    planar.processPlanar(in, out, frames, 6000, &inDone, &outP);
    EXPECT_EQ(inDone, frames);
    ASSERT_EQ(outI, outP);
    // Keeps the comparison below from passing on an empty or very short output.
    ASSERT_GT(outI, 3000u);
    for (uint32_t i = 0; i < outI; ++i) {
        ASSERT_EQ(yi[2 * i], pl[i]) << i;
        ASSERT_EQ(yi[2 * i + 1], pr[i]) << i;
    }
}

TEST(Srcm, ReadyFlagIsSetByInitAndHqCreationAndClearedByCloseAndHqDestruction) {
    // The flag is shared by the whole process, so earlier tests may have left it set. Closing
    // first gives a known start.
    closeSrcm();
    EXPECT_FALSE(srcmReady());
    initSrcm();
    EXPECT_TRUE(srcmReady());
    closeSrcm();
    {
        // Creating the resampler must set the flag by itself, since it was cleared just before.
        // The inner scope ends its life before the last check.
        HqResampler hq(44100, 48000, 2, 0);
        EXPECT_TRUE(srcmReady());
        EXPECT_EQ(hq.engine().vectorised(), srcmSse3());
    }
    EXPECT_FALSE(srcmReady());
}

TEST(Srcm, HighQualityConversionMeetsItsPrecision) {
    struct Case {
        uint32_t fin, fout, lowPrecision;
        double hz, limitDb;
    };
    // The low precision case gets the looser limit. The last tone, 20 kHz, lies at 90.7 % of half
    // the output rate (22050 Hz), close to the upper band edge.
    for (const Case& c :
         {Case{44100, 48000, 0, 1000.0, -140.0}, Case{48000, 44100, 1, 1000.0, -110.0},
          Case{48000, 44100, 0, 20000.0, -140.0}}) {
        SCOPED_TRACE(testing::Message() << c.fin << " -> " << c.fout << " low " << c.lowPrecision);
        HqResampler hq(c.fin, c.fout, 1, c.lowPrecision);
        // A quarter of a second of input: 11025 frames at 44100 and 12000 at 48000.
        const auto y = resampletest::runResampler(
            hq, resampletest::sineAt(c.hz, c.fin, c.fin / 4, 0.89), 4096);
        EXPECT_LT(resampletest::thdPlusNoiseDb(y, 1, 0, c.hz, c.fout, 1000), c.limitDb);
    }
}
