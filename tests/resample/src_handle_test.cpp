// The byte-buffer path: formats, channel adaptation, gain, the handles without a resampler, and
// the per-call output bound that the header promises.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "frame/sample_format.h"
#include "resample/hq_resampler.h"
#include "resample/src_handle.h"
#include "resample_measure.h"
#include "support/signals.h"

using namespace velotone;

namespace {

// Drives SrcHandle through raw byte buffers and checks both the samples and the byte counts it
// reports. Input bytes become floats, two channels are averaged before the rate change or one is
// duplicated after it, and the result is written in the output format. processBytes offers a
// guarded buffer of the given size, presets the count so that one left unset stands out, and
// clamps it before copying so that a broken bound cannot read past the buffer. A handle with a
// resampler carries its stream from call to call, so the longer tests keep running totals until a
// flush.
std::vector<uint8_t> processBytes(SrcHandle& h, const void* in, uint32_t bytes, size_t room) {
    testsupport::GuardedBuffer<uint8_t> out(room);
    uint32_t written = 12345;
    h.process(in, bytes, out.data(), &written);
    EXPECT_TRUE(out.intact());
    EXPECT_LE(written, room);
    return std::vector<uint8_t>(out.data(), out.data() + std::min<size_t>(written, room));
}

// Copies rather than casting the byte pointer, which avoids alignment and aliasing trouble; a
// remainder of less than 4 bytes is dropped.
std::vector<float> floatsOf(const std::vector<uint8_t>& b) {
    std::vector<float> f(b.size() / 4);
    std::memcpy(f.data(), b.data(), f.size() * 4);
    return f;
}

// Passed explicitly so that one machine can run the tests with either converter pair.
const CpuFeatures kScalar{false, false}, kSse2{true, false};

// The header's bound on one SRC_process call, in frames beyond floor(inFrames * ratio).
double ownSlackFrames(int32_t fin, int32_t fout, int32_t attenuation, int32_t transition,
                      int32_t base) {
    // Length factor of a Kaiser window: (140 - 7.95) / 14.36 = 9.196 for the settings used here.
    const double d = attenuation > 21 ? (attenuation - 7.95) / 14.36 : 0.9222;
    // For 44100 -> 48000 with base 1023 this is 4 * 1039 = 4156 from the base, 1765.6 from the
    // transition width and 8 fixed, about 5929 frames. It is that large because output comes in
    // blocks, so a short call can release what earlier calls queued.
    return 4.0 * fout * ((base + 16.0) / std::max(fin, fout) + 2.0 * d / transition) + 8.0;
}

} // namespace

TEST(SrcHandle, PicksTheConverterPairFromTheProcessorFeatures) {
    // The arguments are input and output rate, input and output channels, input and output format,
    // attenuation, transition, base length and processor features. Format 2 is 16-bit integer and
    // 16 is 32-bit float.
    SrcHandle scalar(44100, 44100, 2, 2, 2, 16, 140, 2000, 1023, kScalar);
    SrcHandle vector(44100, 44100, 2, 2, 2, 16, 140, 2000, 1023, kSse2);
    EXPECT_EQ(scalar.converters().toFloat, &toFloatScalar);
    EXPECT_EQ(scalar.converters().fromFloat, &fromFloatScalar);
    EXPECT_EQ(vector.converters().toFloat, selectSampleConverters(true).toFloat);
    EXPECT_EQ(vector.converters().fromFloat, selectSampleConverters(true).fromFloat);
}

TEST(SrcHandle, EqualRatesConvertFormatsAndAdaptChannelsOnly) {
    // 16-bit stereo frames; expected floats from the format's scale, by hand.
    const int16_t pcm[] = {16384, -16384, 32767, -32768, 100, 300, -7, 1};
    // The divisor is 32768 on both sides of zero, so -32768 becomes exactly -1 while 32767 stays
    // just below 1.
    const float asFloat[] = {0.5f,           -0.5f,          32767 / 32768.0f, -1.0f,
                             100 / 32768.0f, 300 / 32768.0f, -7 / 32768.0f,    1 / 32768.0f};
    for (const CpuFeatures& cpu : {kScalar, kSse2}) {
        SCOPED_TRACE(cpu.sse2 ? "sse2" : "scalar");
        SrcHandle same(48000, 48000, 2, 2, 2, 16, 140, 2000, 1023, cpu);
        EXPECT_EQ(same.resampler(), nullptr);
        EXPECT_TRUE(testsupport::bitEqual(std::vector<float>(asFloat, asFloat + 8),
                                          floatsOf(processBytes(same, pcm, sizeof pcm, 64))));

        // 2 -> 1 averages each pair (odd + even) * 0.5; an odd sample count loses the last one.
        SrcHandle down(48000, 48000, 2, 1, 2, 16, 140, 2000, 1023, cpu);
        // Fourteen bytes are seven samples: three pairs and one without a partner. The first pair,
        // 0.5 and -0.5, averages to 0.
        const std::vector<float> mono = floatsOf(processBytes(down, pcm, 7 * 2, 64));
        ASSERT_EQ(mono.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(mono[i], (asFloat[2 * i + 1] + asFloat[2 * i]) * 0.5f);

        // 1 -> 2 duplicates every sample; 16-bit output adds 0.5 and truncates (-8191.5 -> -8191).
        SrcHandle up(48000, 48000, 1, 2, 16, 2, 140, 2000, 1023, cpu);
        // With the scale of 32768, 0.5 gives 16384.5 and truncates to 16384, -0.25 gives -8191.5
        // and truncates toward zero, and 1.5 gives 49152.5, which saturates at 32767.
        const float in[] = {0.5f, -0.25f, 1.5f};
        const std::vector<uint8_t> b = processBytes(up, in, sizeof in, 64);
        ASSERT_EQ(b.size(), 12u);
        int16_t s[6];
        std::memcpy(s, b.data(), 12);
        EXPECT_EQ(std::vector<int16_t>(s, s + 6),
                  (std::vector<int16_t>{16384, 16384, -8191, -8191, 32767, 32767}));

        // Preset to a nonzero value, so the 0 must be stored by flush itself; with equal rates
        // there is nothing held back to emit.
        uint32_t flushed = 99;
        uint8_t sink[16];
        same.flush(sink, &flushed);
        EXPECT_EQ(flushed, 0u);
    }
}

TEST(SrcHandle, GainIsAppliedInDoubleAndClippedToFullScale) {
    SrcHandle h(44100, 44100, 1, 1, 16, 16, 140, 2000, 1023, kScalar);
    const float in[] = {0.1f, 0.3f, -0.3f, -0.2f, 0.0f};
    // The second argument switches the gain on. 0.3 * 4 = 1.2 is limited to 1, while 0.1 and -0.2
    // stay in range at 0.4 and -0.8.
    h.normalize(4.0, 1);
    const std::vector<float> out = floatsOf(processBytes(h, in, sizeof in, 64));
    const std::vector<float> expected = {float(double(0.1f) * 4.0), 1.0f, -1.0f,
                                         float(double(-0.2f) * 4.0), 0.0f};
    EXPECT_TRUE(testsupport::bitEqual(expected, out));
    h.normalize(4.0, 0); // off again: samples pass unchanged, beyond full scale too
    const float loud[] = {1.5f};
    EXPECT_EQ(floatsOf(processBytes(h, loud, 4, 16))[0], 1.5f);
}

TEST(SrcHandle, WithoutAResamplerForDifferentRatesNothingIsWritten) {
    // 45000 -> 44100 reduces to 49: unsupported. An unknown input format writes nothing either,
    // not even the silence a flush would emit.
    SrcHandle unsupported(45000, 44100, 2, 2, 16, 16, 140, 2000, 1023);
    // A null resampler with differing rates marks the refused pair; process then reports 0 bytes
    // instead of passing samples on at the wrong rate.
    EXPECT_EQ(unsupported.resampler(), nullptr);
    SrcHandle badFormat(44100, 48000, 2, 2, 3, 16, 140, 2000, 1023);
    const auto x = testsupport::noise(2000, 0.5, 2);
    for (SrcHandle* h : {&unsupported, &badFormat}) {
        testsupport::GuardedBuffer<uint8_t> out(8192);
        // A known pattern reveals writes inside the buffer, which the guards around it would not
        // notice.
        out.fill(0x5A);
        uint32_t written = 777;
        h->process(x.data(), uint32_t(x.size() * 4), out.data(), &written);
        EXPECT_EQ(written, 0u);
        written = 777;
        h->flush(out.data(), &written);
        EXPECT_EQ(written, 0u);
        EXPECT_TRUE(out.intact());
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out.data()[i], 0x5A);
    }
}

// Random call sizes with flushes in between: every call stays within the bound the header gives,
// and the guarded output buffer of exactly that size shows nothing is written beyond it.
TEST(SrcHandle, NoCallWritesMoreThanTheHeaderBound) {
    struct Case {
        int32_t fin, fout, inCh, outCh, inFmt, outFmt;
        bool soxr;
    };
    const Case cases[] = {
        {44100, 48000, 2, 2, 16, 16, false}, {48000, 44100, 2, 1, 2, 4, false},
        {22050, 44100, 1, 2, 4, 2, false},   {48000, 8000, 1, 1, 8, 16, false},
        {44100, 48000, 2, 2, 16, 16, true},  {48000, 44100, 1, 2, 2, 16, true},
        {8000, 48000, 2, 2, 16, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.fin << " -> " << c.fout << (c.soxr ? " soxr" : " own"));
        SrcHandle h =
            c.soxr ? SrcHandle(SrcHandle::HighQuality{}, c.fin, c.fout, c.inCh, c.outCh, c.inFmt,
                               c.outFmt, 1)
                   : SrcHandle(c.fin, c.fout, c.inCh, c.outCh, c.inFmt, c.outFmt, 140, 2000, 1023);
        // A handle without a resampler writes nothing and would meet any bound trivially.
        ASSERT_NE(h.resampler(), nullptr);
        const int inBytes = bytesPerSample(int8_t(c.inFmt)),
                  outBytes = bytesPerSample(int8_t(c.outFmt));
        // The per-call bound multiplies by ratio and the flush total divides by ioRatio. The two
        // can round differently near a whole or half frame, so they are not interchangeable.
        const double ratio = double(c.fout) / c.fin, ioRatio = double(c.fin) / c.fout;
        const double slack = ownSlackFrames(c.fin, c.fout, 140, 2000, 1023);
        std::mt19937 rng(42);
        std::vector<uint8_t> in(size_t(12000) * c.inCh * inBytes);
        // Read as floats, random bytes can be NaN or huge; that is fine here because the test
        // looks at sizes, not at sample values.
        for (auto& b : in)
            b = uint8_t(rng() >> 24);
        int64_t framesIn = 0,
                framesOut = 0; // since the last flush (SRC2's bound counts from there)
        for (int call = 0; call < 36; ++call) {
            // Calls 0, 9, 18 and 27 pass a single frame, calls 13 and 26 pass 12000, and the
            // others 0 to 1499, so empty calls can occur too.
            const uint32_t frames = call % 9 == 0 ? 1 : call % 13 == 0 ? 12000 : rng() % 1500;
            int64_t room;
            if (c.soxr) {
                // Cumulative bound: what the stream may have produced so far, less what it already
                // gave. One first frame at 44100 -> 48000 allows floor(1.088) + 1 = 2 frames.
                room = int64_t(std::floor(double(framesIn + frames) * ratio)) + 1 - framesOut;
            } else {
                // This bound looks at the current call alone: one frame at 44100 -> 48000 allows 1
                // + 5929 = 5930 frames.
                room = int64_t(std::floor(double(frames) * ratio) + slack);
            }
            room = std::max<int64_t>(room, 0) * c.outCh * outBytes;
            testsupport::GuardedBuffer<uint8_t> out{size_t(room)};
            uint32_t written = 0;
            h.process(in.data(), frames * uint32_t(c.inCh * inBytes), out.data(), &written);
            ASSERT_LE(int64_t(written), room) << "call " << call;
            ASSERT_TRUE(out.intact());
            framesIn += frames;
            framesOut += written / (c.outCh * outBytes);
            // Flushes after calls 11, 23 and 35, so two of the three streams start on a handle
            // that has already been flushed.
            if (call % 12 == 11) {
                const int64_t flushRoom =
                    (c.soxr ? int64_t(double(framesIn) / ioRatio + 0.5) - framesOut
                            : int64_t(slack) + 2) *
                    c.outCh * outBytes;
                // Only the allocation is clamped at 0. The check below uses the unclamped room, so
                // a stream that had already given more than its total fails there.
                testsupport::GuardedBuffer<uint8_t> tail(size_t(std::max<int64_t>(flushRoom, 0)));
                h.flush(tail.data(), &written);
                ASSERT_LE(int64_t(written), flushRoom);
                ASSERT_TRUE(tail.intact());
                if (c.soxr) { // the stream since the last flush totals round(in * ratio) exactly
                    // flush has replaced written with the size of the tail, so this adds the tail
                    // to the frames of the earlier calls.
                    EXPECT_EQ(framesOut + written / (c.outCh * outBytes),
                              int64_t(double(framesIn) / ioRatio + 0.5));
                }
                framesIn = framesOut = 0;
            }
        }
    }
}

// Calls need not hold whole frames. With equal rates every sample passes at once, so the bound
// counts a trailing partial frame as a frame.
TEST(SrcHandle, PartialFramesStayWithinTheHeaderBound) {
    const std::vector<float> x = testsupport::noise(64, 0.5, 2);
    for (auto [inCh, outCh] : {std::pair{2, 2}, {2, 1}, {1, 2}, {6, 6}}) {
        SCOPED_TRACE(testing::Message() << inCh << " -> " << outCh);
        SrcHandle h(48000, 48000, inCh, outCh, 16, 2, 140, 2000, 1023);
        for (uint32_t samples = 0; samples < 14; ++samples) {
            // Rounds up: 7 samples of six channels count as 2 frames and allow 2 * 6 * 2 = 24
            // bytes.
            const uint32_t inFrames = (samples + uint32_t(inCh) - 1) / uint32_t(inCh);
            const size_t room = size_t(inFrames) * size_t(outCh) * 2;
            testsupport::GuardedBuffer<uint8_t> out(room);
            uint32_t written = 0;
            h.process(x.data(), samples * 4, out.data(), &written);
            EXPECT_LE(written, room) << samples;
            EXPECT_TRUE(out.intact()) << samples;
        }
    }
}

TEST(SrcHandle, HighQualityOutputBufferGrowsForLongCalls) {
    // 100000 stereo frames at 8000 -> 48000 give about 1.2 million samples in one call, more
    // than the initial 524288.
    SrcHandle h(SrcHandle::HighQuality{}, 8000, 48000, 2, 2, 16, 16, 1);
    const auto x = resampletest::sineAt(440.0, 8000.0, 100000, 0.5, 2);
    std::vector<float> out(2 * 600010);
    uint32_t written = 0;
    h.process(x.data(), uint32_t(x.size() * 4), out.data(), &written);
    // A stereo float frame takes 8 bytes. The converter may still hold up to about 10000 of the
    // 600000 frames until the flush.
    EXPECT_GT(written / 8, 590000u);
    // The cast relies on the HighQuality constructor creating an HqResampler.
    EXPECT_GT(static_cast<const HqResampler*>(h.resampler())->capacity(),
              size_t(HqResampler::kInitialSamples));
    uint32_t tail = 0;
    // written counts bytes and out holds floats, hence the division by 4. The tail lands directly
    // behind the first part, giving one unbroken signal to measure.
    h.flush(out.data() + written / 4, &tail);
    EXPECT_EQ((written + tail) / 8, 600000u);
    out.resize((written + tail) / 4);
    // Measures the second channel. Samples lost or repeated while the buffer grew would shift the
    // sine's phase and lift the residual above the limit.
    EXPECT_LT(resampletest::thdPlusNoiseDb(out, 2, 1, 440.0, 48000.0, 5000), -100.0);
}

TEST(SrcHandle, ResampledOutputIsClippedWhenTheGainIsOn) {
    for (bool soxr : {false, true}) {
        SCOPED_TRACE(soxr ? "soxr" : "own");
        SrcHandle h = soxr ? SrcHandle(SrcHandle::HighQuality{}, 44100, 48000, 1, 1, 16, 16, 0)
                           : SrcHandle(44100, 48000, 1, 1, 16, 16, 140, 2000, 1023);
        // The peak becomes 0.9 * 3 = 2.7, so the sine is cut off well inside each half-wave.
        h.normalize(3.0, 1);
        const auto x = resampletest::sineAt(1000.0, 44100.0, 8000, 0.9);
        std::vector<float> out(12000);
        uint32_t written = 0;
        h.process(x.data(), uint32_t(x.size() * 4), out.data(), &written);
        // 4000 bytes are 1000 samples, more than 20 periods of 48 samples each, so both extremes
        // are reached and the search range is not empty.
        ASSERT_GT(written, 4000u);
        const float* y = out.data();
        const size_t n = written / 4;
        EXPECT_EQ(*std::max_element(y, y + n), 1.0f);
        EXPECT_EQ(*std::min_element(y, y + n), -1.0f);
    }
}

TEST(SrcHandle, ChannelsAreAdaptedAroundTheRateChange) {
    // 2 -> 1 averages before resampling, 1 -> 2 duplicates after it: both must match a mono
    // handle fed the averaged signal.
    const size_t frames = 6000;
    const auto stereo = testsupport::musicLike(44100.0, frames, 2, 8);
    std::vector<float> mono(frames);
    // Uses the same float arithmetic as the handle's own averaging; a formula that rounds
    // differently could break the bit comparison below.
    for (size_t i = 0; i < frames; ++i)
        mono[i] = (stereo[2 * i + 1] + stereo[2 * i]) * 0.5f;
    for (bool soxr : {false, true}) {
        SCOPED_TRACE(soxr ? "soxr" : "own");
        auto make = [&](int32_t inCh, int32_t outCh) {
            return soxr ? SrcHandle(SrcHandle::HighQuality{}, 44100, 48000, inCh, outCh, 16, 16, 0)
                        : SrcHandle(44100, 48000, inCh, outCh, 16, 16, 140, 2000, 1023);
        };
        SrcHandle down = make(2, 1), plain = make(1, 1), up = make(1, 2);
        std::vector<float> a(8000), b(8000), c(16000);
        uint32_t na = 0, nb = 0, nc = 0;
        // No flush is needed: the three handles receive the same number of frames in one call, so
        // they hold back the same amount and their counts can be compared directly.
        down.process(stereo.data(), uint32_t(stereo.size() * 4), a.data(), &na);
        plain.process(mono.data(), uint32_t(mono.size() * 4), b.data(), &nb);
        up.process(mono.data(), uint32_t(mono.size() * 4), c.data(), &nc);
        // Requires more than 4000 mono floats, so the comparisons below do not run on an empty
        // result.
        ASSERT_GT(nb, 4000u * 4);
        EXPECT_EQ(na, nb);
        EXPECT_EQ(nc, 2 * nb);
        EXPECT_TRUE(testsupport::bitEqual(a.data(), b.data(), nb / 4));
        // Each resampled mono sample must appear unchanged in the left and then the right slot,
        // which shows that duplication adds no arithmetic.
        for (size_t i = 0; i < nb / 4; ++i) {
            ASSERT_EQ(c[2 * i], b[i]) << i;
            ASSERT_EQ(c[2 * i + 1], b[i]) << i;
        }
    }
}
