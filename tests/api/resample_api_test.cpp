// SRC, SRC2 and SRCM as a host calls them: the shared library through velotone.h alone.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/handle_ptr.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using SrcPtr = testsupport::HandlePtr<&DeleteSRC>;
using SrcmPtr = testsupport::HandlePtr<&DeleteSRCM>;

// Pushes float stereo frames through process in pieces, then flush; returns the output frames.
template <class Process, class Flush>
size_t pushAll(VtSrc* h, const std::vector<float>& x, size_t chunkFrames, Process process,
               Flush flush, std::vector<float>* out = nullptr) {
    // process and flush are given no capacity, so this buffer must be large enough for the output
    // of any single call.
    std::vector<float> buf(200000);
    size_t total = 0;
    uint32_t bytes = 0;
    for (size_t i = 0; i < x.size() / 2; i += chunkFrames) {
        const size_t n = std::min(chunkFrames, x.size() / 2 - i);
        // Sizes are in bytes: a stereo float frame is 8, so 1500 frames are passed as 12000. On
        // the way back, bytes / 4 counts floats and bytes / 8 counts frames.
        process(h, x.data() + 2 * i, uint32_t(n * 8), buf.data(), &bytes);
        if (out)
            out->insert(out->end(), buf.data(), buf.data() + bytes / 4);
        total += bytes / 8;
    }
    // The flush may reuse buf because the last piece has already been copied out and counted.
    flush(h, buf.data(), &bytes);
    if (out)
        out->insert(out->end(), buf.data(), buf.data() + bytes / 4);
    return total + bytes / 8;
}

} // namespace

TEST(ResampleApi, NullHandlesAreHarmless) {
    DeleteSRC(nullptr);
    DeleteSRC2(nullptr);
    DeleteSRCM(nullptr);
    // Starts at 5 so that reading 0 afterwards proves the call wrote the count even without a
    // handle.
    uint32_t bytes = 5;
    float buf[4] = {};
    SRC_process(nullptr, buf, 16, buf, &bytes);
    EXPECT_EQ(bytes, 0u);
    bytes = 5;
    SRC2_flush(nullptr, buf, &bytes);
    EXPECT_EQ(bytes, 0u);
    // Returns nothing and has no output to check; getting past this call is the whole test.
    SRC2_normalize(nullptr, 2.0, 1);
    uint32_t inDone = 0, outDone = 0;
    const float* in[] = {buf};
    float* out[] = {buf};
    EXPECT_EQ(SRCM_process(nullptr, buf, buf, 1, 1, &inDone, &outDone), VT_SRCM_NULL_HANDLE);
    EXPECT_EQ(SRCM_process_planar(nullptr, in, out, 1, 1, &inDone, &outDone), VT_SRCM_NULL_HANDLE);
    EXPECT_EQ(SRCM_flush(nullptr), VT_SRCM_NULL_HANDLE);
}

TEST(ResampleApi, BothNamesOfEachSharedEntryBehaveAlikeOnBothKindsOfHandle) {
    const auto x = testsupport::musicLike(44100.0, 9000, 2, 4);
    for (bool soxr : {false, true}) {
        SCOPED_TRACE(soxr ? "NewSRC2" : "NewSRC");
        // Called twice per round, giving two handles with the same settings, so a difference in
        // output can only come from the entry names used on them.
        auto make = [&] {
            return soxr ? NewSRC2(44100, 48000, 2, 2, VT_FORMAT_FLOAT32, VT_FORMAT_FLOAT32, 0)
                        : NewSRC(44100, 48000, 2, 2, VT_FORMAT_FLOAT32, VT_FORMAT_FLOAT32, 140,
                                 2000, 1023);
        };
        VtSrc* a = make();
        VtSrc* b = make();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        std::vector<float> ya, yb;
        const size_t na = pushAll(a, x, 1500, SRC_process, SRC_flush, &ya);
        // For 9000 frames the exact ratio gives 9795.92. The NewSRC handle must therefore return
        // 9795 + 2 = 9797 frames and the NewSRC2 handle 9796.
        const size_t nb = pushAll(b, x, 1500, SRC2_process, SRC2_flush, &yb);
        // Own: floor(in * ratio) + 2 after the flush; libsoxr: the ratio rounded.
        EXPECT_EQ(na, soxr ? size_t(9000.0 / (44100.0 / 48000.0) + 0.5)
                           : size_t(9000 * 48000 / 44100 + 2));
        EXPECT_EQ(na, nb);
        EXPECT_TRUE(testsupport::bitEqual(ya, yb));
        DeleteSRC2(a); // the same function as DeleteSRC, for either kind
        DeleteSRC(b);
    }
}

TEST(ResampleApi, UnsupportedRatioWritesNothingAndSetsTheCountToZero) {
    // The rates share the divisor 900 and reduce to 50 : 49. The handle is still created, so a
    // null check does not reveal that it cannot convert; SRC_supported does.
    SrcPtr h(NewSRC(45000, 44100, 2, 2, VT_FORMAT_INT16, VT_FORMAT_INT16, 140, 2000, 1023));
    ASSERT_NE(h, nullptr);
    std::vector<int16_t> in(4000, 1000);
    testsupport::GuardedBuffer<uint8_t> out(16000);
    // A pattern that is not silence, so zeros written to the start of the output would be noticed
    // as well as converted samples.
    out.fill(0x33);
    uint32_t bytes = 1234;
    SRC_process(h.get(), in.data(), uint32_t(in.size() * 2), out.data(), &bytes);
    EXPECT_EQ(bytes, 0u);
    bytes = 1234;
    SRC_flush(h.get(), out.data(), &bytes);
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(out.intact());
    EXPECT_EQ(out.data()[0], 0x33);
}

TEST(ResampleApi, NormalizeWorksOnHandlesOfBothFamilies) {
    const float in[] = {0.25f, -0.75f, 0.5f, 0.1f};
    for (bool soxr : {false, true}) {
        SCOPED_TRACE(soxr ? "NewSRC2" : "NewSRC");
        SrcPtr h(soxr ? NewSRC2(48000, 48000, 2, 2, VT_FORMAT_FLOAT32, VT_FORMAT_FLOAT32, 0)
                      : NewSRC(48000, 48000, 2, 2, VT_FORMAT_FLOAT32, VT_FORMAT_FLOAT32, 140, 2000,
                               1023));
        // The gain is set before any audio is processed. With equal rates no filter alters the
        // samples, so the outputs below show the gain and the clipping alone.
        SRC2_normalize(h.get(), 2.0, 1);
        float out[4] = {};
        uint32_t bytes = 0;
        SRC_process(h.get(), in, sizeof in, out, &bytes);
        // Two stereo float frames in, the same two out: 4 samples of 4 bytes, with nothing held
        // back for the flush.
        ASSERT_EQ(bytes, 16u);
        EXPECT_EQ(out[0], 0.5f);
        EXPECT_EQ(out[1], -1.0f); // -1.5 clipped
        EXPECT_EQ(out[2], 1.0f);
        // Doubling a float only changes its exponent, so the result can be compared exactly.
        EXPECT_EQ(out[3], float(double(0.1f) * 2.0));
    }
}

TEST(ResampleApi, SrcmNeedsTheReadyFlagThatSrc2HandlesAlsoSetAndClear) {
    // The flag belongs to the whole process, so it is cleared first to make the outcome
    // independent of tests that ran earlier.
    close_SRCM();
    EXPECT_EQ(NewSRCM(44100, 48000, 2, 50.0, 95.0, 0, 0), nullptr);
    EXPECT_EQ(init_SRCM(), 0);
    // Kept until the end of the test, where it must still convert after the flag has been cleared.
    SrcmPtr first(NewSRCM(44100, 48000, 2, 50.0, 95.0, 0, 0));
    EXPECT_NE(first, nullptr);

    // Deleting a converter that had a libsoxr engine clears the flag.
    VtSrc* src2 = NewSRC2(44100, 48000, 2, 2, VT_FORMAT_INT16, VT_FORMAT_INT16, 0);
    EXPECT_NE(SrcmPtr(NewSRCM(44100, 48000, 2, 50.0, 95.0, 0, 0)), nullptr);
    // The temporary SRCM handle above was already deleted at the end of its own statement, so this
    // is the last call before the flag is found cleared.
    DeleteSRC2(src2);
    EXPECT_EQ(NewSRCM(44100, 48000, 2, 50.0, 95.0, 0, 0), nullptr);

    // Equal rates build no engine and leave the flag alone.
    close_SRCM();
    SrcPtr same(NewSRC2(48000, 48000, 2, 2, VT_FORMAT_INT16, VT_FORMAT_INT16, 0));
    // Had the equal-rate handle set the flag, this call would have returned a handle.
    EXPECT_EQ(NewSRCM(44100, 48000, 2, 50.0, 95.0, 0, 0), nullptr);

    // A handle made earlier keeps working whatever the flag.
    std::vector<float> x(2 * 4000, 0.25f), y(2 * 8000);
    uint32_t inDone = 0, outDone = 0;
    EXPECT_EQ(SRCM_process(first.get(), x.data(), y.data(), 4000, 8000, &inDone, &outDone),
              VT_SRCM_OK);
    // 4000 input frames give about 4354 output frames, which fit in the 8000 offered, so nothing
    // stops the call from taking the whole input.
    EXPECT_EQ(inDone, 4000u);
    EXPECT_GT(outDone, 0u);
    // Sets the flag again, so that the process is not left in a state where NewSRCM returns null.
    init_SRCM();
}

TEST(ResampleApi, SrcmPlanarFlushAndDrainGiveTheRoundedRatio) {
    init_SRCM();
    for (auto [fin, fout] : {std::pair{48000u, 8000u}, {8000u, 48000u}, {44100u, 48000u}}) {
        SCOPED_TRACE(testing::Message() << fin << " -> " << fout);
        SrcmPtr h(NewSRCM(fin, fout, 2, 50.0, 95.0, 0, 1));
        ASSERT_NE(h, nullptr);
        // Not a multiple of the 3000-frame pieces or of the conversion ratios, so both the last
        // piece and the final rounding are uneven.
        const uint32_t frames = 10007;
        std::vector<float> l = testsupport::noise(frames, 0.5, 1),
                           r = testsupport::noise(frames, 0.5, 2);
        // Deliberately small: 3000 frames raised from 8000 to 48000 Hz would need 18000 output
        // frames, so a call can fill the output before it has used up its input.
        std::vector<float> ol(4096), orr(4096);
        const float* in[] = {l.data(), r.data()};
        float* out[] = {ol.data(), orr.data()};
        uint64_t total = 0;
        uint32_t taken = 0;
        while (taken < frames) {
            // The pointers are advanced by the frames actually taken, not by the frames offered;
            // the rest of a partly used piece is offered again.
            const float* at[] = {in[0] + taken, in[1] + taken};
            uint32_t inDone = 0, outDone = 0;
            ASSERT_EQ(SRCM_process_planar(h.get(), at, out, std::min(frames - taken, 3000u), 4096,
                                          &inDone, &outDone),
                      VT_SRCM_OK);
            taken += inDone;
            total += outDone;
        }
        // Must come after the last input and before the draining loop, which fetches the tail
        // still held in the converter.
        ASSERT_EQ(SRCM_flush(h.get()), VT_SRCM_OK);
        // outDone starts at 1 only to enter the loop. Calls without input follow until one returns
        // no frames, since the tail may exceed the 4096 frames of one call.
        for (uint32_t outDone = 1; outDone != 0;) {
            ASSERT_EQ(SRCM_process_planar(h.get(), nullptr, out, 0, 4096, nullptr, &outDone),
                      VT_SRCM_OK);
            total += outDone;
        }
        // For 10007 frames the ratios give 1667.83, 60042 and 10891.97, so the totals must be
        // 1668, 60042 and 10892. The total does not depend on how the calls were split.
        EXPECT_EQ(total, uint64_t(double(frames) / (double(fin) / fout) + 0.5));
    }
}

TEST(ResampleApi, RatioOutsideTheLimitsYieldsNoOutputAtAll) {
    init_SRCM();
    // A reduction of 6000 to 1. Creation succeeds all the same, and the status codes below stay
    // VT_SRCM_OK, so only the frame counts show that nothing is converted.
    SrcmPtr h(NewSRCM(6000000, 1000, 1, 50.0, 95.0, 0, 0));
    ASSERT_NE(h, nullptr);
    std::vector<float> x(10000, 0.5f), y(100, 3.0f);
    uint32_t inDone = 7, outDone = 7;
    EXPECT_EQ(SRCM_process(h.get(), x.data(), y.data(), 10000, 100, &inDone, &outDone), VT_SRCM_OK);
    // The input is not consumed either, so a caller that loops until all its input is taken would
    // never finish with such a handle.
    EXPECT_EQ(inDone, 0u);
    EXPECT_EQ(outDone, 0u);
    EXPECT_EQ(SRCM_flush(h.get()), VT_SRCM_OK);
    EXPECT_EQ(SRCM_process(h.get(), nullptr, y.data(), 0, 100, nullptr, &outDone), VT_SRCM_OK);
    EXPECT_EQ(outDone, 0u);
    // y was filled with 3.0, so the unchanged first sample shows that no silence was written in
    // place of output.
    EXPECT_EQ(y[0], 3.0f);
}

TEST(ResampleApi, SupportedTellsWhetherAnSrcHandleConverts) {
    struct Case {
        const char* name;
        // The first five values are passed on in this order to both SRC_supported and NewSRC;
        // supported is the expected answer, 1 or 0.
        int32_t inRate, outRate, attenuationDb, maxTransitionHz, baseLength, supported;
    };
    const Case cases[] = {
        {"44100 -> 48000 (lower / g = 147, a multiple of 3)", 44100, 48000, 140, 2000, 1023, 1},
        {"48000 -> 22050 (lower / g = 147)", 48000, 22050, 140, 2000, 1023, 1},
        {"8000 -> 16000 (lower / g = 1)", 8000, 16000, 140, 2000, 1023, 1},
        {"32000 -> 44100 (lower / g = 320, even)", 32000, 44100, 140, 2000, 1023, 1},
        {"45000 -> 44100 (lower / g = 49)", 45000, 44100, 140, 2000, 1023, 0},
        {"7000 -> 9000 (lower / g = 7)", 7000, 9000, 140, 2000, 1023, 0},
        {"no transition width", 44100, 48000, 140, 0, 1023, 0},
        {"no base length", 44100, 48000, 140, 2000, 0, 0},
        {"filter beyond the size limit", 44100, 48000, 140, 2000, 1 << 21, 0},
        {"rate 0", 0, 48000, 140, 2000, 1023, 0},
        {"equal rates", 48000, 48000, 140, 2000, 1023, 1},
        {"equal rates, settings unused", 48000, 48000, 140, 0, 0, 1},
        {"equal rates of 0", 0, 0, 140, 2000, 1023, 0},
    };
    const auto x = testsupport::musicLike(48000.0, 4000, 2, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            SRC_supported(c.inRate, c.outRate, c.attenuationDb, c.maxTransitionHz, c.baseLength),
            c.supported);
        // Rates below 1 are checked through SRC_supported alone.
        if (c.inRate < 1 || c.outRate < 1)
            continue;
        SrcPtr h(NewSRC(c.inRate, c.outRate, 2, 2, VT_FORMAT_FLOAT32, VT_FORMAT_FLOAT32,
                        c.attenuationDb, c.maxTransitionHz, c.baseLength));
        ASSERT_NE(h, nullptr);
        // Ties the prediction to behaviour: a handle delivers at least one frame, counting the
        // flush, exactly when SRC_supported answered 1.
        EXPECT_EQ(pushAll(h.get(), x, 1000, SRC_process, SRC_flush) > 0, c.supported == 1);
    }
}
