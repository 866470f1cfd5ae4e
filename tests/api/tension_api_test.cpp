// TensionDSP end to end through the exported functions only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/handle_ptr.h"
#include "support/read_source.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using Source = testsupport::ReadSource;

using TensionPtr = testsupport::HandlePtr<&DeleteTensionDSP>;

// The Source goes in as the read callback's user pointer, so it has to outlive the handle: declare
// it first in a test, so that it is destroyed last. The channel count is copied from it here, so
// set s.channels before calling this.
TensionPtr make(Source& s, int mode, float rate = 44100.0f,
                int quality = VT_TENSION_QUALITY_NORMAL) {
    return TensionPtr(NewTensionDSP(s.channels, rate, mode, quality, &Source::read, &s));
}

// Pulls the whole stream in chunks; the frames of the call that meets the end are dropped.
std::vector<float> pullAll(VtTensionDSP* h, int channels, int32_t chunk = 64,
                           size_t limit = size_t(1) << 22) {
    // The buffer holds interleaved samples, so 64 frames of stereo need 128 floats.
    std::vector<float> out, buf(size_t(chunk) * size_t(channels));
    // The limit counts samples, not frames, and stops a stream that fails to end. The last chunk
    // may carry the result past it.
    while (out.size() < limit) {
        // A return of 0 (end of stream) and a negative one (refused call) both end the loop, so
        // callers must check the size of the result to tell a failure from a short stream.
        const int32_t r = TensionDSP_process(h, buf.data(), chunk);
        if (r <= 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(r * channels));
    }
    return out;
}

// Frequency with the largest DFT magnitude in [lo, hi], in steps of 0.5 Hz.
double dominantHz(const float* x, size_t n, double rate, double lo, double hi) {
    // Silence gives 0 Hz, since no magnitude is greater than the starting 0. On a tie the strict
    // comparison keeps the lower frequency.
    double best = 0, bestHz = 0;
    for (double f = lo; f <= hi; f += 0.5) {
        double re = 0, im = 0;
        const double w = 2 * M_PI * f / rate;
        for (size_t i = 0; i < n; ++i) {
            // The Hann weight fades both ends to zero, so a tone that does not fit a whole number
            // of periods into n samples still gives one clear peak. The division needs n to be at
            // least 2.
            const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
            re += hann * double(x[i]) * std::cos(w * double(i));
            im += hann * double(x[i]) * std::sin(w * double(i));
        }
        if (re * re + im * im > best)
            best = re * re + im * im, bestHz = f;
    }
    return bestHz;
}

TEST(TensionApi, SetReturnsItsResultCodes) {
    // A null handle has a result code of its own, which the inert objects further down return as
    // well.
    EXPECT_EQ(TensionDSP_set(nullptr, VT_TENSION_PITCH, 2.0), VT_TENSION_NO_OBJECT);
    struct Case {
        const char* name;
        int mode;
        bool correction; // VT_TENSION_PITCH_CORRECTION set to 1 first
        int id;
        double value;
        int code;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rows separate two kinds of refusal. Ids 105 to 107, and correction settings while
    // correction is off, are unsupported; ids outside the set, NaN values and correction in a mode
    // with several bands are bad calls. Numbers beyond a range are clamped and count as success.
    const Case cases[] = {
        {"pitch above range is clamped", VT_TENSION_MODE_FOUR_BANDS, false, VT_TENSION_PITCH, 20.0,
         VT_TENSION_OK},
        {"duration below range is clamped", VT_TENSION_MODE_FOUR_BANDS, false, VT_TENSION_DURATION,
         0.01, VT_TENSION_OK},
        {"formant", VT_TENSION_MODE_FOUR_BANDS, false, VT_TENSION_FORMANT, 1.5, VT_TENSION_OK},
        {"time domain off", VT_TENSION_MODE_SIX_BANDS, false, VT_TENSION_TIME_DOMAIN, 0.0,
         VT_TENSION_OK},
        {"time domain in mode 200", VT_TENSION_MODE_VOCODER, false, VT_TENSION_TIME_DOMAIN, 1.0,
         VT_TENSION_OK},
        {"read-ahead", VT_TENSION_MODE_FOUR_BANDS, false, VT_TENSION_READ_AHEAD, 100.0,
         VT_TENSION_OK},
        {"id 105", VT_TENSION_MODE_FOUR_BANDS, false, 105, 1.0, VT_TENSION_UNSUPPORTED},
        {"id 106", VT_TENSION_MODE_FOUR_BANDS, false, 106, 1.0, VT_TENSION_UNSUPPORTED},
        {"id 107", VT_TENSION_MODE_FOUR_BANDS, false, 107, 1.0, VT_TENSION_UNSUPPORTED},
        {"unknown id", VT_TENSION_MODE_FOUR_BANDS, false, 999, 1.0, VT_TENSION_BAD_CALL},
        {"negative id", VT_TENSION_MODE_FOUR_BANDS, false, -100, 1.0, VT_TENSION_BAD_CALL},
        {"gain far below range", VT_TENSION_MODE_FOUR_BANDS, false, VT_TENSION_GAIN_DB, -120.0,
         VT_TENSION_OK},
        {"correction with several bands", VT_TENSION_MODE_THREE_BANDS, false,
         VT_TENSION_PITCH_CORRECTION, 1.0, VT_TENSION_BAD_CALL},
        {"formant follow with several bands", VT_TENSION_MODE_THREE_BANDS, false,
         VT_TENSION_FORMANT_FOLLOW, 1.0, VT_TENSION_BAD_CALL},
        {"reference with several bands", VT_TENSION_MODE_THREE_BANDS, true, VT_TENSION_REFERENCE_A4,
         442.0, VT_TENSION_UNSUPPORTED},
        {"correction in one band", VT_TENSION_MODE_ONE_BAND, false, VT_TENSION_PITCH_CORRECTION,
         1.0, VT_TENSION_OK},
        {"target, correction on", VT_TENSION_MODE_ONE_BAND, true, VT_TENSION_TARGET_FREQUENCY,
         220.0, VT_TENSION_OK},
        {"target, correction off", VT_TENSION_MODE_ONE_BAND, false, VT_TENSION_TARGET_FREQUENCY,
         220.0, VT_TENSION_UNSUPPORTED},
        {"reference, correction on", VT_TENSION_MODE_ONE_BAND, true, VT_TENSION_REFERENCE_A4, 442.0,
         VT_TENSION_OK},
        {"smoothing, correction on", VT_TENSION_MODE_ONE_BAND, true,
         VT_TENSION_CORRECTION_SMOOTHING, 3.0, VT_TENSION_OK},
        {"smoothing, correction off", VT_TENSION_MODE_ONE_BAND, false,
         VT_TENSION_CORRECTION_SMOOTHING, 3.0, VT_TENSION_UNSUPPORTED},
        {"formant follow in one band", VT_TENSION_MODE_VOCODER, false, VT_TENSION_FORMANT_FOLLOW,
         1.0, VT_TENSION_OK},
        {"NaN pitch is refused", VT_TENSION_MODE_FOUR_BANDS, false, VT_TENSION_PITCH, nan,
         VT_TENSION_BAD_CALL},
        {"NaN duration is refused", VT_TENSION_MODE_ONE_BAND, false, VT_TENSION_DURATION, nan,
         VT_TENSION_BAD_CALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new object, so a setting accepted in one row cannot change the code
        // returned in the next. The source stays empty because setting a parameter needs no audio.
        Source s;
        TensionPtr h = make(s, c.mode);
        ASSERT_NE(h, nullptr);
        // The result is ignored on purpose. In the three-band row this call is itself refused, so
        // correction stays off and the reference pitch must still come back as unsupported.
        if (c.correction)
            TensionDSP_set(h.get(), VT_TENSION_PITCH_CORRECTION, 1.0);
        EXPECT_EQ(TensionDSP_set(h.get(), c.id, c.value), c.code);
    }
}

TEST(TensionApi, ProcessChecksItsArguments) {
    Source s;
    s.data = testsupport::sine(441, 44100, 8192);
    TensionPtr h = make(s, VT_TENSION_MODE_ONE_BAND);
    float out[8] = {};
    // The refusals differ: zero frames or a null buffer give -1, a negative count comes back
    // unchanged, and a null handle gives 0, the same value as the end of a stream.
    EXPECT_EQ(TensionDSP_process(h.get(), out, 0), -1);
    EXPECT_EQ(TensionDSP_process(h.get(), nullptr, 8), -1);
    EXPECT_EQ(TensionDSP_process(h.get(), out, -5), -5);
    EXPECT_EQ(TensionDSP_process(nullptr, out, 8), 0);
    // Refused calls must not consume input, so the host has not been asked for a single frame yet.
    EXPECT_EQ(s.calls, 0);
    // The same object still delivers in full after the refusals, so they leave no error state
    // behind.
    EXPECT_EQ(TensionDSP_process(h.get(), out, 8), 8);
    // NULL handles elsewhere do nothing.
    TensionDSP_flush(nullptr, true);
    TensionDSP_setevent(nullptr, nullptr, nullptr);
    TensionDSP_setpostproc(nullptr, nullptr, nullptr);
    DeleteTensionDSP(nullptr);
}

TEST(TensionApi, OutputLengthFollowsTheDurationFactor) {
    struct Case {
        int mode;
        double duration;
        size_t inputFrames;
    };
    const Case cases[] = {
        {VT_TENSION_MODE_ONE_BAND, 0.5, 44100}, {VT_TENSION_MODE_ONE_BAND, 1.0, 44100},
        {VT_TENSION_MODE_ONE_BAND, 1.5, 44100}, {VT_TENSION_MODE_ONE_BAND, 2.0, 44100},
        {VT_TENSION_MODE_ONE_BAND, 3.0, 22050}, {VT_TENSION_MODE_VOCODER, 1.25, 22050},
        {VT_TENSION_MODE_FOUR_BANDS, 1.5, 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " duration " << c.duration);
        Source s;
        s.data = testsupport::sine(330, 44100, c.inputFrames);
        TensionPtr h = make(s, c.mode);
        ASSERT_EQ(TensionDSP_set(h.get(), VT_TENSION_DURATION, c.duration), 0);
        // pullAll drops the frames of the call that meets the end, at most 63 here, which the
        // tolerance below easily absorbs.
        const std::vector<float> out = pullAll(h.get(), 1);
        // With 44100 frames at factor 1.5 this is 66150 output frames, and the tolerance comes to
        // 600 * 1.5 + 1024 = 1924.
        const double expected = double(c.inputFrames) * c.duration;
        // The stream ends when the frames start past the end of the input; the read positions
        // lead or trail the ideal one by at most 1.1 * 512 input frames, plus a block.
        EXPECT_NEAR(double(out.size()), expected, 600 * c.duration + 1024);
    }
}

// Frames delivered between successive blocks (the event callback marks each block start).
struct BlockLog {
    std::vector<int64_t> starts;
    // The code that pulls frames advances this count, not the callback. The callback only copies
    // the value it finds.
    int64_t delivered = 0;
    static void onEvent(int32_t, void* user) {
        auto* log = static_cast<BlockLog*>(user);
        log->starts.push_back(log->delivered);
    }
};

// Measures output frames per block by pulling one frame at a time and taking the differences
// between block starts. A stream that ends early gives fewer lengths than asked for.
std::vector<int64_t> blockLengths(int mode, double pitch, int blocks) {
    Source s;
    s.data = testsupport::sine(441, 44100, 44100);
    TensionPtr h = make(s, mode);
    TensionDSP_set(h.get(), VT_TENSION_PITCH, pitch);
    BlockLog log;
    TensionDSP_setevent(h.get(), &BlockLog::onEvent, &log);
    float frame[1];
    // The callback runs inside the process call, before the increment, so a start holds the number
    // of frames delivered before that block: 0 for the first, 342 for the second if the first was
    // 342 long. One start more than the wanted number of blocks is needed to close the last
    // difference.
    while (log.starts.size() < size_t(blocks) + 1 && TensionDSP_process(h.get(), frame, 1) == 1)
        ++log.delivered;
    std::vector<int64_t> lengths;
    for (size_t i = 1; i < log.starts.size(); ++i)
        lengths.push_back(log.starts[i] - log.starts[i - 1]);
    return lengths;
}

TEST(TensionApi, BlockLengthsFollowThePitchFactor) {
    // Mode 203: 684 stretched samples per block, resampled by the pitch factor.
    for (int64_t n : blockLengths(VT_TENSION_MODE_FOUR_BANDS, 2.0, 4))
        EXPECT_EQ(n, 342);
    for (int64_t n : blockLengths(VT_TENSION_MODE_ONE_BAND, 1.0, 4))
        EXPECT_EQ(n, 341);
    // Mode 200: 683 samples per block, so 341.5 per block at pitch 2, carried as a fraction.
    const std::vector<int64_t> v = blockLengths(VT_TENSION_MODE_VOCODER, 2.0, 8);
    // The size is checked first because the loop ties each length to its index. Totals after 1, 2,
    // 3 and 4 blocks are 341.5, 683, 1024.5 and 1366; rounded down, their differences are 341,
    // 342, 341, 342. Dropping the fraction at each block would give 341 throughout.
    ASSERT_EQ(v.size(), 8u);
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(v[i], i % 2 == 0 ? 341 : 342) << "block " << i;
    // Pitch 0.5 doubles the block.
    for (int64_t n : blockLengths(VT_TENSION_MODE_ONE_BAND, 0.5, 4))
        EXPECT_NEAR(double(n), 682.0, 1.0);
}

TEST(TensionApi, PitchShiftMovesTheDominantFrequency) {
    struct Case {
        int mode;
        double pitch;
        size_t inputFrames;
    };
    const Case cases[] = {{VT_TENSION_MODE_ONE_BAND, 1.5, 16384},
                          {VT_TENSION_MODE_ONE_BAND, 0.75, 16384},
                          {VT_TENSION_MODE_VOCODER, 1.5, 16384},
                          {VT_TENSION_MODE_VOCODER, 0.8, 16384},
                          {VT_TENSION_MODE_FOUR_BANDS, 1.5, 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " pitch " << c.pitch);
        Source s;
        s.data = testsupport::sine(441, 44100, c.inputFrames);
        TensionPtr h = make(s, c.mode);
        TensionDSP_set(h.get(), VT_TENSION_PITCH, c.pitch);
        const std::vector<float> out = pullAll(h.get(), 1);
        // The analysis window of 4096 samples starts after the first 2048. Together they need 6144
        // samples, which the shortest input of 8192 frames still covers because pitch leaves the
        // duration alone.
        const size_t skip = 2048, n = 4096; // past the fade-in
        ASSERT_GE(out.size(), skip + n);
        // At pitch 1.5 the target is 661.5 Hz, searched from about 463 to 860 Hz with a tolerance
        // of 6.6 Hz. An output left at 441 Hz fails in every row, whether or not 441 lies inside
        // the search range.
        const double want = 441 * c.pitch;
        EXPECT_NEAR(dominantHz(out.data() + skip, n, 44100, want * 0.7, want * 1.3), want,
                    want * 0.01);
    }
}

TEST(TensionApi, EveryModeAndQualityKeepsTheLevel) {
    struct Case {
        int mode, quality;
        float rate;
        size_t inputFrames, skip;
    };
    // The skip shrinks with the input so that enough signal remains: 3000 frames stretched by 1.3
    // give about 3900, of which 1024 are skipped.
    const Case cases[] = {
        {VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_FAST, 44100, 16384, 6144},
        {VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_NORMAL, 44100, 16384, 6144},
        {VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_HIGH, 44100, 16384, 6144},
        {VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_BEST, 44100, 16384, 6144},
        {VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_FAST, 44100, 16384, 6144},
        {VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL, 44100, 16384, 6144},
        {VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_HIGH, 44100, 16384, 6144},
        {VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_BEST, 44100, 16384, 6144},
        {VT_TENSION_MODE_FOUR_BANDS, VT_TENSION_QUALITY_BEST, 22050, 5000, 2048},
        {VT_TENSION_MODE_ELEVEN_BANDS, VT_TENSION_QUALITY_NORMAL, 22050, 3000, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " quality " << c.quality);
        Source s;
        // The tone scales with the rate, 441 Hz at 44100 and 220.5 Hz at 22050, so one period is
        // 100 samples in every row.
        s.data = testsupport::sine(441 * double(c.rate) / 44100, double(c.rate), c.inputFrames);
        TensionPtr h = make(s, c.mode, c.rate, c.quality);
        // A factor other than 1 makes the object stretch the input, so overlapping blocks that add
        // up at the wrong level would show in the RMS.
        TensionDSP_set(h.get(), VT_TENSION_DURATION, 1.3);
        const std::vector<float> out = pullAll(h.get(), 1);
        // Besides leaving at least 1024 samples to average, this keeps the unsigned subtraction
        // below from wrapping when the output is too short.
        ASSERT_GT(out.size(), c.skip + 1024);
        // A sine of amplitude 0.5 comes out within 2 dB of its level (-9.03 dBFS RMS).
        EXPECT_NEAR(testsupport::rmsDb(out.data() + c.skip, out.size() - c.skip), -9.03, 2.0);
    }
}

// Runs the same input at 0 dB and 6 dB, then scales the first result by hand and compares the
// bits.
TEST(TensionApi, GainScalesTheOutputExactly) {
    std::vector<float> runs[2];
    const double gains[2] = {0.0, 6.0};
    for (int k = 0; k < 2; ++k) {
        Source s;
        s.data = testsupport::sine(441, 44100, 8192);
        TensionPtr h = make(s, VT_TENSION_MODE_ONE_BAND);
        TensionDSP_set(h.get(), VT_TENSION_GAIN_DB, gains[k]);
        runs[k] = pullAll(h.get(), 1);
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    // Two empty runs would compare equal, so a minimum length is required before the comparison
    // means anything.
    ASSERT_GT(runs[0].size(), 4096u);
    // 6 dB is 10^(6/20) = 10^0.3, about 1.995. It is rounded to float before use so that each
    // sample sees one float multiplication.
    const auto g = float(std::pow(10.0, 0.3));
    std::vector<float> scaled(runs[0]);
    for (float& v : scaled)
        v *= g;
    // Bit equality, not closeness, is the contract here. Applying the gain in double precision or
    // ahead of later filtering could change the last bit of some samples.
    EXPECT_TRUE(testsupport::bitEqual(scaled, runs[1]));
}

TEST(TensionApi, EndOfStreamAndRestartAfterFlush) {
    Source s;
    s.data = testsupport::musicLike(44100, 6000, 2);
    // Must be set before make, which reads the channel count.
    s.channels = 2;
    TensionPtr h = make(s, VT_TENSION_MODE_ONE_BAND);
    std::vector<float> first;
    std::vector<float> buf(2 * 1000);
    int32_t r;
    // Only full calls are appended here. The call that meets the end returns 0 instead of a
    // partial count, although the buffer already holds its frames.
    while ((r = TensionDSP_process(h.get(), buf.data(), 1000)) == 1000)
        first.insert(first.end(), buf.begin(), buf.end());
    EXPECT_EQ(r, 0);
    // The call that met the end keeps what it delivered and zeros after it.
    const auto lastNonZero = std::find_if(buf.rbegin(), buf.rend(), [](float v) { return v != 0; });
    // The distance from the last nonzero sample to the front is a count of samples: a last nonzero
    // value at index 9 gives 10. Genuine zeros at the very end are taken for padding, which the
    // margin in the final comparison allows for.
    const size_t kept = size_t(buf.rend() - lastNonZero);
    EXPECT_GT(kept, 0u);
    // Some padding must be present; otherwise the check would not show that the rest of the buffer
    // is zeroed.
    EXPECT_LT(kept, buf.size());
    first.insert(first.end(), buf.begin(), buf.begin() + std::ptrdiff_t(kept));
    EXPECT_GT(first.size(), 2u * 4000);

    // Taken after the end has been met, so any further read during the next call would raise the
    // count.
    const int callsAtEnd = s.calls;
    EXPECT_EQ(TensionDSP_process(h.get(), buf.data(), 1000), 0);
    EXPECT_EQ(s.calls, callsAtEnd) << "the host is not asked again after the end";

    // A full flush starts the stream again; only the output resampler's 4-sample history
    // survives it, so the rest repeats bit for bit.
    s.pos = 0;
    // The object knows the host only through its callback and cannot rewind it, so the source
    // position is set back before the flush. The flush then has to clear the end state, or the
    // next pull would return nothing.
    TensionDSP_flush(h.get(), true);
    // One frame per call means the call that meets the end has no frames to drop. It also compares
    // two chunk sizes, 1000 and 1, which must not affect the samples.
    const std::vector<float> second = pullAll(h.get(), 2, 1);
    ASSERT_GE(second.size(), first.size() - 2 * 64);
    // Eight stereo frames, more than the 4-sample resampler history that may still differ.
    const size_t skip = 2 * 8;
    // The compared range ends 128 samples before the end of the first run, and the length check
    // above guarantees that the second run reaches that far.
    EXPECT_TRUE(testsupport::bitEqual(first.data() + skip, second.data() + skip,
                                      first.size() - skip - 2 * 64));
}

TEST(TensionApi, ReadReturningZeroAtOnceEndsTheStreamWithoutOutput) {
    Source s; // empty
    TensionPtr h = make(s, VT_TENSION_MODE_FOUR_BANDS);
    // Filled with ones so that the zeros found afterwards must have been written by the call.
    std::vector<float> out(256, 1.0f);
    EXPECT_EQ(TensionDSP_process(h.get(), out.data(), 256), 0);
    EXPECT_EQ(testsupport::peakAbs(out.data(), out.size()), 0.0);
}

TEST(TensionApi, ShortReadsGiveTheSameOutputAsFullReads) {
    for (int mode : {VT_TENSION_MODE_ONE_BAND, VT_TENSION_MODE_VOCODER}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        std::vector<float> outs[2];
        // The first run leaves reads uncapped, the second allows 37 frames at a time. A short read
        // must lead to another request, since only a return of 0 means the end.
        const int32_t chunks[2] = {std::numeric_limits<int32_t>::max(), 37};
        for (int k = 0; k < 2; ++k) {
            Source s;
            s.data = testsupport::musicLike(44100, 12000, 2);
            s.channels = 2;
            s.maxChunk = chunks[k];
            TensionPtr h = make(s, mode);
            TensionDSP_set(h.get(), VT_TENSION_DURATION, 1.3);
            outs[k] = pullAll(h.get(), 2);
        }
        // 12000 frames at 1.3 should give about 15600. Requiring more than 8000 rules out two runs
        // that agree only because both stopped early.
        ASSERT_GT(outs[0].size(), 2u * 8000);
        EXPECT_TRUE(testsupport::bitEqual(outs[0], outs[1]));
    }
}

TEST(TensionApi, InertObjectsReportAndCallNothing) {
    struct Case {
        const char* name;
        int channels;
        float rate;
        int mode;
        bool withRead;
    };
    const Case cases[] = {
        {"no read callback", 2, 44100, VT_TENSION_MODE_FOUR_BANDS, false},
        {"no channels", 0, 44100, VT_TENSION_MODE_FOUR_BANDS, true},
        {"negative channels", -1, 44100, VT_TENSION_MODE_FOUR_BANDS, true},
        {"4096 points become 16384 at 176.4 kHz", 2, 176400, VT_TENSION_MODE_FOUR_BANDS, true},
        {"512 points become 128 at 12 kHz", 1, 12000, VT_TENSION_MODE_SIX_BANDS, true},
        {"rate 0", 1, 0, VT_TENSION_MODE_ONE_BAND, true},
        {"negative rate", 1, -44100, VT_TENSION_MODE_ONE_BAND, true},
        {"NaN rate", 1, std::numeric_limits<float>::quiet_NaN(), VT_TENSION_MODE_ONE_BAND, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source s;
        s.data = testsupport::sine(441, 44100, 8192);
        int events = 0;
        // Called directly because make supplies a read callback every time, and one row needs
        // none.
        TensionPtr h(NewTensionDSP(c.channels, c.rate, c.mode, VT_TENSION_QUALITY_NORMAL,
                                   c.withRead ? &Source::read : nullptr, &s));
        // Unusable arguments still give a handle that is not null, so a host learns of them from
        // the code that set returns and not from the pointer.
        ASSERT_NE(h, nullptr);
        // One counter serves both notifications, as neither may fire. The lambda captures nothing,
        // which is what lets it convert to a plain function pointer.
        const auto count = [](int32_t, void* user) { ++*static_cast<int*>(user); };
        TensionDSP_setevent(h.get(), count, &events);
        TensionDSP_setpostproc(h.get(), count, &events);
        EXPECT_EQ(TensionDSP_set(h.get(), VT_TENSION_PITCH, 2.0), VT_TENSION_NO_OBJECT);
        std::vector<float> out(64, 1.0f);
        EXPECT_EQ(TensionDSP_process(h.get(), out.data(), 16), 0);
        // A working object answers -1 to zero frames. An inert one gives 0, so its state takes
        // precedence over the argument check.
        EXPECT_EQ(TensionDSP_process(h.get(), out.data(), 0), 0);
        // Unlike a stream that has ended, which zeroes the buffer, an inert object leaves it
        // untouched. A host that ignores the 0 would play its old contents.
        EXPECT_EQ(out[0], 1.0f) << "nothing written";
        TensionDSP_flush(h.get(), true);
        EXPECT_EQ(s.calls, 0);
        EXPECT_EQ(events, 0);
    }
    // The limits themselves are usable: 8192 points at 96 kHz, 256 points at 22.05 kHz in mode 204.
    for (float rate : {96000.0f, 22050.0f}) {
        Source s;
        TensionPtr h = make(s, VT_TENSION_MODE_SIX_BANDS, rate);
        // A success code is what tells a usable object from an inert one, which would answer
        // VT_TENSION_NO_OBJECT.
        EXPECT_EQ(TensionDSP_set(h.get(), VT_TENSION_PITCH, 1.0), VT_TENSION_OK) << rate;
    }
}

struct Notifications {
    std::vector<int32_t> events, postprocs;
    // Both callbacks append to this one sequence, because two separate lists could not show how
    // the calls interleave.
    std::vector<char> order;
    static void onEvent(int32_t pos, void* u) {
        static_cast<Notifications*>(u)->events.push_back(pos);
        static_cast<Notifications*>(u)->order.push_back('e');
    }
    static void onPostproc(int32_t pos, void* u) {
        static_cast<Notifications*>(u)->postprocs.push_back(pos);
        static_cast<Notifications*>(u)->order.push_back('p');
    }
};

TEST(TensionApi, NotificationsReportTheReadPositionAroundEachBlock) {
    Source s;
    s.data = testsupport::sine(441, 44100, 44100);
    TensionPtr h = make(s, VT_TENSION_MODE_ONE_BAND);
    Notifications n;
    TensionDSP_setevent(h.get(), &Notifications::onEvent, &n);
    TensionDSP_setpostproc(h.get(), &Notifications::onPostproc, &n);
    // Exactly five blocks of 341 frames, 1705 in all, so the request ends on a block boundary and
    // a sixth block has no reason to start.
    std::vector<float> out(341 * 5);
    ASSERT_EQ(TensionDSP_process(h.get(), out.data(), 341 * 5), 341 * 5);
    // At pitch = duration = 1 the single band moves by exactly one hop (341) per block.
    ASSERT_EQ(n.events.size(), 5u);
    ASSERT_EQ(n.postprocs.size(), 5u);
    // For i = 2 the event reports 682 and the postproc 1023, which is also the position the next
    // event reports. The order list must read e, p, e, p.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(n.events[i], int32_t(341 * i));
        EXPECT_EQ(n.postprocs[i], int32_t(341 * (i + 1)));
        EXPECT_EQ(n.order[2 * i], 'e');
        EXPECT_EQ(n.order[2 * i + 1], 'p');
    }
}

// A host that releases the object from inside its own callback.
struct SelfDeleting {
    // Supplies the actual audio. The object's user pointer is the surrounding struct, so that read
    // can act on the handle first and then forward the request here.
    Source source;
    // Not owned by this struct. It must be filled in before the first process call, because the
    // callbacks use it.
    VtTensionDSP* handle = nullptr;
    // The default releases the object on the second read, so tests in which a TensionPtr owns the
    // handle must set this to 0 to avoid a second release.
    int deleteOnCall = 2;  // read call that releases the object (0: none)
    int deleteOnEvent = 0; // notification that releases it (0: none)
    int flushOnCall = 0;   // read call that restarts the stream (0: none)
    // The last counter records callbacks that arrive after the release was asked for; the test
    // expects 0.
    int readCalls = 0, eventCalls = 0, callsAfterDelete = 0;
    bool deleted = false;
    // Starts at a value other than -1, so finding -1 later proves that the nested call took place
    // and was refused.
    int32_t nestedResult = 1;
    bool nest = false;
    static int32_t read(float* out, int32_t frames, void* user) {
        auto* self = static_cast<SelfDeleting*>(user);
        if (self->deleted)
            ++self->callsAfterDelete;
        if (self->nest) {
            float tmp[4];
            self->nestedResult = TensionDSP_process(self->handle, tmp, 4);
        }
        // The counter has not been raised yet, so + 1 is the number of the current call. Flush and
        // rewind come before the read below, so this call already hands out frames from the start
        // of the source.
        if (self->readCalls + 1 == self->flushOnCall) {
            TensionDSP_flush(self->handle, true);
            self->source.pos = 0;
        }
        // Counting starts at 1, so a setting of 0 matches no call.
        if (++self->readCalls == self->deleteOnCall && self->deleteOnCall > 0) {
            DeleteTensionDSP(self->handle);
            self->deleted = true;
        }
        // Valid frames are returned even when the object has just been released, so the process
        // call has to notice the release by itself and not from an end of stream.
        return Source::read(out, frames, &self->source);
    }
    // Installed for both notifications, so odd counts fall before a block and even counts after
    // it: 3 is the start of the second block, 4 its end.
    static void onEvent(int32_t, void* user) {
        auto* self = static_cast<SelfDeleting*>(user);
        if (self->deleted)
            ++self->callsAfterDelete;
        if (++self->eventCalls == self->deleteOnEvent) {
            DeleteTensionDSP(self->handle);
            self->deleted = true;
        }
    }
};

TEST(TensionApi, DeleteFromInsideACallbackWaitsForTheProcessCall) {
    struct Case {
        const char* name;
        int mode;
        int deleteOnRead, deleteOnEvent;
    };
    const Case cases[] = {{"read, one band", VT_TENSION_MODE_ONE_BAND, 2, 0},
                          {"read, vocoder", VT_TENSION_MODE_VOCODER, 3, 0},
                          {"read, four bands", VT_TENSION_MODE_FOUR_BANDS, 2, 0},
                          {"before a block", VT_TENSION_MODE_ONE_BAND, 0, 3},
                          {"after a block", VT_TENSION_MODE_ONE_BAND, 0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelfDeleting host;
        host.source.data = testsupport::sine(441, 44100, 44100);
        host.source.maxChunk = 500; // several reads per block
        host.deleteOnCall = c.deleteOnRead;
        host.deleteOnEvent = c.deleteOnEvent;
        // Held as a raw pointer because the callback performs the release. A TensionPtr would
        // release the object again at the end of the row.
        host.handle =
            NewTensionDSP(1, 44100, c.mode, VT_TENSION_QUALITY_NORMAL, &SelfDeleting::read, &host);
        TensionDSP_setevent(host.handle, &SelfDeleting::onEvent, &host);
        TensionDSP_setpostproc(host.handle, &SelfDeleting::onEvent, &host);
        std::vector<float> out(4096);
        // The sanitizer build would catch any use of the released object here.
        EXPECT_EQ(TensionDSP_process(host.handle, out.data(), 4096), 0);
        // Shows that the run got as far as the release; without it a stream that ended early could
        // also return 0.
        EXPECT_TRUE(host.deleted);
        EXPECT_EQ(host.callsAfterDelete, 0) << "no callback after the release was asked for";
    }
}

TEST(TensionApi, FlushFromInsideTheReadCallbackKeepsTheObjectSound) {
    SelfDeleting host;
    host.source.data = testsupport::sine(441, 44100, 20000);
    host.source.maxChunk = 700;
    // h owns the object, so the callback must not release it.
    host.deleteOnCall = 0;
    host.flushOnCall = 3; // a seek back to the start while a block is being computed
    TensionPtr h(NewTensionDSP(1, 44100, VT_TENSION_MODE_FOUR_BANDS, VT_TENSION_QUALITY_NORMAL,
                               &SelfDeleting::read, &host));
    host.handle = h.get();
    std::vector<float> out(2048);
    const int32_t r = TensionDSP_process(h.get(), out.data(), 2048);
    // The test accepts either a full buffer or an end of stream after the restart. What it
    // excludes is an error code or a partial count.
    EXPECT_TRUE(r == 2048 || r == 0) << r;
    // The whole buffer is checked whatever r was, since frames mixed from before and after the
    // restart must not leave NaN or infinity behind.
    for (float v : out)
        ASSERT_TRUE(std::isfinite(v));
}

TEST(TensionApi, ProcessFromInsideACallbackIsRefused) {
    SelfDeleting host;
    host.source.data = testsupport::sine(441, 44100, 8192);
    host.deleteOnCall = 0;
    host.nest = true;
    TensionPtr h(NewTensionDSP(1, 44100, VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_NORMAL,
                               &SelfDeleting::read, &host));
    host.handle = h.get();
    std::vector<float> out(512);
    // The refusal concerns the nested call alone; the outer one still delivers everything it was
    // asked for.
    EXPECT_EQ(TensionDSP_process(h.get(), out.data(), 512), 512);
    // Each read overwrites this result, so the value checked belongs to the last nested call.
    EXPECT_EQ(host.nestedResult, -1);
}

} // namespace
