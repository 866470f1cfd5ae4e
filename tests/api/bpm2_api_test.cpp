// The beat tracker through the public interface.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "support/handle_ptr.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using Bpm2Ptr = testsupport::HandlePtr<&DeleteBPM2, VtBPM2>;

// Clicks (1 ms decaying bursts) at `bpm` on every channel.
std::vector<float> clicks(double bpm, int32_t rate, double seconds, int channels) {
    // Frames, not floats: 10 seconds at 44100 give 441000 frames, and so 882000 floats for two
    // channels.
    const size_t frames = size_t(seconds * rate);
    std::vector<float> x(frames * size_t(channels), 0.0f);
    // Frames between clicks: 60 * 44100 / 120 = 22050. It stays a double, as does t below, so a
    // period with a fraction does not drift; each click start is only cut to a whole frame when it
    // is used.
    const double period = 60.0 * rate / bpm;
    for (double t = 0; t < double(frames); t += period)
        for (size_t k = 0; k < size_t(rate / 100) && size_t(t) + k < frames; ++k)
            for (int c = 0; c < channels; ++c)
                x[(size_t(t) + k) * size_t(channels) + size_t(c)] =
                    float(std::exp(-double(k) * 400.0 / rate) * ((k % 3) == 0 ? 0.9 : -0.4));
    return x;
}

} // namespace

TEST(Bpm2Api, NullAndUnusableHandlesGiveNoTempo) {
    const std::vector<float> x = clicks(120, 44100, 10.0, 2);
    BPM2_write(nullptr, x.data(), 100);
    EXPECT_EQ(BPM2_value(nullptr, 60, 180), 0.0f);
    DeleteBPM2(nullptr);
    for (int32_t channels : {0, 7, -2}) {
        SCOPED_TRACE(channels);
        Bpm2Ptr h(NewBPM2(channels, 44100));
        // NewBPM2 gives a handle even for a channel count it cannot use, so the test must go on to
        // write and read: such a handle takes the input and still answers 0.
        ASSERT_NE(h, nullptr); // always a handle
        BPM2_write(h.get(), x.data(), int32_t(x.size() / 2));
        EXPECT_EQ(BPM2_value(h.get(), 60, 180), 0.0f);
    }
    // A good configuration without usable input: a count of zero, a negative count and a null
    // buffer must each leave the tempo at 0.
    Bpm2Ptr empty(NewBPM2(2, 44100));
    BPM2_write(empty.get(), x.data(), 0);
    BPM2_write(empty.get(), x.data(), -5);
    BPM2_write(empty.get(), nullptr, 100);
    EXPECT_EQ(BPM2_value(empty.get(), 60, 180), 0.0f);
}

TEST(Bpm2Api, TempoOfClicksFoldedIntoTheRange) {
    const std::vector<float> x = clicks(120, 44100, 10.0, 2);
    auto tempo = [&](int32_t minBpm, int32_t maxBpm) {
        Bpm2Ptr h(NewBPM2(2, 44100));
        // pos counts floats, so a step of 2 * 3000 is 3000 stereo frames; the 441000 frames go in
        // as 147 calls.
        for (size_t pos = 0; pos < x.size(); pos += 2 * 3000)
            BPM2_write(h.get(), x.data() + pos,
                       int32_t(std::min<size_t>(3000, (x.size() - pos) / 2)));
        const float bpm = BPM2_value(h.get(), minBpm, maxBpm);
        // Folding 120 into 10 .. 20 would give another number, so equality shows that the first
        // read fixes the result for this handle. That is why each range needs a new handle.
        EXPECT_EQ(BPM2_value(h.get(), 10, 20), bpm); // the first value stays
        return bpm;
    };
    // With 0 for both limits the tempo comes back unfolded, which makes it the base for the cases
    // below.
    const float raw = tempo(0, 0);
    EXPECT_NEAR(raw, 120.0f, 0.5f); // beats fall on whole hops of 512 frames
    struct Case {
        int32_t minBpm, maxBpm;
        float factor;
    };
    for (const Case c : {Case{60, 180, 1.0f},
                         {40, 70, 0.5f},
                         {200, 300, 2.0f},
                         {30, 40, 0.5f}}) { // 30 .. 40 holds no octave of it
        SCOPED_TRACE(c.minBpm);
        // 120 becomes 60 for 40 .. 70 and 240 for 200 .. 300. Scaling a float by a power of two
        // loses nothing, so the comparison can be exact.
        EXPECT_EQ(tempo(c.minBpm, c.maxBpm), raw * c.factor); // octaves are exact
    }
}
