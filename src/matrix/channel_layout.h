// Speaker layouts as 64-bit channel masks (channel k of a buffer is the k-th set bit) and the
// default mixing matrices libswresample builds between them.
#pragma once

#include <cstdint>

#include "velotone/velotone.h"

namespace velotone {

struct LayoutEntry {
    int channels;
    uint64_t mask;
};

constexpr int kLayoutCount = 28;
extern const LayoutEntry kLayouts[kLayoutCount];

// Matrices exchanged with the host are VT_MATRIX_SIZE x VT_MATRIX_SIZE doubles, row = output.
constexpr int kMatrixSize = VT_MATRIX_SIZE;
constexpr int kMatrixFailed = VT_MATRIX_FAILED;

// Mask of the first table row with that many channels, 0 when there is none.
uint64_t defaultLayout(int channels) noexcept;
int layoutChannels(uint64_t mask) noexcept;

// The layout the builder works with: a one-channel layout counts as front centre, the
// stereo-downmix pair as plain stereo when `other` has no downmix bits.
uint64_t normaliseLayout(uint64_t layout, uint64_t other) noexcept;
// Has a front speaker, complete left/right pairs and fewer than 64 channels.
bool usableLayout(uint64_t layout) noexcept;

// Zeroes the 64 x 64 matrix and builds it (stride 64, no matrix encoding); 0 or kMatrixFailed,
// in which case the matrix is all zero.
int buildMatrix(uint64_t inLayout, uint64_t outLayout, double centreMix, double surroundMix,
                double lfeMix, double maxLevel, double volume, double* matrix) noexcept;

} // namespace velotone
