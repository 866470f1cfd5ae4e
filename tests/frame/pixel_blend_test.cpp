// Pixel blending: hand-computed values, an independent per-byte model, packed against plain, and
// rows that are read and written exactly as wide as they are.
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "frame/pixel_blend.h"
#include "support/signals.h"

using namespace velotone;
using testsupport::bytesEqual;

namespace {

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Each byte is the
// top 8 bits of one 32-bit draw.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> b(n);
    for (uint8_t& v : b)
        v = uint8_t(gen() >> 24);
    return b;
}

// The cross-fade of one byte: 16-bit weights and products, saturating sum.
uint8_t blendModel(uint8_t a, uint8_t b, int64_t weight) {
    // Keeping 16 bits makes an out-of-range weight wrap. Opacity 2.0 has weight 512, so wa is 512
    // and wb is 256 - 512 = -256, which becomes 65280.
    const uint32_t wa = uint32_t(weight) & 0xFFFF, wb = uint32_t(256 - weight) & 0xFFFF;
    // The products wrap but their sum does not. With weight 512, a = 255 and b = 1 the terms are
    // 65024 and 65280; their sum, 130304, is clamped to 65535 and gives 255.
    const uint32_t sum = ((a * wa) & 0xFFFF) + ((b * wb) & 0xFFFF);
    return uint8_t((sum > 65535 ? 65535 : sum) >> 8);
}

// Divides the weighted sum by 255 using shifts. For p = 0, c = 255 and alpha = 128, v is 32640,
// the correction (32640 + 257) >> 8 is 128, and 32768 >> 8 gives 128. At alpha 255 the result is
// exactly c, and at alpha 0 exactly p.
uint8_t paintModel(uint8_t p, uint8_t c, uint8_t alpha) {
    const unsigned v = unsigned(p) * (255u - alpha) + unsigned(c) * alpha;
    return uint8_t((v + ((v + 257) >> 8)) >> 8);
}

using BlendFn = decltype(&blendRgbaSse2);
using PaintFn = decltype(&alphaBlendSse2);

} // namespace

TEST(BlendRgba, GivesHandComputedValues) {
    const uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255,
                               255, 255, 255, 255, 255, 255, 255, 255};
    const uint8_t black[16] = {};
    const std::vector<uint8_t> a = randomBytes(16, 1), b = randomBytes(16, 2);
    // Both implementations must meet the same expectations, so the values below pin down the plain
    // path as well as the packed one.
    for (BlendFn f : {&blendRgbaScalar, &blendRgbaSse2}) {
        uint8_t out[16];
        f(0.25, 4, 1, white, 16, black, 16, out, 16);
        for (uint8_t v : out)
            EXPECT_EQ(v, 63); // (255 * 64) >> 8
        // Opacity 1 gives weights 256 and 0, and (a * 256) >> 8 is a again, so the first image
        // must come back bit for bit. Opacity 0 swaps the weights and returns the second image.
        f(1.0, 4, 1, a.data(), 16, b.data(), 16, out, 16);
        EXPECT_TRUE(bytesEqual(a.data(), out, 16));
        f(0.0, 4, 1, a.data(), 16, b.data(), 16, out, 16);
        EXPECT_TRUE(bytesEqual(b.data(), out, 16));
        // Both weights are 128, so the result is the average rounded down: bytes 3 and 4 give 3.
        f(0.5, 4, 1, a.data(), 16, b.data(), 16, out, 16);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(out[i], (a[size_t(i)] + b[size_t(i)]) >> 1) << i;
    }
}

TEST(BlendRgba, MatchesTheModelForAnyOpacity) {
    // Opacities outside [0, 1] wrap the 16-bit weights and saturate the sum; NaN weighs 0.
    const double opacities[] = {0.0,
                                1.0 / 256,
                                0.3,
                                0.5,
                                0.99,
                                1.0,
                                -0.5,
                                1.5,
                                2.0,
                                255.9,
                                -1e12,
                                1e12,
                                std::numeric_limits<double>::quiet_NaN()};
    // Seven pixels are 28 bytes, which is not a whole number of 16-byte registers, so each row has
    // pixels left over after the full groups.
    const int width = 7, height = 3;
    const std::vector<uint8_t> a = randomBytes(size_t(width * height * 4), 3),
                               b = randomBytes(size_t(width * height * 4), 4);
    for (double opacity : opacities) {
        SCOPED_TRACE(testing::Message() << "opacity " << opacity);
        const double scaled = opacity * 256;
        // NaN and values outside the int32 range become INT32_MIN, as the x86 conversion
        // instructions give; a plain C++ cast would be undefined here. The low 16 bits of
        // INT32_MIN are 0, so the second image gets weight 256 and is returned unchanged. Other
        // values truncate toward zero: 0.3 * 256 = 76.8 gives 76.
        const int64_t weight = scaled != scaled || scaled >= 2147483648.0 || scaled < -2147483648.0
                                   ? INT32_MIN
                                   : int64_t(scaled);
        std::vector<uint8_t> expected(a.size()), plain(a.size()), packed(a.size());
        for (size_t i = 0; i < a.size(); ++i)
            expected[i] = blendModel(a[i], b[i], weight);
        blendRgbaScalar(opacity, width, height, a.data(), width * 4, b.data(), width * 4,
                        plain.data(), width * 4);
        blendRgbaSse2(opacity, width, height, a.data(), width * 4, b.data(), width * 4,
                      packed.data(), width * 4);
        EXPECT_TRUE(bytesEqual(expected.data(), plain.data(), a.size()));
        EXPECT_TRUE(bytesEqual(expected.data(), packed.data(), a.size()));
    }
}

TEST(BlendRgba, TouchesExactlyWidthPixelsOfEachRow) {
    // Inputs are allocated exactly (a read past the last row shows under the address sanitizer);
    // the output has padding between rows and guards around it, which must stay untouched.
    for (int width = 1; width <= 13; ++width) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        // The output stride is 8 bytes longer than a row, so a store that runs past the last pixel
        // lands in padding that is compared below.
        const int height = 3, inStride = width * 4, outStride = width * 4 + 8;
        const std::vector<uint8_t> a = randomBytes(size_t(inStride * height), uint32_t(width)),
                                   b = randomBytes(size_t(inStride * height), uint32_t(width + 50));
        testsupport::GuardedBuffer<uint8_t> out(size_t(outStride * height), 4);
        blendRgbaSse2(0.3, width, height, a.data(), inStride, b.data(), inStride, out.data(),
                      outStride);
        EXPECT_TRUE(out.intact());
        // The comparison covers the padding too, so the expected buffer starts with 0xA5, the
        // value the output must still hold wherever no pixel is written.
        std::vector<uint8_t> expected(size_t(outStride * height), 0xA5);
        // The plain function is called for one row at a time, so the expected image does not
        // depend on its own stepping from row to row.
        for (int y = 0; y < height; ++y)
            blendRgbaScalar(0.3, width, 1, a.data() + y * inStride, inStride,
                            b.data() + y * inStride, inStride, expected.data() + y * outStride,
                            outStride);
        EXPECT_TRUE(bytesEqual(expected.data(), out.data(), expected.size()));
    }
    // Bottom-up rows: negative strides.
    const int width = 5, height = 4, stride = width * 4;
    const std::vector<uint8_t> a = randomBytes(size_t(stride * height), 8),
                               b = randomBytes(size_t(stride * height), 9);
    std::vector<uint8_t> up(a.size()), down(a.size());
    blendRgbaSse2(0.7, width, height, a.data(), stride, b.data(), stride, down.data(), stride);
    // Byte offset of the last row, here 20 * 3 = 60. With a negative stride each pointer starts
    // there and moves back through memory, so every row lands where the top-down call put it.
    const size_t last = size_t(stride * (height - 1));
    blendRgbaSse2(0.7, width, height, a.data() + last, -stride, b.data() + last, -stride,
                  up.data() + last, -stride);
    EXPECT_TRUE(bytesEqual(down.data(), up.data(), a.size()));
    // Nothing to do.
    for (auto [w, h] : {std::pair{0, 3}, {3, 0}, {-1, 3}, {3, -2}}) {
        // A buffer of size 0 has nothing but guards, so even a single written byte would be
        // noticed.
        testsupport::GuardedBuffer<uint8_t> none(0);
        blendRgbaSse2(0.5, w, h, a.data(), stride, b.data(), stride, none.data(), stride);
        EXPECT_TRUE(none.intact());
    }
}

TEST(AlphaBlend, GivesHandComputedValues) {
    for (PaintFn f : {&alphaBlendScalar, &alphaBlendSse2}) {
        uint32_t black[13] = {};
        // The arguments are left, right, top, height, stride in bytes, pixels, colour and alpha.
        // Thirteen pixels make a 52-byte row. All four bytes are blended alike, the top one
        // included, so 0xFF over 0 at alpha 128 gives 0x80 in each.
        f(0, 13, 0, 1, 52, black, 0xFFFFFFFFu, 128);
        for (uint32_t p : black)
            EXPECT_EQ(p, 0x80808080u);
    }
    // Every byte value under every colour byte: alpha 255 gives the colour, 0 keeps the pixel.
    std::vector<uint32_t> image(65536), colourRows(65536);
    // Multiplying by 0x01010101 copies the low byte into all four bytes, so pixel i tests the byte
    // value i & 0xFF in every channel.
    for (uint32_t i = 0; i < 65536; ++i)
        image[i] = (i & 0xFF) * 0x01010101u;
    for (uint8_t alpha : {uint8_t(0), uint8_t(255)}) {
        for (uint32_t c = 0; c < 256; ++c) {
            // Blending works in place, so each colour needs a fresh copy of the 256 starting
            // pixels.
            std::vector<uint32_t> img(image.begin(), image.begin() + 256);
            alphaBlendSse2(0, 256, 0, 1, 1024, img.data(), c * 0x01010101u, alpha);
            for (uint32_t p = 0; p < 256; ++p)
                ASSERT_EQ(img[p], alpha == 255 ? c * 0x01010101u : image[p])
                    << "alpha " << int(alpha) << ", C " << c << ", P " << p;
        }
    }
}

TEST(AlphaBlend, PackedMatchesTheModelAndStaysInsideTheRectangle) {
    // Widths 0..20 cover the groups of eight and four and the single pixels (13 = 8 + 4 + 1).
    const int imageWidth = 32, imageHeight = 6, stride = imageWidth * 4;
    const std::vector<uint8_t> bytes = randomBytes(size_t(imageWidth * imageHeight * 4), 11);
    std::vector<uint32_t> original(size_t(imageWidth * imageHeight));
    std::memcpy(original.data(), bytes.data(), bytes.size());
    for (int width = 0; width <= 20; ++width) {
        for (uint8_t alpha : {uint8_t(1), uint8_t(77), uint8_t(128), uint8_t(254)}) {
            SCOPED_TRACE(testing::Message() << "width " << width << ", alpha " << int(alpha));
            // The widest rectangle covers columns 3 to 22 of 32 and rows 2 to 4 of 6, so there are
            // untouched pixels on every side of it.
            const int left = 3, top = 2, height = 3;
            // The four bytes all differ, so a mix-up between channels changes the result.
            const uint32_t colour = 0x12E47F01u;
            std::vector<uint32_t> expected = original;
            for (int y = top; y < top + height; ++y)
                for (int x = left; x < left + width; ++x) {
                    uint32_t p = 0, q = original[size_t(y * imageWidth + x)];
                    for (int k = 0; k < 32; k += 8)
                        p |= uint32_t(paintModel(uint8_t(q >> k), uint8_t(colour >> k), alpha))
                             << k;
                    expected[size_t(y * imageWidth + x)] = p;
                }
            for (PaintFn f : {&alphaBlendScalar, &alphaBlendSse2}) {
                // The whole image is compared afterwards, so a write outside the rectangle fails
                // just as a wrong blend inside it does.
                std::vector<uint32_t> img = original;
                f(left, left + width, top, height, stride, img.data(), colour, alpha);
                EXPECT_TRUE(bytesEqual(expected.data(), img.data(), img.size() * 4));
            }
        }
    }
}

TEST(AlphaBlend, StrideIsTruncatedToWholePixels) {
    // A stride of 4 * 10 + 3 bytes: rows start (top * stride) / 4 pixels in, then 10 pixels apart.
    const int stride = 43, top = 3, left = 1, width = 5, height = 2;
    std::vector<uint32_t> img(200, 0), expected(200, 0);
    // The multiplication comes before the division: 1 + 3 * 43 / 4 = 1 + 32 = 33. Three
    // whole-pixel rows of 10 would give 31 instead. The second row then starts at 43.
    const int64_t first = left + int64_t(top) * stride / 4;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            expected[size_t(first + y * (stride / 4) + x)] = 0xFFFFFFFFu;
    alphaBlendSse2(left, left + width, top, height, stride, img.data(), 0xFFFFFFFFu, 255);
    EXPECT_TRUE(bytesEqual(expected.data(), img.data(), img.size() * 4));
    // Empty rectangles.
    const std::vector<uint32_t> before = img;
    // The three calls cover right equal to left, right less than left, and a height of 0; none of
    // them may change a pixel.
    alphaBlendSse2(5, 5, 0, 2, stride, img.data(), 0, 255);
    alphaBlendSse2(6, 5, 0, 2, stride, img.data(), 0, 255);
    alphaBlendSse2(0, 5, 0, 0, stride, img.data(), 0, 255);
    EXPECT_TRUE(bytesEqual(before.data(), img.data(), img.size() * 4));
}
