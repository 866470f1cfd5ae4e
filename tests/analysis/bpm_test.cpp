#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/bpm.h"
#include "support/signals.h"

using velotone::Bpm;

TEST(Bpm, NoInputNoTempo) {
    Bpm b(2, 44100);
    EXPECT_EQ(b.value(), 0.0f);
    const std::vector<float> silence(44100 * 2 * 4, 0.0f);
    b.write(silence.data(), 44100 * 4);
    EXPECT_EQ(b.value(), 0.0f);
}

TEST(Bpm, FindsTheTempoOfAPulseTrack) {
    // musicLike carries a pulse at 120 BPM.
    const std::vector<float> x = testsupport::musicLike(44100, 44100 * 12, 2, 3);
    Bpm b(2, 44100);
    for (size_t pos = 0; pos < x.size(); pos += 2 * 4096)
        b.write(x.data() + pos, int32_t(std::min<size_t>(4096, (x.size() - pos) / 2)));
    const float bpm = b.value();
    EXPECT_NEAR(bpm, 120.0f, 2.0f);
    EXPECT_EQ(b.value(), bpm); // asking again changes nothing
    b.write(x.data(), 0);
    EXPECT_EQ(b.value(), bpm);

    // The same track downmixed to mono gives nearly the same tempo.
    std::vector<float> mono(x.size() / 2);
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = 0.5f * (x[2 * i] + x[2 * i + 1]);
    Bpm m(1, 44100);
    m.write(mono.data(), int32_t(mono.size()));
    EXPECT_NEAR(m.value(), bpm, 1.0f);
}

TEST(Bpm, RefusesConfigurationsTheDetectorCannotWorkWith) {
    EXPECT_THROW(Bpm(2, 999), std::invalid_argument);
    EXPECT_THROW(Bpm(2, 0), std::invalid_argument);
    EXPECT_THROW(Bpm(0, 44100), std::invalid_argument);
    EXPECT_THROW(Bpm(-2, 44100), std::invalid_argument);
    EXPECT_ANY_THROW(Bpm(1, 4000)); // SoundTouch's own lower limit
    EXPECT_NO_THROW(Bpm(1, 8000));
}

TEST(Bpm, RefusesRatesWhoseMinuteOverflowsTheDetector) {
    // The detector counts a minute of samples in int: above INT32_MAX / 60 it overflows and
    // stops the process on an assertion.
    EXPECT_NO_THROW(Bpm(1, 35791394));
    EXPECT_THROW(Bpm(1, 35791395), std::invalid_argument);
    EXPECT_THROW(Bpm(1, 2147483647), std::invalid_argument);
}
