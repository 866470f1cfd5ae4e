// TensionDSP output must not depend on where the host's buffers or the engine's own buffers land:
// hosts compare outputs bit for bit across runs, and address randomisation moves both.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/read_source.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using Source = testsupport::ReadSource;

struct Stretch {
    int32_t mode, quality;
    double pitch, duration;
};

// Runs one whole stretch. outShift: floats the output block sits past a 64-byte boundary.
// heapShift: bytes of live heap blocks allocated before the object, so its buffers move.
std::vector<float> runStretch(const Stretch& s, const std::vector<float>& input, int outShift,
                              size_t heapShift, int32_t block) {
    std::vector<std::unique_ptr<char[]>> ballast;
    for (size_t b = heapShift; b > 0; b /= 2)
        ballast.emplace_back(new char[b + 8]);
    Source src;
    src.data = input;
    src.channels = 2;
    src.maxChunk = 1000 + outShift * 7; // odd chunks also move where the history wraps
    VtTensionDSP* h = NewTensionDSP(2, 44100.0f, s.mode, s.quality, &Source::read, &src);
    EXPECT_EQ(TensionDSP_set(h, VT_TENSION_PITCH, s.pitch), VT_TENSION_OK);
    EXPECT_EQ(TensionDSP_set(h, VT_TENSION_DURATION, s.duration), VT_TENSION_OK);
    ballast.clear(); // free the ballast so later allocations fill the holes

    std::vector<float> raw(size_t(2 * block) + 64);
    auto base = reinterpret_cast<uintptr_t>(raw.data());
    float* out = reinterpret_cast<float*>((base + 63) & ~uintptr_t(63)) + outShift;
    std::vector<float> result;
    const auto want = size_t(double(input.size() / 2) * s.duration);
    while (result.size() / 2 < want) {
        const int32_t got = TensionDSP_process(h, out, block);
        if (got <= 0)
            break;
        result.insert(result.end(), out, out + 2 * got);
    }
    DeleteTensionDSP(h);
    return result;
}

TEST(TensionLayout, OutputIsTheSameBitsWhereverTheBuffersLand) {
    const std::vector<float> input = testsupport::musicLike(44100.0, 2 * 44100, 2, 7);
    const Stretch setups[] = {
        {VT_TENSION_MODE_VOCODER, VT_TENSION_QUALITY_BEST, 1.189207115, 1.0},
        {VT_TENSION_MODE_FOUR_BANDS, VT_TENSION_QUALITY_NORMAL, 1.189207115, 1.0},
        {VT_TENSION_MODE_SIX_BANDS, VT_TENSION_QUALITY_BEST, 0.75, 1.3},
        {VT_TENSION_MODE_ONE_BAND, VT_TENSION_QUALITY_FAST, 1.5, 0.8},
    };
    for (const Stretch& s : setups) {
        SCOPED_TRACE(testing::Message() << "mode " << s.mode << " quality " << s.quality);
        const std::vector<float> reference = runStretch(s, input, 0, 0, 1024);
        ASSERT_FALSE(reference.empty());
        const struct {
            int outShift;
            size_t heapShift;
            int32_t block;
        } layouts[] = {{1, 0, 1024},          {3, 40, 1024},    {7, 4096 + 24, 1024},
                       {0, 100000 + 8, 1024}, {5, 12345, 1024}, {2, 777, 1024}};
        for (const auto& l : layouts) {
            SCOPED_TRACE(testing::Message() << "shift " << l.outShift << " heap " << l.heapShift);
            const std::vector<float> got = runStretch(s, input, l.outShift, l.heapShift, l.block);
            ASSERT_EQ(got.size(), reference.size());
            EXPECT_EQ(std::memcmp(got.data(), reference.data(), sizeof(float) * got.size()), 0);
        }
    }
}

} // namespace
