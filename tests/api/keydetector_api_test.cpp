// The key detector through the public interface.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "support/handle_ptr.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using KeyPtr = testsupport::HandlePtr<&DeleteKeyDetector>;

// A C major chord (C4 E4 G4 with a C3 bass) with two harmonics per note.
std::vector<float> cMajorChord(int rate, int channels, double seconds) {
    const double notes[] = {130.8127826502993, 261.6255653005986, 329.6275569128699,
                            391.99543598174927};
    // The length is counted in frames; the buffer holds that many samples for each channel,
    // interleaved.
    const size_t frames = size_t(seconds * rate);
    std::vector<float> x(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i) {
        double v = 0.0;
        // The second harmonic has half the amplitude of the first, so the four notes together stay
        // within 4 * (0.1 + 0.05) = 0.6.
        for (double f : notes)
            for (int h = 1; h <= 2; ++h)
                v += 0.1 / h * std::sin(6.283185307179586 * f * h * double(i) / rate);
        // Each channel gets the same sample, so mono and stereo carry the same chord and must lead
        // to the same key.
        for (int c = 0; c < channels; ++c)
            x[i * size_t(channels) + size_t(c)] = float(v);
    }
    return x;
}

} // namespace

TEST(KeyDetectorApi, NewRejectsConfigurationsOutsideTheContract) {
    struct Case {
        const char* name;
        int32_t channels, rate;
        bool handle;
    };
    // 4348 and 4347 pin the lowest accepted rate from both sides. The other refused rows are zero
    // and negative rates and channel counts.
    const Case cases[] = {{"stereo 44100", 2, 44100, true},       {"mono 4348", 1, 4348, true},
                          {"rate 4347", 1, 4347, false},          {"rate 0", 2, 0, false},
                          {"negative rate", 2, -48000, false},    {"no channels", 0, 44100, false},
                          {"negative channels", -1, 44100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyPtr h(NewKeyDetector(c.channels, c.rate));
        EXPECT_EQ(h != nullptr, c.handle);
    }
}

TEST(KeyDetectorApi, NullHandlesAndEmptyWritesDoNothing) {
    const std::vector<float> x(1000, 0.25f);
    KeyDetector_write(nullptr, x.data(), 1000);
    EXPECT_EQ(KeyDetector_value(nullptr), VT_KEY_NONE);
    DeleteKeyDetector(nullptr);
    KeyPtr h(NewKeyDetector(2, 44100));
    ASSERT_NE(h, nullptr);
    // Here the handle is valid and the samples are missing. With the zero and negative counts that
    // follow, the detector receives no audio, so it must still report no key.
    KeyDetector_write(h.get(), nullptr, 1000);
    KeyDetector_write(h.get(), x.data(), 0);
    KeyDetector_write(h.get(), x.data(), -5);
    EXPECT_EQ(KeyDetector_value(h.get()), VT_KEY_NONE);
}

TEST(KeyDetectorApi, NamesTheKeyOfAChordAndNoneForSilence) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        KeyPtr h(NewKeyDetector(channels, 22050));
        const std::vector<float> x = cMajorChord(22050, channels, 3.0);
        // Odd-sized blocks of whole frames.
        for (size_t done = 0; done < x.size();) {
            // The count passed to KeyDetector_write covers all channels, so the block size is
            // multiplied by them. The 66150 frames make 53 blocks of 1237 and a last one of 589,
            // which is also whole frames.
            const size_t n = std::min(size_t(1237 * channels), x.size() - done);
            KeyDetector_write(h.get(), x.data() + done, int32_t(n));
            done += n;
        }
        EXPECT_EQ(KeyDetector_value(h.get()), VT_KEY_C_MAJOR);
        EXPECT_EQ(KeyDetector_value(h.get()), VT_KEY_C_MAJOR); // asking again keeps the answer
    }
    KeyPtr silent(NewKeyDetector(2, 48000));
    const std::vector<float> zeros(48000 * 2, 0.0f);
    // One second of stereo silence in a single write: audio has arrived, but there is nothing in
    // it to name.
    KeyDetector_write(silent.get(), zeros.data(), int32_t(zeros.size()));
    EXPECT_EQ(KeyDetector_value(silent.get()), VT_KEY_NONE);
}

// A code is twice the number of semitones above A, plus 1 for minor. C is 3 above A, so its codes
// are 6 and 7; A flat is 11 above, so its minor is 23, and 24 is left for no key. Hosts compile
// these numbers in, so reordering the constants would change the meaning of results they receive.
TEST(KeyDetectorApi, KeyCodesFollowTheTonicAndMode) {
    EXPECT_EQ(VT_KEY_A_MAJOR, 0);
    EXPECT_EQ(VT_KEY_C_MAJOR, 2 * 3);
    EXPECT_EQ(VT_KEY_C_MINOR, 2 * 3 + 1);
    EXPECT_EQ(VT_KEY_G_FLAT_MINOR, 2 * 9 + 1);
    EXPECT_EQ(VT_KEY_A_FLAT_MINOR, 23);
    EXPECT_EQ(VT_KEY_NONE, 24);
}
