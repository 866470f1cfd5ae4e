// The channel matrix through the public interface: default matrices and mixing objects.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "support/handle_ptr.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using MatrixPtr = testsupport::HandlePtr<&DeleteMatrix>;

// Filler that is neither 0 nor a plausible coefficient, so an entry the library leaves unwritten
// shows up as 3.5 and cannot pass for a cleared one.
std::vector<double> garbage() {
    return std::vector<double>(VT_MATRIX_SIZE * VT_MATRIX_SIZE, 3.5);
}

// Exact comparison is intended: a cleared matrix holds true zeros, not values that are merely
// small.
bool allZero(const std::vector<double>& m) {
    for (double v : m)
        if (v != 0.0)
            return false;
    return true;
}

} // namespace

TEST(MatrixApi, DefaultsByChannelCount) {
    std::vector<double> m = garbage();
    ASSERT_EQ(Matrix_getdefaultc(6, 2, m.data()), 0);
    // Row o holds the weights of output o and starts at o * 64, whatever the channel counts; input
    // 3 of output 1 is at index 67.
    for (int o = 0; o < 2; ++o) {
        double sum = 0;
        for (int i = 0; i < 6; ++i)
            sum += std::fabs(m[size_t(o * 64 + i)]);
        // With absolute weights summing to at most 1, six full-scale inputs cannot push an output
        // past full scale. The 1e-12 only allows for rounding in the sum.
        EXPECT_LE(sum, 1.0 + 1e-12);
    }
    for (size_t k = 2 * 64; k < m.size(); ++k)
        ASSERT_EQ(m[k], 0.0) << k; // zeroed beyond the rows
    // Three channels mean 2.1, not 3.0: the same as asking by layout.
    std::vector<double> byCount = garbage(), byLayout = garbage(), threeZero = garbage();
    ASSERT_EQ(Matrix_getdefaultc(3, 2, byCount.data()), 0);
    ASSERT_EQ(Matrix_getdefaultl(0xB, 0x3, byLayout.data()), 0);
    ASSERT_EQ(Matrix_getdefaultl(0x7, 0x3, threeZero.data()), 0);
    EXPECT_EQ(byCount, byLayout);
    EXPECT_NE(byCount, threeZero);
}

TEST(MatrixApi, UnusableLayoutsReturnMinus100AndAZeroMatrix) {
    const struct {
        const char* name;
        uint64_t in, out;
    } layouts[] = {{"back pair only", 0x30, 0x3},
                   {"incomplete side pair", 0x207, 0x3},
                   {"no layout", 0, 0x3},
                   {"downmix to downmix", 0x60000000, 0x60000000}};
    for (const auto& c : layouts) {
        SCOPED_TRACE(c.name);
        // Refilled for each case, so the zeros checked below must have been written by the failing
        // call itself.
        std::vector<double> m = garbage();
        EXPECT_EQ(Matrix_getdefaultl(c.in, c.out, m.data()), VT_MATRIX_FAILED);
        EXPECT_TRUE(allZero(m));
    }
    for (int count : {9, 0, 17, -3}) {
        SCOPED_TRACE(count);
        std::vector<double> m = garbage();
        EXPECT_EQ(Matrix_getdefaultc(count, 2, m.data()), VT_MATRIX_FAILED);
        EXPECT_TRUE(allZero(m));
    }
    // Without a destination there is nothing to clear, so the return value alone reports the
    // failure.
    EXPECT_EQ(Matrix_getdefaultc(2, 2, nullptr), VT_MATRIX_FAILED);
}

TEST(MatrixApi, LayoutsAreNormalisedLikeTheBuilder) {
    std::vector<double> a = garbage(), b = garbage();
    ASSERT_EQ(Matrix_getdefaultl(0x1, 0x3, a.data()), 0); // a lone front left is front centre
    ASSERT_EQ(Matrix_getdefaultl(0x4, 0x3, b.data()), 0);
    EXPECT_EQ(a, b);
    ASSERT_EQ(Matrix_getdefaultl(0x60000000, 0x3, a.data()), 0); // downmix pair as stereo
    ASSERT_EQ(Matrix_getdefaultl(0x3, 0x3, b.data()), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], 1.0);
    // Index 65 is 1 * 64 + 1, the second input's weight in the second output; with a[0] it forms
    // the identity diagonal.
    EXPECT_EQ(a[65], 1.0);
}

TEST(MatrixApi, MixingObjects) {
    DeleteMatrix(nullptr);
    EXPECT_EQ(NewMatrix(0, 2, 0, 0, nullptr, 0), nullptr);
    // 65 outputs is one more than the 64 rows a matrix can hold.
    EXPECT_EQ(NewMatrix(2, 65, 0, 0, nullptr, 0), nullptr);

    // 6 planar inputs to 2: exactly the two output planes are written.
    MatrixPtr h(NewMatrix(6, 2, 0, 0, nullptr, 0));
    ASSERT_NE(h, nullptr);
    const int frames = 300;
    std::vector<std::vector<float>> in;
    std::vector<float*> ip;
    for (int c = 0; c < 6; ++c) {
        // Each input gets its own frequency, 100 to 600 Hz, so a swapped or dropped channel
        // changes the expected sum.
        in.push_back(testsupport::sine(100.0 * (c + 1), 48000, frames, 0.5));
        // Growing the outer vector moves the inner ones without moving their samples, so the
        // pointers collected earlier stay valid.
        ip.push_back(in.back().data());
    }
    testsupport::GuardedBuffer<float> left(frames), right(frames);
    float* op[2] = {left.data(), right.data()};
    EXPECT_EQ(Matrix_process_planar(h.get(), op, ip.data(), frames), 0);
    EXPECT_TRUE(left.intact());
    EXPECT_TRUE(right.intact());
    std::vector<double> m(64 * 64);
    ASSERT_EQ(Matrix_getdefaultc(6, 2, m.data()), 0);
    for (int n = 0; n < frames; ++n) {
        double l = 0;
        // Row 0 starts at index 0, so m[i] is the weight of input i in the left output. It is
        // narrowed to float first, and the tolerance covers the remaining rounding.
        for (int i = 0; i < 6; ++i)
            l += double(float(m[size_t(i)])) * double(in[size_t(i)][size_t(n)]);
        ASSERT_NEAR(left.data()[n], l, 1e-5) << n;
    }

    // Interleaved, with a host matrix, longer than the initial planes.
    const double swap[4] = {0.0, 1.0, 1.0, 0.0};
    // Row 0 is {0, 1}, so output 0 takes input 1, and row 1 is the reverse.
    MatrixPtr s(NewMatrix(2, 2, 0, 0, swap, 2));
    const std::vector<float> x = testsupport::noise(2 * 10000, 1.0, 6);
    testsupport::GuardedBuffer<float> y(x.size());
    EXPECT_EQ(Matrix_process(s.get(), y.data(), x.data(), 10000), 0);
    EXPECT_TRUE(y.intact());
    for (size_t n = 0; n < 10000; ++n) {
        // Weights of exactly 0 and 1 add no rounding, so the swapped samples must match exactly.
        ASSERT_EQ(y.data()[2 * n], x[2 * n + 1]);
        ASSERT_EQ(y.data()[2 * n + 1], x[2 * n]);
    }
    // Zero frames and a null handle both count as success and return 0.
    EXPECT_EQ(Matrix_process(s.get(), y.data(), x.data(), 0), 0);
    EXPECT_EQ(Matrix_process(nullptr, y.data(), x.data(), 10), 0);
}
