// Period tracking, beat placement, timestamps and the tempo estimate of the beat tracker.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/beat/beat_tracking.h"

using namespace velotone;

namespace {

// Positions are multiplied out rather than accumulated, so rounding does not build up along the
// list.
std::vector<double> spaced(size_t count, double spacing, double start = 0.0) {
    std::vector<double> q(count);
    for (size_t i = 0; i < count; ++i)
        q[i] = start + spacing * double(i);
    return q;
}

// Unit onsets every `period` steps from `offset`.
std::vector<double> onsetTrain(size_t length, size_t period, size_t offset) {
    // The period must be above 0, or the loop would not advance.
    std::vector<double> d(length, 0.0);
    for (size_t i = offset; i < length; i += period)
        d[i] = 1.0;
    return d;
}

} // namespace

TEST(BeatTracking, LocalMeanUsesTheInputAsGiven) {
    std::vector<double> x(32, 0.0);
    x[0] = 9.0;   // edge: mean over x[0 .. 7], 8 values
    x[10] = 16.0; // x[10] and x[12] share their windows (2 .. 17 and 4 .. 19): mean 2 for both
    x[12] = 16.0;
    // Subtracting in place while still averaging would show at x[12]: with x[10] already reduced
    // to 14 its mean would be 30 / 16 and the result 14.125 instead of 14.
    subtractLocalMean(x.data(), 32);
    for (size_t i = 0; i < x.size(); ++i) {
        // Zeros close to a pulse have a positive mean and would go negative; they are expected to
        // be held at 0.
        const double expected = i == 0 ? 9.0 - 9.0 / 8 : (i == 10 || i == 12) ? 14.0 : 0.0;
        EXPECT_EQ(x[i], expected) << i;
    }
}

TEST(BeatTracking, PeriodsNeedTwoWindows) {
    EXPECT_TRUE(trackPeriods({}).empty());
    // A window has 512 values and the next starts 128 later. At 640 values the second one ends
    // exactly at the end and does not count; one more value makes it count.
    EXPECT_TRUE(trackPeriods(onsetTrain(640, 43, 5)).empty());
    const std::vector<double> p = trackPeriods(onsetTrain(641, 43, 5));
    ASSERT_EQ(p.size(), 641u);
    EXPECT_EQ(p.front(), 43.0);
    EXPECT_EQ(p.back(), 43.0);
    EXPECT_TRUE(placeBeats({}, {}).empty());
}

TEST(BeatTracking, RegularOnsetsGiveTheirPeriodAndBeatsOnThem) {
    // Beats land on every onset; a period of 25 is tracked at its double (favoured by weighting).
    struct Case {
        size_t period, tracked;
    };
    for (const Case c : {Case{25, 50}, {30, 30}, {43, 43}, {60, 60}, {80, 80}}) {
        SCOPED_TRACE(c.period);
        const std::vector<double> d = onsetTrain(1000, c.period, 5);
        const std::vector<double> p = trackPeriods(d);
        ASSERT_EQ(p.size(), d.size());
        for (double v : p)
            ASSERT_EQ(v, double(c.tracked));
        // Placement gets the true period instead of the tracked one, so the train of 25 is
        // expected to give beats 25 apart, not 50.
        const std::vector<double> beats = placeBeats(d, std::vector<double>(d.size(), c.period));
        // The number of onsets is (1000 - 5) / period rounded up: for 43 that is 23.1, so 24
        // beats.
        ASSERT_EQ(beats.size(), (1000 - 5 + c.period - 1) / c.period);
        for (size_t k = 0; k < beats.size(); ++k)
            EXPECT_EQ(beats[k], 5.0 + double(c.period * k)) << k;
    }
}

TEST(BeatTracking, TimestampsRoundTripToTheSameFrame) {
    EXPECT_EQ(framesToTimestamp(66150, 44100).sec, 1);
    EXPECT_EQ(framesToTimestamp(66150, 44100).nsec, 500000000);
    for (int32_t rate : {8000, 44100, 48000, 96000, 192000}) {
        SCOPED_TRACE(rate);
        // Whole nanoseconds rarely hit a frame exactly: frame 997 at 44100 Hz lies at 22607709.75
        // ns. Truncating on the way there and back would return 996, so the conversions have to
        // make up for the lost fraction.
        for (uint32_t f = 0; f < 3000000; f += 997)
            ASSERT_EQ(timestampToFrames(framesToTimestamp(f, rate), rate), int32_t(f)) << f;
    }
}

TEST(BeatTempo, EstimatesFromBeatPositions) {
    struct Case {
        const char* name;
        std::vector<double> q;
        int32_t minBpm, maxBpm;
        double expected;
    };
    // Tempo is 60 * 44100 / spacing. A spacing of 22044 gives 120.03, which 20 beats snap to 120
    // and 12 beats leave alone. 14700 gives 180, halved to 90 for 80 .. 160 but kept where the
    // bounds are equal, negative or reversed. 21100 gives 125.403, and its single 12-beat value is
    // rounded to 125.40.
    const Case cases[] = {
        {"no beats", {}, 80, 160, 0.0},
        {"one beat", {1000.0}, 80, 160, 0.0},
        {"three beats: plain average", {0.0, 22050.0, 44100.0}, 80, 160, 120.0},
        {"few beats are neither folded nor snapped", spaced(5, 52920.0), 80, 160, 50.0},
        {"few beats, not snapped", spaced(12, 22044.0), 0, 0, 11 * 60 * 44100.0 / (11 * 22044.0)},
        {"13 beats: the single 12-beat tempo is the median", spaced(13, 22050.0), 80, 160, 120.0},
        {"14 beats: consensus and refinement", spaced(14, 22050.0), 80, 160, 120.0},
        {"median rounded to hundredths", spaced(13, 21100.0), 0, 0, 12540.0 / 100},
        {"near a whole number: snapped", spaced(20, 22044.0), 0, 0, 120.0},
        {"not near a whole number", spaced(20, 22000.0), 0, 0, 60 * 44100.0 / 22000},
        {"folded down", spaced(20, 14700.0), 80, 160, 90.0},
        {"folded up", spaced(20, 52920.0), 80, 160, 100.0},
        {"inside the range", spaced(20, 44100.0 * 60 / 130), 80, 160, 130.0},
        {"narrow range: doubled past the top", spaced(20, 29400.0), 100, 120, 180.0},
        {"equal bounds", spaced(20, 14700.0), 120, 120, 180.0},
        {"negative bound", spaced(20, 14700.0), -1, 160, 180.0},
        {"reversed bounds", spaced(20, 14700.0), 160, 80, 180.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(estimateTempo(c.q, 44100, c.minBpm, c.maxBpm), c.expected, 1e-9);
    }
}

TEST(BeatTempo, RefinementKeepsOnlyTheStretchThatAgrees) {
    // 20 beats at 120 BPM, then a stretch at 100 BPM: the 12-beat tempi that span the change
    // are outliers; the consensus is 120, and the refinement from the first beat accepts only
    // the tempi within 0.05 of it.
    std::vector<double> q = spaced(20, 22050.0);
    // These four beats add 12-beat tempi of about 118.0, 116.1, 114.3 and 112.5. Each occurs once
    // and lies more than 1 BPM from the median of 120, so the eight values of 120 alone make up
    // the consensus.
    for (int i = 1; i <= 4; ++i)
        q.push_back(q[19] + 26460.0 * i);
    EXPECT_NEAR(estimateTempo(q, 44100, 0, 0), 120.0, 1e-9);
}
