// The SoundTouch processor through the public interface, and the one deleting entry shared by the
// polymorphic families.
#include <malloc.h>

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "support/signals.h"
#include "velotone/velotone.h"

TEST(DspApi, StretchesAStreamEndToEnd) {
    VtDSP* h = NewDSP();
    ASSERT_NE(h, nullptr);
    float probe[8];
    EXPECT_EQ(DSP_getsamples(h, probe, 4), 0);
    DSP_init(h, 44100, 2, 0, 0, 0, false, true);
    DSP_tempo(h, -50);
    DSP_pitch(h, 3);
    DSP_speed(h, 0);
    const std::vector<float> x = testsupport::musicLike(44100, 44100, 2, 2);
    testsupport::GuardedBuffer<float> out(2 * 1024);
    size_t produced = 0;
    for (size_t pos = 0; pos < x.size(); pos += 2 * 1000) {
        DSP_putsamples(h, x.data() + pos, int32_t(std::min<size_t>(1000, (x.size() - pos) / 2)));
        for (int32_t n; (n = DSP_getsamples(h, out.data(), 1024)) > 0;) {
            ASSERT_LE(n, 1024);
            produced += size_t(n);
        }
    }
    DSP_flush(h);
    for (int32_t n; (n = DSP_getsamples(h, out.data(), 1024)) > 0;)
        produced += size_t(n);
    EXPECT_TRUE(out.intact());
    EXPECT_NEAR(double(produced) / 44100.0, 2.0, 0.1); // half the tempo, twice the length
    DSP_clear(h);
    EXPECT_EQ(DSP_getsamples(h, out.data(), 1024), 0);
    // A refused configuration returns normally and leaves the processor usable.
    DSP_init(h, 200000, 2, 0, 0, 0, false, true);
    DSP_init(h, 44100, 40, 0, 0, 0, false, true);
    DSP_putsamples(h, x.data(), 1000);
    DeleteDSP(h);
}

TEST(DspApi, PutBeforeInitIsIgnored) {
    VtDSP* h = NewDSP();
    const std::vector<float> x(2000, 0.25f);
    DSP_putsamples(h, x.data(), 1000);
    DSP_flush(h);
    float out[64];
    EXPECT_EQ(DSP_getsamples(h, out, 32), 0);
    DeleteDSP(h);
}

namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr bool kHeapCounted = false; // the sanitizer's allocator keeps its own books
#else
constexpr bool kHeapCounted = true;
#endif

// Bytes the allocator has handed out and not taken back.
size_t heapInUse() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

} // namespace

TEST(PolymorphicDelete, EveryNameReleasesEveryKind) {
    const std::function<void*()> makers[] = {
        [] { return static_cast<void*>(NewDSP()); },
        [] { return static_cast<void*>(NewBPM(2, 44100)); },
        [] { return static_cast<void*>(NewLoudness(2, 44100)); },
        [] { return static_cast<void*>(NewBPM2(2, 44100)); },
    };
    void (*const deleters[])(void*) = {&DeleteDSP, &DeleteBPM, &DeleteLoudness, &DeleteBPM2};
    for (auto& make : makers)
        deleters[0](make()); // warm-up: one-time allocations of the dependencies
    for (size_t k = 0; k < std::size(makers); ++k) {
        for (size_t d = 0; d < std::size(deleters); ++d) {
            SCOPED_TRACE(testing::Message() << "kind " << k << ", deleter " << d);
            const size_t before = heapInUse();
            void* h = makers[k]();
            ASSERT_NE(h, nullptr);
            if (!kHeapCounted) {
                deleters[d](h); // the sanitizer's leak check sees what is not released
                continue;
            }
            ASSERT_GT(heapInUse(), before);
            const size_t size = heapInUse() - before;
            deleters[d](h);
            // Everything the object owned is back, up to the allocator's own bookkeeping (the
            // sanitizer build checks the frees exactly).
            EXPECT_LE(heapInUse(), before + size / 4) << size;
        }
    }
    for (auto del : deleters)
        del(nullptr);
}

TEST(PolymorphicDelete, HandlesOfAnyFamilyPassWithoutACast) {
    VtLoudness* loudness = NewLoudness(1, 8000);
    VtBPM* bpm = NewBPM(1, 8000);
    VtDSP* dsp = NewDSP();
    DeleteDSP(loudness);
    DeleteLoudness(bpm);
    DeleteBPM(dsp);
}

extern "C" int velotone_c99_delete_check(void);

TEST(PolymorphicDelete, WorksFromCWithoutCasts) {
    EXPECT_EQ(velotone_c99_delete_check(), 1);
}
