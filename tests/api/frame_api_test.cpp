// The converters, buffer helpers and pixel functions as a host calls them: the shared library
// through velotone.h alone.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/signals.h"
#include "velotone/velotone.h"

using testsupport::bitEqual;
using testsupport::bytesEqual;
using testsupport::GuardedBuffer;

TEST(ConvertersApi, OnlyTheLowByteOfTheFormatCounts) {
    const float x[2] = {1.0f, -1.0f};
    // All three values end in the byte 2; the last one is negative as an int32_t. Each must
    // convert as 16-bit integers in both the plain and the SSE2 export.
    for (int32_t format : {int32_t(VT_FORMAT_INT16), int32_t(0x102), int32_t(0xFFFFFF02u)}) {
        SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << format);
        int16_t plain[2] = {}, packed[2] = {};
        convertFromFloat(x, plain, format, 2);
        convertFromFloat_SSE2(x, packed, format, 2);
        // Full scale is asymmetric: 1.0 would need 32768, which int16_t cannot hold, so it is
        // clamped to 32767, while -1.0 fits exactly as -32768.
        EXPECT_EQ(plain[0], 32767);
        EXPECT_EQ(plain[1], -32768);
        EXPECT_EQ(packed[0], 32767);
        EXPECT_EQ(packed[1], -32768);
        float back[2];
        convertToFloat(plain, back, format, 2);
        // Only -1.0 is checked on the way back, because 1.0 was clamped and no longer has its
        // exact value.
        EXPECT_EQ(back[1], -1.0f);
    }
    // 0x103 is code 3: invalid. To float zero-fills, from float writes nothing.
    const uint8_t bytes[4] = {1, 2, 3, 4};
    GuardedBuffer<float> zeros(4);
    // A non-zero fill makes the zero-filling visible.
    zeros.fill(0x77);
    convertToFloat_SSE2(bytes, zeros.data(), 0x103, 4);
    const float expected[4] = {};
    EXPECT_TRUE(bitEqual(expected, zeros.data(), 4));
    GuardedBuffer<uint8_t> untouched(16);
    convertFromFloat(x, untouched.data(), 0x103, 2);
    convertFromFloat_SSE2(x, untouched.data(), 0x103, 2);
    // The guards show that nothing was written outside the 16 bytes; the next check looks at the
    // payload, which still has its initial 0xA5.
    EXPECT_TRUE(untouched.intact());
    EXPECT_EQ(untouched.data()[0], 0xA5);
}

TEST(ConvertersApi, HandComputedValuesThroughEveryExport) {
    const float x[3] = {1.0f, -1.0f, 0.0f};
    uint8_t u8[3];
    convertFromFloat(x, u8, VT_FORMAT_UINT8, 3);
    EXPECT_EQ(u8[0], 255);
    EXPECT_EQ(u8[1], 0);
    EXPECT_EQ(u8[2], 128);
    // Two little-endian 24-bit samples: 0x800000 is the most negative value, -8388608, and
    // 0x7FFFFF the largest, 8388607. Dividing by 8388608 gives -1.0 and just under 1.0.
    const uint8_t s24[6] = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F};
    float f[2];
    convertToFloat_SSE2(s24, f, VT_FORMAT_INT24, 2);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[1], 8388607.0f / 8388608.0f);
    // Preset to 7 so that the second call can be seen to write nothing for the float format.
    int32_t i32[2] = {7, 7};
    convertFromFloatToInt32(x, i32, VT_FORMAT_UINT8, 1);
    // The int32 export gives the value without the 128 offset: 1.0 becomes 127 here but 255 in the
    // byte export above.
    EXPECT_EQ(i32[0], 127);
    convertFromFloatToInt32(x, i32 + 1, VT_FORMAT_FLOAT32, 1);
    EXPECT_EQ(i32[1], 7);
    // Plain truncation against the packed body's nearest even: -0.00002 at 16 bits.
    alignas(16) float small[8];
    for (float& v : small)
        v = -0.00002f;
    // Scaled by 32768 the sample is -0.655: truncation gives 0, rounding to nearest gives -1.
    int16_t plain[8], packed[8];
    convertFromFloat(small, plain, VT_FORMAT_INT16, 8);
    convertFromFloat_SSE2(small, packed, VT_FORMAT_INT16, 8);
    EXPECT_EQ(plain[0], 0);
    EXPECT_EQ(packed[0], -1);
    // Non-positive counts write nothing.
    GuardedBuffer<uint8_t> none(0);
    convertFromFloat_SSE2(x, none.data(), VT_FORMAT_INT32, -5);
    // Code 3 would zero-fill, but a count of 0 leaves nothing to fill. The buffer has no payload,
    // so a single written byte would hit a guard.
    convertToFloat(s24, reinterpret_cast<float*>(none.data()), 3, 0);
    EXPECT_TRUE(none.intact());
}

TEST(BufferHelpersApi, HandComputedValues) {
    // The exponential curve starts at 1e-5, the logarithmic one at 0; length 0 gives curve(1) = 1.
    const float ones[3] = {1.0f, 1.0f, 1.0f};
    float out[3];
    // With an input of ones the output is the curve itself: sample i gets curve(i / 2), so out[0]
    // is the start and out[2] the end of the fade.
    fade_samples_f32(out, ones, 3, 1, 1, 0, 2, VT_FADE_EXP);
    EXPECT_NEAR(out[0], 1e-5f, 1e-11f);
    EXPECT_EQ(out[2], 1.0f);
    fade_samples_f32(out, ones, 3, 1, 1, 0, 2, VT_FADE_LOG);
    EXPECT_EQ(out[0], 0.0f);
    fade_samples_f32(out, ones, 3, 1, 1, 0, 0, VT_FADE_RAISED_COSINE);
    EXPECT_EQ(out[0], 1.0f);

    // One 6-channel frame with signal in the third channel alone, so left and right both show that
    // channel's downmix weight.
    const float centre[6] = {0, 0, 1, 0, 0, 0};
    float lr[2];
    downmix_to_stereo(centre, lr, 6, 1);
    EXPECT_EQ(lr[0], 0.3741f);
    EXPECT_EQ(lr[1], 0.3741f);

    const float x[5] = {0.7f, -0.7f, 0.25f, 0.0f, -0.0f};
    float y[5];
    array_mul_sse2(x, y, 5, 2.0f);
    // The product is clamped to full scale: 0.7 * 2 = 1.4 becomes 1, while 0.25 * 2 stays 0.5.
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[1], -1.0f);
    EXPECT_EQ(y[2], 0.5f);
    array_inv_sse2(x, y, 5);
    // Both zeros must come out as +0.0, which flipping the sign bit would not do for 0.0. The
    // bitwise comparison is what can tell them apart.
    const float inverted[5] = {-0.7f, 0.7f, -0.25f, 0.0f, 0.0f};
    EXPECT_TRUE(bitEqual(inverted, y, 5));

    const float data[6] = {0.5f, 3.0f, 0.25f, -2.0f, 0.75f, 0.1f}; // 3 frames, 2 channels
    float mn[2], mx[2];
    matrix_minmax_sse2(data, 3, 2, mn, mx);
    EXPECT_EQ(mn[0], 0.25f);
    EXPECT_EQ(mx[0], 0.75f);
    EXPECT_EQ(mn[1], -2.0f);
    EXPECT_EQ(mx[1], 3.0f);

    // The offset is added before scaling: (0.5 + 1) * 2 = 3 and (3 - 1) * 0.5 = 1. The other order
    // would give 2 and 0.5.
    const float offsets[2] = {1.0f, -1.0f}, scales[2] = {2.0f, 0.5f};
    float m[6];
    matrix_mul_sse2(data, m, 3, 2, offsets, scales);
    EXPECT_EQ(m[0], 3.0f);
    EXPECT_EQ(m[1], 1.0f);

    const float rows[4] = {2.0f, 2.0f, 2.0f, 2.0f};
    float w[4], phase = 0.0f;
    // The phase advances by 0.5 per row, so two rows move it from 0 to 1, and the first row is
    // multiplied by cos(0) = 1.
    matrix_cos_sse2(rows, w, 2, 2, &phase, 0.5f);
    EXPECT_EQ(w[0], 2.0f);
    EXPECT_EQ(phase, 1.0f);
    // Continues from the phase of 1 that the cosine call left behind, hence sin(1) in the first
    // row and a final phase of 2. Swapping the two calls would change the expected values.
    matrix_sin_sse2(rows, w, 2, 2, &phase, 0.5f);
    EXPECT_FLOAT_EQ(w[0], 2.0f * 0.84147098f);
    EXPECT_EQ(phase, 2.0f);
}

TEST(PixelBlendingApi, HandComputedValuesAndExactRows) {
    // A 13-pixel row, tightly packed: only its own 52 bytes are written.
    std::vector<uint8_t> white(52, 255), black(52, 0);
    GuardedBuffer<uint8_t> out(52);
    // White weighted by 0.25 over black is 63.75, which is cut to 63 and not rounded to 64.
    BlendRgba(0.25, 13, 1, white.data(), 52, black.data(), 52, out.data(), 52);
    EXPECT_TRUE(out.intact());
    for (int i = 0; i < 52; ++i)
        EXPECT_EQ(out.data()[i], 63) << i;

    std::vector<uint32_t> image(13, 0);
    // Alpha 128 of 255 turns a 255 byte over zero into 128, or 0x80, in all four bytes.
    AlphaBlendSSE(0, 13, 0, 1, 52, image.data(), 0xFFFFFFFFu, 128);
    for (uint32_t p : image)
        EXPECT_EQ(p, 0x80808080u);
    // Full alpha replaces the earlier 0x80 bytes completely. Four different byte values would
    // expose swapped channels.
    AlphaBlendSSE(0, 13, 0, 1, 52, image.data(), 0x01020304u, 255);
    for (uint32_t p : image)
        EXPECT_EQ(p, 0x01020304u);
    // Zero alpha must keep what the previous call stored, so the three blends depend on running in
    // this order.
    AlphaBlendSSE(0, 13, 0, 1, 52, image.data(), 0xFFFFFFFFu, 0);
    for (uint32_t p : image)
        EXPECT_EQ(p, 0x01020304u);
}
