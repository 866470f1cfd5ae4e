/*
 * Turns channel counts into speaker masks and a pair of masks into a gain matrix. buildMatrix
 * clears the caller's matrix, rewrites both masks with normaliseLayout, turns away what
 * usableLayout rejects and only then lets swr_build_matrix2 fill it. defaultLayout serves callers
 * that know just a channel count. The table is constant, so nothing carries over from one call to
 * the next.
 */
#include "matrix/channel_layout.h"

#include <bit>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace velotone {

// Row order matters, as defaultLayout takes the first match: 4 channels give 0x107, not 0x33. No
// row has 9 to 15 channels, so those counts give 0.
const LayoutEntry kLayouts[kLayoutCount] = {
    {1, 0x4},          // Mono
    {2, 0x3},          // Stereo
    {3, 0xB},          // 2.1
    {3, 0x7},          // 3.0
    {3, 0x103},        // 3.0(back)
    {4, 0x107},        // 4.0
    {4, 0x33},         // Quad
    {4, 0x603},        // Quad(side)
    {4, 0xF},          // 3.1
    {5, 0x37},         // 5.0
    {5, 0x607},        // 5.0(side)
    {5, 0x10F},        // 4.1
    {6, 0x3F},         // 5.1
    {6, 0x60F},        // 5.1(side)
    {6, 0x707},        // 6.0
    {6, 0x6C3},        // 6.0(front)
    {6, 0x137},        // Hexagonal
    {7, 0x70F},        // 6.1
    {7, 0x13F},        // 6.1(back)
    {7, 0x6CB},        // 6.1(front)
    {7, 0x637},        // 7.0
    {7, 0x6C7},        // 7.0(front)
    {8, 0x63F},        // 7.1
    {8, 0xFF},         // 7.1(wide)
    {8, 0x6CF},        // 7.1(wide-side)
    {8, 0x737},        // Octagonal
    {16, 0x18003F737}, // Hexadecagonal
    {2, 0x60000000},   // stereo downmix
};

namespace {

constexpr uint64_t kFrontLeft = 0x1, kFrontRight = 0x2, kFrontCentre = 0x4;
constexpr uint64_t kBackLeft = 0x10, kBackRight = 0x20;
constexpr uint64_t kLeftOfCentre = 0x40, kRightOfCentre = 0x80;
constexpr uint64_t kSideLeft = 0x200, kSideRight = 0x400;
constexpr uint64_t kDownmix = 0x60000000;

bool pairComplete(uint64_t layout, uint64_t left, uint64_t right) noexcept {
    return ((layout & left) != 0) == ((layout & right) != 0);
}

} // namespace

uint64_t defaultLayout(int channels) noexcept {
    for (const LayoutEntry& e : kLayouts)
        if (e.channels == channels)
            return e.mask;
    return 0;
}

int layoutChannels(uint64_t mask) noexcept {
    return std::popcount(mask);
}

uint64_t normaliseLayout(uint64_t layout, uint64_t other) noexcept {
    // Without this, a lone bit such as 0x8 would fail usableLayout for want of a front speaker;
    // here it becomes 0x4.
    if (layoutChannels(layout) == 1)
        return kFrontCentre;
    // When both sides are the downmix pair neither is rewritten, and usableLayout then rejects
    // them, as 0x60000000 has no front bits.
    if (layout == kDownmix && (other & kDownmix) == 0)
        return kFrontLeft | kFrontRight;
    return layout;
}

bool usableLayout(uint64_t layout) noexcept {
    // A zero mask already fails on this first test.
    return (layout & (kFrontLeft | kFrontRight | kFrontCentre)) != 0 &&
           pairComplete(layout, kFrontLeft, kFrontRight) &&
           pairComplete(layout, kSideLeft, kSideRight) &&
           pairComplete(layout, kBackLeft, kBackRight) &&
           pairComplete(layout, kLeftOfCentre, kRightOfCentre) && layoutChannels(layout) < 64;
}

int buildMatrix(uint64_t inLayout, uint64_t outLayout, double centreMix, double surroundMix,
                double lfeMix, double maxLevel, double volume, double* matrix) noexcept {
    const size_t bytes = sizeof(double) * kMatrixSize * kMatrixSize;
    // Cleared before the checks, so that an early return also leaves zeros.
    std::memset(matrix, 0, bytes);
    const uint64_t in = normaliseLayout(inLayout, outLayout);
    const uint64_t out = normaliseLayout(outLayout, inLayout);
    // Checked here so that the builder never reaches its own error log for these layouts.
    if (!usableLayout(in) || !usableLayout(out))
        return kMatrixFailed;
    AVChannelLayout inCl{}, outCl{};
    int rc = av_channel_layout_from_mask(&inCl, in);
    if (rc >= 0)
        rc = av_channel_layout_from_mask(&outCl, out);
    if (rc >= 0)
        rc = swr_build_matrix2(&inCl, &outCl, centreMix, surroundMix, lfeMix, maxLevel, volume,
                               matrix, kMatrixSize, AV_MATRIX_ENCODING_NONE, nullptr);
    // Both structs start zeroed, so this also holds for one that was never filled.
    av_channel_layout_uninit(&inCl);
    av_channel_layout_uninit(&outCl);
    if (rc < 0) {
        // Drops whatever the builder wrote before it failed.
        std::memset(matrix, 0, bytes);
        return kMatrixFailed;
    }
    return 0;
}

} // namespace velotone
