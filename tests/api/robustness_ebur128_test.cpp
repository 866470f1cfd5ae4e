// Call sequences through the EBU R128 forwarders that once corrupted the heap, allocated
// gigabytes, raced or crashed inside the dependency.
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/robustness_limits.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using robustness::heapGrowthSince;
using robustness::heapInUse;

namespace {

// Samples are interleaved, so the frame count is the size divided by the channels. The state keeps
// earlier audio, and the result covers the last 400 ms of everything fed so far, not only x.
double momentaryOf(ebur128_state* st, const std::vector<float>& x, unsigned channels) {
    EXPECT_EQ(ebur128_add_frames_float(st, x.data(), x.size() / channels), EBUR128_SUCCESS);
    double m = 0;
    EXPECT_EQ(ebur128_loudness_momentary(st, &m), EBUR128_SUCCESS);
    return m;
}

} // namespace

TEST(Ebur128Robustness, RatesBelowTheFiltersRangeAreRefused) {
    const short samples[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // The last value sits one below the limit, so together with the successful init further down
    // it pins the boundary exactly.
    for (unsigned long rate : {16ul, 17ul, 1000ul, 3363ul, VT_EBUR128_MIN_SAMPLERATE - 1ul}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        ebur128_state* st = ebur128_init(1, rate, EBUR128_MODE_M);
        EXPECT_EQ(st, nullptr);
        // EXPECT_EQ does not end the test, so a state that was returned after all is fed a short
        // block here and then released below.
        if (st != nullptr)
            ebur128_add_frames_short(st, samples, 15);
        ebur128_destroy(&st);
    }
    // The cases further down open a state at 4000 Hz, so the minimum is no higher than that and
    // 4000 samples last at least a second, enough to fill the 400 ms window.
    const std::vector<float> x = testsupport::sine(440, VT_EBUR128_MIN_SAMPLERATE, 4000, 0.5);
    ebur128_state* st = ebur128_init(1, VT_EBUR128_MIN_SAMPLERATE, EBUR128_MODE_M);
    ASSERT_NE(st, nullptr);
    const double lowest = momentaryOf(st, x, 1);
    EXPECT_TRUE(std::isfinite(lowest));
    // A sine of amplitude 0.5 has a mean square of 0.125, which is -9.03 dB. The 3 dB tolerance
    // leaves room for the loudness weighting at this frequency and rate.
    EXPECT_NEAR(lowest, -9.0, 3.0); // a half-scale sine, about -9 LUFS
    // A refused change keeps the state as it was.
    EXPECT_EQ(ebur128_change_parameters(st, 1, 16), EBUR128_ERROR_NOMEM);
    // Checked because a refusal that had already stored the new rate would leave the state's
    // filters and rate out of step.
    EXPECT_EQ(st->samplerate, VT_EBUR128_MIN_SAMPLERATE);
    EXPECT_TRUE(std::isfinite(momentaryOf(st, x, 1)));
    EXPECT_EQ(ebur128_change_parameters(st, 1, 8000), EBUR128_SUCCESS);
    ebur128_destroy(&st);
    EXPECT_EQ(st, nullptr);
}

TEST(Ebur128Robustness, MaxWindowStaysWithinTheBufferLimit) {
    const struct {
        const char* name;
        unsigned channels;
        unsigned long rate;
        int mode;
        // In milliseconds: 1000 at 4 kHz mono means 4000 frames and is accepted, while 3000 means
        // 12000 frames and is refused.
        unsigned long window;
        int result;
    } cases[] = {
        {"3 s, stereo 44.1 kHz", 2, 44100, EBUR128_MODE_M, 3000, EBUR128_ERROR_NOMEM},
        {"30 s, stereo 44.1 kHz", 2, 44100, EBUR128_MODE_M, 30000, EBUR128_ERROR_NOMEM},
        {"the mode's own window", 2, 44100, EBUR128_MODE_M, 400, EBUR128_ERROR_NO_CHANGE},
        {"short-term mode, 3 s", 2, 48000, EBUR128_MODE_S, 3000, EBUR128_ERROR_NO_CHANGE},
        {"1 s, mono 4 kHz", 1, 4000, EBUR128_MODE_M, 1000, EBUR128_SUCCESS},
        {"3 s, mono 4 kHz", 1, 4000, EBUR128_MODE_M, 3000, EBUR128_ERROR_NOMEM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ebur128_state* st = ebur128_init(c.channels, c.rate, c.mode);
        ASSERT_NE(st, nullptr);
        // Read after the init, so the state's own buffers are not counted and only the growth
        // caused by the window request is measured.
        const size_t before = heapInUse();
        EXPECT_EQ(ebur128_set_max_window(st, c.window), c.result);
        EXPECT_LE(heapGrowthSince(before), size_t(VT_EBUR128_MAX_WINDOW_BUFFER));
        // The state stays usable; a taken window can be measured.
        const std::vector<float> x =
            testsupport::sine(997, double(c.rate), size_t(c.rate) * 5, 0.25, c.channels);
        EXPECT_TRUE(std::isfinite(momentaryOf(st, x, c.channels)));
        double w = 0;
        // After a refusal or no change the state still has its mode's own window, and 400 ms fits
        // within that in both modes used here.
        const unsigned long measured = c.result == EBUR128_SUCCESS ? c.window : 400;
        EXPECT_EQ(ebur128_loudness_window(st, measured, &w), EBUR128_SUCCESS);
        ebur128_destroy(&st);
    }
}

TEST(Ebur128Robustness, StatesMadeOnManyThreadsAtOnceAgree) {
    const std::vector<float> x = testsupport::sine(997, 48000, 48000, 0.5, 2);
    ebur128_state* ref = ebur128_init(2, 48000, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(ref, nullptr);
    // The reference is finished on this thread before any other starts, so concurrent creation
    // cannot affect it.
    ebur128_add_frames_float(ref, x.data(), 48000);
    double expected = 0;
    ebur128_loudness_global(ref, &expected);
    ebur128_destroy(&ref);

    // One slot per run, at t * 8 + k: thread 3, run 5 writes slot 29. No two threads share a slot
    // and the vector is not resized while they run, so no lock is needed.
    std::vector<double> results(8 * 8, 0.0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < 8; ++k) {
                // A new state for every run rather than one per thread, so that creation and
                // destruction overlap across threads many times.
                ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
                // A failed init leaves its slot at 0.0, which differs from the loudness of this
                // sine, so the comparison at the end reports it.
                if (st == nullptr)
                    continue;
                ebur128_add_frames_float(st, x.data(), 48000);
                ebur128_loudness_global(st, &results[t * 8 + k]);
                ebur128_destroy(&st);
            }
        });
    // All threads must be joined before results is read; that makes their writes visible here.
    for (auto& t : threads)
        t.join();
    // Same samples and same arithmetic, so the results must be identical and no tolerance is
    // given.
    for (double r : results)
        EXPECT_EQ(r, expected);
}

TEST(Ebur128Robustness, DestroyingNothingDoesNothing) {
    ebur128_state* none = nullptr;
    // Covers both forms of nothing: a valid pointer to a null state, then a null pointer itself.
    ebur128_destroy(&none);
    ebur128_destroy(nullptr);
    EXPECT_EQ(none, nullptr);
}
