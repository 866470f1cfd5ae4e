/*
 * Mixes float audio through a gain matrix, working on aligned planes with one channel each. The
 * constructor allocates the planes, settles the layouts and takes the host's matrix or has one
 * built; prepareMixing then derives float gains and, for each output, a list of its non-zero
 * inputs. process and processPlanar cut a call into pieces that fit the planes, fill the input
 * planes, run mix and copy the output planes out. The planes belong to the object, so two calls
 * must not run on it at once.
 */
#include "matrix/channel_matrix.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace velotone {

namespace {

uint64_t layoutOrDefault(int32_t layout, int32_t channels) noexcept {
    // A layout with bit 31 set also gets the upper 32 bits: 0x80000000 becomes a mask of 33
    // channels.
    const auto mask = static_cast<uint64_t>(static_cast<int64_t>(layout)); // sign-extended
    return mask != 0 ? mask : defaultLayout(channels);
}

} // namespace

ChannelMatrix::ChannelMatrix(int32_t inChannels, int32_t outChannels, int32_t inLayout,
                             int32_t outLayout, const double* matrix, int32_t stride)
    : inChannels_(inChannels), outChannels_(outChannels) {
    // Must come before the loops below, since the counts index arrays of 64 planes.
    if (inChannels < 1 || inChannels > kMatrixSize || outChannels < 1 || outChannels > kMatrixSize)
        throw std::invalid_argument("channel count outside 1..64");
    for (int c = 0; c < inChannels_; ++c)
        inPlanes_[size_t(c)] = Plane(kInitialCapacity);
    for (int c = 0; c < outChannels_; ++c)
        outPlanes_[size_t(c)] = Plane(kInitialCapacity);
    capacity_ = kInitialCapacity;
    inLayout_ = layoutOrDefault(inLayout, inChannels);
    outLayout_ = layoutOrDefault(outLayout, outChannels);
    if (matrix != nullptr) {
        // Rows and columns follow the layouts; without a layout, the host's matrix still covers
        // the channel counts.
        const int rows =
            std::min(outLayout_ ? layoutChannels(outLayout_) : outChannels, kMatrixSize);
        // The layout decides, not the channel count: with inLayout 0x3F six columns are read even
        // if inChannels is 2, so the host's matrix must hold them.
        const int cols = std::min(inLayout_ ? layoutChannels(inLayout_) : inChannels, kMatrixSize);
        for (int o = 0; o < rows; ++o) {
            for (int i = 0; i < cols; ++i) {
                // The stride counts doubles, not bytes: with stride 8, row 2 starts at matrix[16].
                matrix_[o][i] = matrix[ptrdiff_t(o) * stride + i];
                gains_[o][i] = static_cast<float>(matrix_[o][i]);
            }
        }
        matrixSet_ = true;
    }
    prepareMixing();
}

void ChannelMatrix::prepareMixing() noexcept {
    // A host matrix skips the build, which would overwrite it.
    if (!matrixSet_) {
        const double maxLevel = maxLevel_ <= 0.0f ? 1.0 : double(maxLevel_);
        // On failure inputCount_ keeps its initial zeros, which makes mix clear the outputs.
        if (buildMatrix(inLayout_, outLayout_, double(centreMix_), double(surroundMix_),
                        double(lfeMix_), maxLevel, double(volume_), &matrix_[0][0]) != 0)
            return; // all zero: the output is silence
    }
    for (int o = 0; o < kMatrixSize; ++o)
        for (int i = 0; i < kMatrixSize; ++i)
            gains_[o][i] = static_cast<float>(matrix_[o][i]);
    // Only channels the buffers really have take part, whatever the layouts say.
    for (int o = 0; o < outChannels_; ++o) {
        // A row of 0.5, 0, 0.7 gives the list 0, 2 and a count of 2, so mix skips silent inputs.
        int n = 0;
        for (int i = 0; i < inChannels_; ++i)
            if (matrix_[o][i] != 0.0)
                inputsOf_[o][n++] = static_cast<uint8_t>(i);
        inputCount_[o] = static_cast<uint8_t>(n);
    }
}

void ChannelMatrix::reserve(int32_t frames) noexcept {
    if (frames <= capacity_)
        return;
    try {
        // Both new sets are complete before the swap; if an allocation throws, the old planes and
        // capacity_ still match. Old samples are not carried over, so this must run before the
        // planes are filled.
        std::array<Plane, kMatrixSize> in, out;
        for (int c = 0; c < inChannels_; ++c)
            in[size_t(c)] = Plane(size_t(frames));
        for (int c = 0; c < outChannels_; ++c)
            out[size_t(c)] = Plane(size_t(frames));
        inPlanes_.swap(in);
        outPlanes_.swap(out);
        capacity_ = frames;
    } catch (const std::bad_alloc&) {
        // Keep the planes we have.
    }
}

// Needs filled input planes and frames no larger than capacity_.
void ChannelMatrix::mix(int32_t frames) noexcept {
    const size_t n = size_t(frames);
    for (int o = 0; o < outChannels_; ++o) {
        float* y = outPlanes_[size_t(o)].data();
        const int count = inputCount_[o];
        if (count == 0) {
            std::memset(y, 0, n * sizeof(float));
            continue;
        }
        const int first = inputsOf_[o][0];
        const float g0 = gains_[o][first];
        const float* x0 = inPlanes_[size_t(first)].data();
        if (count == 1 && g0 == 1.0f) {
            std::memcpy(y, x0, n * sizeof(float));
            continue;
        }
        // The first input overwrites the plane and the others add to it, so no clearing is needed.
        for (size_t k = 0; k < n; ++k)
            y[k] = g0 * x0[k];
        for (int j = 1; j < count; ++j) {
            const int i = inputsOf_[o][j];
            const float g = gains_[o][i];
            const float* x = inPlanes_[size_t(i)].data();
            for (size_t k = 0; k < n; ++k)
                y[k] += g * x[k];
        }
    }
}

void ChannelMatrix::process(float* out, const float* in, int32_t frames) noexcept {
    if (frames <= 0)
        return;
    reserve(frames);
    const size_t ic = size_t(inChannels_), oc = size_t(outChannels_);
    for (int32_t done = 0; done < frames;) {
        // If growth failed at capacity 8192, 20000 frames run as 8192, 8192 and 3616.
        const int32_t piece = std::min(frames - done, capacity_);
        const float* src = in + size_t(done) * ic;
        for (size_t c = 0; c < ic; ++c) {
            float* p = inPlanes_[c].data();
            for (size_t k = 0; k < size_t(piece); ++k)
                p[k] = src[k * ic + c];
        }
        mix(piece);
        float* dst = out + size_t(done) * oc;
        for (size_t c = 0; c < oc; ++c) {
            const float* p = outPlanes_[c].data();
            for (size_t k = 0; k < size_t(piece); ++k)
                dst[k * oc + c] = p[k];
        }
        done += piece;
    }
}

void ChannelMatrix::processPlanar(float* const* out, const float* const* in,
                                  int32_t frames) noexcept {
    if (frames <= 0)
        return;
    reserve(frames);
    for (int32_t done = 0; done < frames;) {
        const int32_t piece = std::min(frames - done, capacity_);
        const size_t bytes = size_t(piece) * sizeof(float);
        // Every input channel is copied in before an output is written, so an output may share its
        // buffer with an input at the same position.
        for (int c = 0; c < inChannels_; ++c)
            std::memcpy(inPlanes_[size_t(c)].data(), in[c] + done, bytes);
        mix(piece);
        for (int c = 0; c < outChannels_; ++c)
            std::memcpy(out[c] + done, outPlanes_[size_t(c)].data(), bytes);
        done += piece;
    }
}

} // namespace velotone
