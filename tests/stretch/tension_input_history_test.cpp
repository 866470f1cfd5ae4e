#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "stretch/tension/input_history.h"

using velotone::InputHistory;

namespace {

// Channel c of input frame i is i + c / 4: exact in float, so every copy can be checked.
float sourceValue(int64_t frame, int32_t channel) {
    return static_cast<float>(frame) + 0.25f * static_cast<float>(channel);
}

// A host stream of `length` frames that delivers at most `maxPerCall` frames per call.
struct Host {
    int32_t channels = 2;
    int64_t length = 1 << 30;
    int32_t maxPerCall = 1 << 30;
    int64_t next = 0;
    std::vector<int32_t> asked;

    static int32_t read(float* interleaved, int32_t frames, void* user) {
        Host& h = *static_cast<Host*>(user);
        h.asked.push_back(frames);
        const int64_t n = std::min<int64_t>({frames, h.maxPerCall, h.length - h.next});
        for (int64_t i = 0; i < n; ++i)
            for (int32_t c = 0; c < h.channels; ++c)
                interleaved[i * h.channels + c] = sourceValue(h.next + i, c);
        h.next += std::max<int64_t>(n, 0);
        return static_cast<int32_t>(n);
    }
};

struct Frames {
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
    Frames(int32_t channels, int32_t count, float fill = -7.0f)
        : data(channels, std::vector<float>(count, fill)) {
        for (auto& d : data)
            ptrs.push_back(d.data());
    }
    float* const* get() { return ptrs.data(); }
};

// Checks dst[c][0 ... n-1] against input frames first ... first + n - 1.
::testing::AssertionResult holdsFrames(Frames& f, int64_t first, int32_t n) {
    for (size_t c = 0; c < f.data.size(); ++c)
        for (int32_t i = 0; i < n; ++i)
            if (f.data[c][i] != sourceValue(first + i, static_cast<int32_t>(c)))
                return ::testing::AssertionFailure()
                       << "channel " << c << " index " << i << ": " << f.data[c][i] << ", expected "
                       << sourceValue(first + i, static_cast<int32_t>(c));
    return ::testing::AssertionSuccess();
}

struct SizeCase {
    float rate;
    float scale;
    int32_t capacity, keep, readAhead;
};
// The window at each rate: scale is the power of two nearest to 4096/44100 s of input, over 4096;
// capacity 65536 frames per unit of scale (at least 10000), keep two thirds of it, read-ahead
// 4096 per unit of scale.
const SizeCase kSizes[] = {
    {44100.0f, 1.0f, 65536, 43690, 4096},      {48000.0f, 1.0f, 65536, 43690, 4096},
    {8000.0f, 0.25f, 16384, 10922, 1024},      {22050.0f, 0.5f, 32768, 21845, 2048},
    {96000.0f, 2.0f, 131072, 87381, 8192},     {192000.0f, 4.0f, 262144, 174762, 16384},
    {1000.0f, 1.0f / 32.0f, 10000, 6666, 128},
};

TEST(TensionInputHistory, WindowSizesScaleWithTheRateInPowersOfTwo) {
    for (const SizeCase& c : kSizes) {
        SCOPED_TRACE(c.rate);
        InputHistory h(1, c.rate);
        EXPECT_EQ(h.scale(), c.scale);
        EXPECT_EQ(h.capacity(), c.capacity);
        EXPECT_EQ(h.keep(), c.keep);
        EXPECT_EQ(h.readAhead(), c.readAhead);
        EXPECT_EQ(h.start(), 0);
        EXPECT_EQ(h.end(), 0);
        EXPECT_FALSE(h.ended());
    }
}

TEST(TensionInputHistory, ConstructionRejectsUnusableConfigurations) {
    EXPECT_THROW(InputHistory(0, 44100.0f), std::invalid_argument);
    EXPECT_THROW(InputHistory(2, 0.0f), std::invalid_argument);
    EXPECT_THROW(InputHistory(2, NAN), std::invalid_argument);
    EXPECT_THROW(InputHistory(2, 1.0e9f), std::invalid_argument);
}

TEST(TensionInputHistory, RequestsInsideTheWindowMakeNoCallback) {
    Host host;
    InputHistory h(2, 44100.0f);
    h.setReadCallback(&Host::read);
    Frames f(2, 4096);
    EXPECT_EQ(h.fetch(f.get(), 4096, 0, &host), 4096);
    ASSERT_EQ(host.asked, (std::vector<int32_t>{8192})); // the request plus the read-ahead
    EXPECT_TRUE(holdsFrames(f, 0, 4096));
    EXPECT_EQ(h.fetch(f.get(), 4096, 600, &host), 4096);
    EXPECT_EQ(host.asked.size(), 1u);
    EXPECT_TRUE(holdsFrames(f, 600, 4096));
    // Reaching past the held frames asks only for the missing ones plus the read-ahead.
    EXPECT_EQ(h.fetch(f.get(), 4096, 5000, &host), 4096);
    ASSERT_EQ(host.asked.size(), 2u);
    EXPECT_EQ(host.asked[1], 9096 - 8192 + 4096);
    EXPECT_TRUE(holdsFrames(f, 5000, 4096));
}

TEST(TensionInputHistory, BadCallsReturnTheirCodesAndCallNoOne) {
    Host host;
    InputHistory h(2, 44100.0f);
    Frames f(2, 16);
    EXPECT_EQ(h.fetch(f.get(), 16, 0, &host), InputHistory::kNoCallback);
    h.setReadCallback(&Host::read);
    EXPECT_EQ(h.fetch(f.get(), 0, 0, &host), 0);
    EXPECT_EQ(h.fetch(nullptr, 16, 0, &host), InputHistory::kBadCall);
    EXPECT_EQ(h.fetch(f.get(), -1, 0, &host), InputHistory::kBadCall);
    EXPECT_EQ(h.fetch(f.get(), h.keep() + 1, 0, &host), InputHistory::kBadCall);
    EXPECT_TRUE(host.asked.empty());
    EXPECT_EQ(f.data[0][0], -7.0f);
}

// The positions a four-band engine reads at: forwards by hops, now and then back by a period.
std::vector<int32_t> enginePositions() {
    std::vector<int32_t> pos;
    int32_t p = 0;
    for (int i = 0; i < 300; ++i) {
        pos.push_back(p);
        pos.push_back(std::max(p - 1200, 0));
        p += (i % 7 == 3) ? -250 : 684;
    }
    return pos;
}

TEST(TensionInputHistory, ShortReadsGiveTheSameFramesAsFullReads) {
    const int32_t pieces[] = {1, 7, 333, 4096, 8191, 1 << 30};
    for (int32_t piece : pieces) {
        SCOPED_TRACE(piece);
        Host host;
        host.maxPerCall = piece;
        InputHistory h(2, 44100.0f);
        h.setReadCallback(&Host::read);
        Frames f(2, 4096);
        for (int32_t pos : enginePositions()) {
            ASSERT_EQ(h.fetch(f.get(), 4096, pos, &host), 4096) << pos;
            ASSERT_TRUE(holdsFrames(f, pos, 4096)) << pos;
            ASSERT_LE(h.end() - h.start(), h.keep());
        }
        EXPECT_FALSE(h.ended());
        EXPECT_EQ(host.next, h.end()); // every delivered frame was appended
    }
}

TEST(TensionInputHistory, EndOfInputLimitsWhatLaterRequestsGet) {
    Host host;
    host.length = 10000;
    InputHistory h(2, 44100.0f);
    h.setReadCallback(&Host::read);
    Frames f(2, 4096);
    EXPECT_EQ(h.fetch(f.get(), 4096, 0, &host), 4096);
    EXPECT_EQ(h.fetch(f.get(), 4096, 5000, &host), 4096); // the host delivers its last 1808
    EXPECT_FALSE(h.ended());
    EXPECT_EQ(h.end(), 10000);

    EXPECT_EQ(h.fetch(f.get(), 4096, 7000, &host), 3000); // straddles the end
    EXPECT_TRUE(h.ended());
    EXPECT_TRUE(holdsFrames(f, 7000, 3000));
    for (int c = 0; c < 2; ++c)
        for (int i = 3000; i < 4096; ++i)
            ASSERT_EQ(f.data[c][i], 0.0f) << i; // silence after the end
    const size_t calls = host.asked.size();

    EXPECT_EQ(h.fetch(f.get(), 4096, 1000, &host), 4096); // wholly inside: all frames
    EXPECT_TRUE(holdsFrames(f, 1000, 4096));
    Frames untouched(2, 4096);
    EXPECT_EQ(h.fetch(untouched.get(), 100, 10000, &host), 0);
    EXPECT_EQ(h.fetch(untouched.get(), 100, 10010, &host), -10);
    EXPECT_EQ(untouched.data[0][0], -7.0f);
    EXPECT_EQ(untouched.data[1][99], -7.0f);
    EXPECT_EQ(host.asked.size(), calls); // the host is not asked again
}

TEST(TensionInputHistory, AnEmptyFirstReadEndsTheStream) {
    Host host;
    host.channels = 1;
    host.length = 0;
    InputHistory h(1, 44100.0f);
    h.setReadCallback(&Host::read);
    Frames f(1, 512);
    EXPECT_EQ(h.fetch(f.get(), 512, 0, &host), 0);
    EXPECT_TRUE(h.ended());
    EXPECT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(f.data[0][0], -7.0f);
}

TEST(TensionInputHistory, NegativeCallbackResultEndsTheInputWithNothingAppended) {
    struct Failing {
        static int32_t read(float*, int32_t, void*) { return -3; }
    };
    InputHistory h(1, 44100.0f);
    h.setReadCallback(&Failing::read);
    Frames f(1, 64);
    EXPECT_EQ(h.fetch(f.get(), 64, 0, nullptr), 0);
    EXPECT_TRUE(h.ended());
    EXPECT_EQ(h.end(), 0);
}

TEST(TensionInputHistory, ARequestBehindTheWindowRestartsItThere) {
    Host host;
    host.channels = 1;
    InputHistory h(1, 44100.0f);
    h.setReadCallback(&Host::read);
    Frames f(1, 1024);
    for (int32_t pos = 0; pos < 60000; pos += 1000)
        ASSERT_EQ(h.fetch(f.get(), 1024, pos, &host), 1024);
    ASSERT_GT(h.start(), 0);
    const int64_t delivered = host.next;
    const size_t calls = host.asked.size();
    // The host's next frames are taken as frames 100, 101, ...
    EXPECT_EQ(h.fetch(f.get(), 1024, 100, &host), 1024);
    EXPECT_EQ(host.asked.size(), calls + 1);
    EXPECT_EQ(h.start(), 100);
    EXPECT_TRUE(holdsFrames(f, delivered, 1024));
}

TEST(TensionInputHistory, AJumpTooFarAheadDropsTheWindow) {
    Host host;
    host.channels = 1;
    InputHistory h(1, 44100.0f);
    h.setReadCallback(&Host::read);
    Frames f(1, 1024);
    ASSERT_EQ(h.fetch(f.get(), 1024, 0, &host), 1024);
    ASSERT_EQ(h.fetch(f.get(), 1024, 200000, &host), 1024);
    EXPECT_EQ(h.start(), 200000);
    EXPECT_EQ(host.asked.back(), 1024 + 4096);
    EXPECT_TRUE(holdsFrames(f, 5120, 1024)); // the stream itself continues in order
}

TEST(TensionInputHistory, ResetForgetsTheEndAndTheWindow) {
    Host host;
    host.channels = 1;
    host.length = 100;
    InputHistory h(1, 44100.0f);
    h.setReadCallback(&Host::read);
    Frames f(1, 256);
    EXPECT_EQ(h.fetch(f.get(), 256, 0, &host), 100);
    EXPECT_TRUE(h.ended());
    h.reset();
    EXPECT_FALSE(h.ended());
    EXPECT_EQ(h.start(), 0);
    EXPECT_EQ(h.end(), 0);
    host.next = 0;
    EXPECT_EQ(h.fetch(f.get(), 64, 0, &host), 64);
    EXPECT_TRUE(holdsFrames(f, 0, 64));
}

TEST(TensionInputHistory, ReadAheadIsTruncatedClampedAndScaled) {
    struct Case {
        float rate;
        double value;
        int32_t expected;
    };
    const Case cases[] = {{44100.0f, 100.7, 100},   {44100.0f, -5.0, 0},
                          {44100.0f, 5000.0, 4096}, {44100.0f, double(NAN), 0},
                          {96000.0f, 100.0, 200},   {8000.0f, 4096.0, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        InputHistory h(1, c.rate);
        h.setReadAhead(c.value);
        EXPECT_EQ(h.readAhead(), c.expected);
    }
    // With no read-ahead a request asks for exactly its missing frames.
    Host host;
    host.channels = 1;
    InputHistory h(1, 44100.0f);
    h.setReadCallback(&Host::read);
    h.setReadAhead(0.0);
    Frames f(1, 300);
    EXPECT_EQ(h.fetch(f.get(), 300, 0, &host), 300);
    EXPECT_EQ(h.fetch(f.get(), 300, 100, &host), 300);
    EXPECT_EQ(host.asked, (std::vector<int32_t>{300, 100}));
}

TEST(TensionInputHistory, ACallbackClaimingMoreThanAskedIsHeldToTheRequest) {
    struct Boastful {
        static int32_t read(float* buf, int32_t frames, void*) {
            for (int32_t i = 0; i < frames; ++i)
                buf[i] = static_cast<float>(i);
            return frames * 4;
        }
    };
    InputHistory h(1, 44100.0f);
    h.setReadCallback(&Boastful::read);
    h.setReadAhead(0.0);
    Frames f(1, 128);
    EXPECT_EQ(h.fetch(f.get(), 128, 0, nullptr), 128);
    EXPECT_EQ(h.end(), 128);
}

TEST(TensionInputHistory, AResetInsideTheCallbackRestartsTheStreamWithoutSkippingInput) {
    // A host that seeks back to its start from inside its second read, as a flush from the
    // read callback does.
    struct Seeking {
        Host host;
        InputHistory* history = nullptr;
        int calls = 0;
        static int32_t read(float* buf, int32_t frames, void* user) {
            auto& s = *static_cast<Seeking*>(user);
            if (++s.calls == 2) {
                s.history->reset();
                s.host.next = 0;
            }
            return Host::read(buf, frames, &s.host);
        }
    };
    Seeking s;
    s.host.channels = 1;
    s.host.maxPerCall = 700;
    InputHistory h(1, 44100.0f);
    s.history = &h;
    h.setReadCallback(&Seeking::read);
    Frames f(1, 1024);
    // The request is for the old stream: it is answered with the new stream's first frames at
    // their own positions and silence elsewhere, and the host is asked no further.
    EXPECT_EQ(h.fetch(f.get(), 1024, 0, &s), 1024);
    EXPECT_EQ(s.calls, 2);
    EXPECT_EQ(h.start(), 0);
    EXPECT_EQ(h.end(), 700);
    EXPECT_FALSE(h.ended());
    EXPECT_TRUE(holdsFrames(f, 0, 700));
    EXPECT_EQ(f.data[0][700], 0.0f);
    EXPECT_EQ(f.data[0][1023], 0.0f);
    // Reading the new stream from its start continues where the host is.
    EXPECT_EQ(h.fetch(f.get(), 1024, 0, &s), 1024);
    EXPECT_TRUE(holdsFrames(f, 0, 1024));
}

} // namespace
