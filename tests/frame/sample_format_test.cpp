// Sample-format converters: plain paths against hand-computed values and an independent model, the
// packed paths against a model of their head/body/tail split, at every byte offset.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "frame/sample_format.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using namespace velotone;
using testsupport::bitEqual;
using testsupport::bytesEqual;
using testsupport::GuardedBuffer;

namespace {

// The 32-bit float format is left out because it is copied without scaling or rounding and has its
// own test.
constexpr int kIntegerFormats[] = {VT_FORMAT_UINT8, VT_FORMAT_INT16, VT_FORMAT_INT24,
                                   VT_FORMAT_INT32};

// Bytes per sample; the final 4 serves both the 32-bit integer and the float format.
int sizeOf(int format) {
    return format == VT_FORMAT_INT24   ? 3
           : format == VT_FORMAT_UINT8 ? 1
           : format == VT_FORMAT_INT16 ? 2
                                       : 4;
}

// The magnitude of the lowest code, a power of two for each format. Scaling by it therefore only
// moves a float's exponent and adds no rounding error of its own.
double scaleOf(int format) {
    switch (format) {
    case VT_FORMAT_UINT8:
        return 128.0;
    case VT_FORMAT_INT16:
        return 32768.0;
    case VT_FORMAT_INT24:
        return 8388608.0;
    default:
        return 2147483648.0;
    }
}
// The range is signed even for the 8-bit format, -128 to 127; storeModel adds the offset of 128
// when it writes the byte.
int64_t lowestOf(int format) {
    return -int64_t(scaleOf(format));
}
int64_t highestOf(int format) {
    return int64_t(scaleOf(format)) - 1;
}

// ---- Models of the conversion rules, independent of the library's code ----

// Plain rounding: clip, then v + 0.5 in single precision, truncated.
int64_t plainModel(float x, int format) {
    // The product is kept in single precision. It may overflow, as 1e30 does at the 32-bit scale,
    // but the infinity is then clipped like any other large value.
    const float v = x * float(scaleOf(format));
    // Clipping comes before the 0.5 is added, so the final cast stays in range. NaN fails both
    // range comparisons and reaches its own case below.
    if (double(v) <= double(lowestOf(format)))
        return lowestOf(format);
    // 2^31 - 1 has no exact float, so the 32-bit format clips from 2^31 upward; the next lower
    // float is 2^31 - 128.
    const double top = format == VT_FORMAT_INT32 ? 2147483648.0 : double(highestOf(format));
    if (double(v) >= top)
        return highestOf(format);
    // NaN becomes 0 in the narrower formats but the lowest code in the 32-bit one.
    if (std::isnan(v))
        return format == VT_FORMAT_INT32 ? lowestOf(VT_FORMAT_INT32) : 0;
    // Truncation goes toward zero, so negative values do not mirror positive ones: 2.5 becomes 3.0
    // and gives 3, while -2.5 becomes -2.0 and gives -2.
    return int64_t(std::trunc(double(v + 0.5f)));
}

// Packed body: min (NaN takes the bound), round to nearest even, saturate.
int64_t bodyModel(float x, int format) {
    // Differs from plainModel in its ties and in its treatment of NaN: 2.5 gives 2 here and 3
    // there, and NaN gives the highest code here.
    const float scale = float(scaleOf(format));
    float v = x * scale;
    if (format == VT_FORMAT_INT24) {
        // The order of the operands matters: a comparison with NaN is false, so the bound is
        // chosen. The lower clip then keeps that value, and NaN ends as 8388607.
        v = v < 8388607.0f ? v : 8388607.0f;
        v = v > -8388608.0f ? v : -8388608.0f;
    } else {
        // Only the upper side is clipped here; values that are too low are caught by the
        // saturation after rounding.
        v = v < scale ? v : scale;
    }
    // A value clipped to 2^31 does not fit a 32-bit integer, so it becomes 2^31 - 1.
    if (format == VT_FORMAT_INT32 && v == scale)
        return highestOf(8);
    // nearbyint follows the current rounding mode. In the default mode ties go to the even
    // neighbour: 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2.
    const double r = std::nearbyint(double(v));
    if (r <= double(lowestOf(format)))
        return lowestOf(format);
    if (r >= double(highestOf(format)))
        return highestOf(format);
    return int64_t(r);
}

void storeModel(uint8_t* out, int format, int i, int64_t q) {
    // Going through uint32_t keeps the two's complement bits, so -2 in 16 bits is stored as FE FF,
    // low byte first.
    uint32_t u = uint32_t(q);
    // Moves the signed range to the unsigned one: -128 becomes 0, 0 becomes 128 and 127 becomes
    // 255.
    if (format == VT_FORMAT_UINT8)
        u += 128;
    for (int k = 0; k < sizeOf(format); ++k)
        out[size_t(i) * size_t(sizeOf(format)) + size_t(k)] = uint8_t(u >> (8 * k));
}

// Which samples the packed variant converts in its body, from the buffer addresses.
struct Split {
    // Samples from head up to but not including bodyEnd take the packed path; those before and
    // after take the plain one.
    int head, bodyEnd;
};
Split splitModel(const void* src, const void* dst, int format, int count) {
    // The 32-bit format is split by the alignment of its destination, the others by that of their
    // source. The aligned side holds 4-byte elements in either case.
    const auto a = reinterpret_cast<uintptr_t>(format == VT_FORMAT_INT32 ? dst : src);
    // Starts with everything in the head. An address that is not a multiple of 4 can never reach a
    // 16-byte boundary in steps of 4, so such a run stays entirely on the plain path.
    int head = count;
    // Counts the elements up to the next 16-byte boundary: an address 4 past one needs (16 - 4) /
    // 4 = 3, and an aligned address needs 0. Short runs are capped at count.
    if (a % 4 == 0)
        head = std::min<int>(count, int((16 - a % 16) % 16 / 4));
    const int rest = count - head, group = format == VT_FORMAT_UINT8 ? 16 : 8;
    // Only whole groups go to the body: with 30 samples left, the 8-bit format packs 16 and the
    // 16-bit format packs 24.
    int body = rest / group * group;
    // The 24-bit body always leaves 1 to 8 samples to the tail when there are any: 17 remaining
    // gives 16, but 16 gives only 8. The maximum with 0 covers an empty rest, where the
    // subtraction gives -8.
    if (format == VT_FORMAT_INT24)
        body = std::max(0, rest - (rest % 8 == 0 ? 8 : rest % 8));
    return {head, head + body};
}

// Writes into out what the packed variant writes at the address dst.
void fromFloatSse2Model(const float* src, const void* dst, uint8_t* out, int format, int count) {
    // The split comes from the real addresses, so dst must be the buffer that the tested call
    // writes to; it is never dereferenced here.
    const Split s = splitModel(src, dst, format, count);
    for (int i = 0; i < count; ++i) {
        float x;
        // The source may sit at any byte offset, where reading through a float pointer would be
        // undefined, so the four bytes are copied out.
        std::memcpy(&x, reinterpret_cast<const uint8_t*>(src) + 4 * size_t(i), 4);
        storeModel(out, format, i,
                   i >= s.head && i < s.bodyEnd ? bodyModel(x, format) : plainModel(x, format));
    }
}

// Assembles the sample from its bytes, low byte first, in 64 bits, so that no shift or subtraction
// below can overflow.
float toFloatModel(const uint8_t* b, int format, int i) {
    int64_t s = 0;
    const int n = sizeOf(format);
    for (int k = 0; k < n; ++k)
        s |= int64_t(b[size_t(i) * size_t(n) + size_t(k)]) << (8 * k);
    // The 8-bit format is offset by 128, while the others need their sign extended: 0x8000 in 16
    // bits is 32768, and subtracting 65536 gives -32768, hence -1.0.
    if (format == VT_FORMAT_UINT8)
        s -= 128;
    else if (s >= (int64_t(1) << (8 * n - 1)))
        s -= int64_t(1) << (8 * n);
    return float(double(s) / scaleOf(format)); // exact except 32-bit, rounded once to nearest even
}

// ---- Inputs ----

float bits(uint32_t u) {
    // Builds a float from its exact bit pattern, which is how the tests spell denormals and NaNs
    // with a chosen payload.
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Edge values: signed zeros, denormals, infinities, NaN, full scale and its neighbours, exact .5
// ties of each format, integer extremes and the values just inside them.
std::vector<float> edgeValues() {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {0.0f,
                            -0.0f,
                            bits(1),
                            bits(0x80000001u),
                            std::numeric_limits<float>::min(),
                            inf,
                            -inf,
                            std::numeric_limits<float>::quiet_NaN(),
                            bits(0xFFC00000u),
                            1.0f,
                            -1.0f,
                            std::nextafter(1.0f, 2.0f),
                            std::nextafter(1.0f, 0.0f),
                            std::nextafter(-1.0f, -2.0f),
                            std::nextafter(-1.0f, 0.0f),
                            2.0f,
                            -3.5f,
                            1e30f,
                            -1e30f,
                            -0.00002f,
                            0.5f,
                            -0.5f,
                            0.49999997f};
    for (int format : kIntegerFormats) {
        const double s = scaleOf(format);
        // Dividing k by the scale places the value k steps from zero in that format, so the same
        // list gives ties and near-ties for each of them.
        for (double k : {0.5, 1.5, 2.5, -0.5, -1.5, -1.6, -2.5, -0.66, 0.49, 100.5, -100.5})
            v.push_back(float(k / s));
        // Brackets both ends of the range. In 16 bits the scaled values are 32766.5 to 32768 and
        // -32767.5 to -32769. At 32 bits the float cannot hold such small differences, so several
        // entries collapse to full scale.
        for (double k : {-0.5, 0.0, 0.5, 1.0})
            v.push_back(float((double(highestOf(format)) + k) / s)),
                v.push_back(float((double(lowestOf(format)) - k) / s));
    }
    return v;
}

// Edge values, values a fraction of a step off the format's grid (where the two roundings
// differ) and random ones, so every kind visits head, body and tail positions.
std::vector<float> mixedInput(size_t n, uint32_t seed, int format) {
    const std::vector<float> edges = edgeValues();
    const double fractions[] = {0.5, 0.25, 0.75, -0.4, -0.5, -0.6};
    std::mt19937 gen(seed);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        // One draw makes several choices: the remainder by 3 picks the kind of value, and the
        // quotients pick the entry. Changing the number of draws would change all the values that
        // follow.
        const uint32_t r = gen();
        if (r % 3 == 0)
            x[i] = edges[(r / 3) % edges.size()];
        else if (r % 3 == 1)
            x[i] = float((double(int(r / 3 % 64) - 32) + fractions[r / 192 % 6]) / scaleOf(format));
        else
            x[i] = float((double(gen()) / 4294967296.0 * 2.0 - 1.0) * 1.1);
    }
    return x;
}

// Lengths 0 to 67 cover up to four groups of 16 with every possible remainder; 1001 adds a long
// run that ends in a partial group. The list is built once, on first use.
const std::vector<int>& sweepLengths() {
    static const std::vector<int> lengths = [] {
        std::vector<int> l;
        for (int n = 0; n <= 4 * 16 + 3; ++n)
            l.push_back(n);
        l.push_back(1001);
        return l;
    }();
    return lengths;
}

} // namespace

// ---- Hand-computed values ----

struct FromCase {
    // The expected bytes are in memory order, low byte first, and their number also sets the size
    // of the output buffer.
    int format;
    float x;
    std::vector<uint8_t> bytes;
};

TEST(SampleFormat, PlainFromFloatGivesHandComputedValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const FromCase cases[] = {
        {VT_FORMAT_UINT8, 1.0f, {255}},
        {VT_FORMAT_UINT8, -1.0f, {0}},
        {VT_FORMAT_UINT8, 0.0f, {128}},
        {VT_FORMAT_UINT8, -0.5f / 128, {128}}, // v = -0.5 gives 0: (-1.5, 0.5) all truncate to 0
        {VT_FORMAT_UINT8, -1.6f / 128, {127}}, // -1.6 gives -1
        {VT_FORMAT_UINT8, -2.5f / 128, {126}}, // -2.5 gives -2
        {VT_FORMAT_INT16, 1.0f, {0xFF, 0x7F}},
        {VT_FORMAT_INT16, -1.0f, {0x00, 0x80}},
        {VT_FORMAT_INT16, 0.5f, {0x00, 0x40}},
        {VT_FORMAT_INT16, -0.00002f, {0, 0}},           // v ~ -0.66
        {VT_FORMAT_INT16, -1.4f / 32768, {0, 0}},       // still inside (-1.5, 0.5)
        {VT_FORMAT_INT16, 0.5f / 32768, {1, 0}},        // a tie rounds up
        {VT_FORMAT_INT16, 0.49999997f / 32768, {1, 0}}, // v + 0.5 rounds to 1.0 in single precision
        {VT_FORMAT_INT16, 2.0f, {0xFF, 0x7F}},
        {VT_FORMAT_INT16, -inf, {0x00, 0x80}},
        {VT_FORMAT_INT24, -1.0f, {0x00, 0x00, 0x80}},
        {VT_FORMAT_INT24, 1.0f, {0xFF, 0xFF, 0x7F}},
        {VT_FORMAT_INT24, -2.0f / 8388608, {0xFF, 0xFF, 0xFF}}, // v = -2 gives -1
        {VT_FORMAT_INT32, 1.0f, {0xFF, 0xFF, 0xFF, 0x7F}},
        {VT_FORMAT_INT32, 1e30f, {0xFF, 0xFF, 0xFF, 0x7F}},
        {VT_FORMAT_INT32, inf, {0xFF, 0xFF, 0xFF, 0x7F}},
        {VT_FORMAT_INT32, -1.0f, {0x00, 0x00, 0x00, 0x80}},
        // 2^31 - 128 is exact
        {VT_FORMAT_INT32, std::nextafter(1.0f, 0.0f), {0x80, 0xFF, 0xFF, 0x7F}},
        {VT_FORMAT_FLOAT32, -3.5f, {0x00, 0x00, 0x60, 0xC0}},
    };
    for (const FromCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", x = " << c.x);
        // A single sample never fills a packed group, so the packed function must give the plain
        // rounding here as well.
        for (auto* f : {&fromFloatScalar, &fromFloatSse2}) {
            GuardedBuffer<uint8_t> out(c.bytes.size());
            f(&c.x, out.data(), int8_t(c.format), 1);
            EXPECT_TRUE(bytesEqual(c.bytes.data(), out.data(), c.bytes.size()));
            EXPECT_TRUE(out.intact());
        }
    }
}

struct ToCase {
    int format;
    std::vector<uint8_t> bytes;
    float expected;
};

TEST(SampleFormat, ToFloatGivesHandComputedValues) {
    // Byte 255 is (255 - 128) / 128 = 0.9921875. For the 32-bit ties, 2^24 + 1 goes down to 2^24
    // and 2^24 + 3 goes up to 2^24 + 4, since these neighbours have even significands.
    const ToCase cases[] = {
        {VT_FORMAT_UINT8, {0}, -1.0f},
        {VT_FORMAT_UINT8, {255}, 0.9921875f},
        {VT_FORMAT_UINT8, {128}, 0.0f},
        {VT_FORMAT_INT16, {0x00, 0x80}, -1.0f},
        {VT_FORMAT_INT16, {0xFF, 0x7F}, 32767.0f / 32768.0f},
        {VT_FORMAT_INT24, {0x00, 0x00, 0x80}, -1.0f},
        {VT_FORMAT_INT24, {0xFF, 0xFF, 0x7F}, 8388607.0f / 8388608.0f},
        {VT_FORMAT_INT24, {0x01, 0x00, 0x00}, 0x1p-23f},
        {VT_FORMAT_INT32, {0x00, 0x00, 0x00, 0x80}, -1.0f},
        {VT_FORMAT_INT32, {0xFF, 0xFF, 0xFF, 0x7F}, 1.0f},    // 2^31 - 1 rounds to 2^31
        {VT_FORMAT_INT32, {0x01, 0x00, 0x00, 0x01}, 0x1p-7f}, // 2^24 + 1: a tie, rounded to even
        // 2^24 + 3: a tie, rounded to even
        {VT_FORMAT_INT32, {0x03, 0x00, 0x00, 0x01}, 0x1.000004p-7f},
        {VT_FORMAT_FLOAT32, {0x00, 0x00, 0xC0, 0x7F}, bits(0x7FC00000u)},
    };
    for (const ToCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", expected " << c.expected);
        for (auto* f : {&toFloatScalar, &toFloatSse2}) {
            GuardedBuffer<float> out(1);
            f(c.bytes.data(), out.data(), int8_t(c.format), 1);
            // Comparing bits lets the NaN case pass, which an ordinary equality could not, and
            // would tell -0.0 from 0.0.
            EXPECT_TRUE(bitEqual(&c.expected, out.data(), 1));
            EXPECT_TRUE(out.intact());
        }
    }
}

TEST(SampleFormat, FloatIsCopiedUnchangedBothWays) {
    const float inf = std::numeric_limits<float>::infinity();
    // The NaN payloads, the signed zero and the smallest denormal would show any arithmetic or
    // clipping applied on the way; a plain copy keeps them all.
    const float x[] = {1.5f,  -7.0f,  inf, -inf, bits(0x7FC01234u), bits(0xFFFFFFFFu),
                       -0.0f, bits(1)};
    for (auto* f : {&fromFloatScalar, &fromFloatSse2}) {
        GuardedBuffer<float> out(8);
        f(x, out.data(), kFormatF32, 8);
        EXPECT_TRUE(bitEqual(x, out.data(), 8));
        EXPECT_TRUE(out.intact());
    }
    for (auto* f : {&toFloatScalar, &toFloatSse2}) {
        GuardedBuffer<float> out(8);
        f(x, out.data(), kFormatF32, 8);
        EXPECT_TRUE(bitEqual(x, out.data(), 8));
        EXPECT_TRUE(out.intact());
    }
}

TEST(SampleFormat, PackedBodyRoundsToNearestEvenWherePlainTruncates) {
    // 16-bit: -0.00002 (v ~ -0.66) is 0 on the plain path and -1 in the packed body.
    alignas(16) float x[16];
    for (float& v : x)
        v = -0.00002f;
    int16_t plain[16], packed[16];
    fromFloatScalar(x, plain, kFormatS16, 16);
    // The source is aligned and 16 is two groups of 8, so there is no head or tail and every
    // sample takes the packed rounding.
    fromFloatSse2(x, packed, kFormatS16, 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(plain[i], 0) << i;
        EXPECT_EQ(packed[i], -1) << i;
    }
}

TEST(SampleFormat, PackedTwentyFourBitLeavesTheLastGroupToTheScalarTail) {
    // A tie 0.5 step: the body gives 0 (even), the scalar path 1.
    alignas(16) float x[24];
    for (float& v : x)
        v = 0.5f / 8388608.0f;
    struct Case {
        int count, bodySamples;
    };
    // The pairs sit around the group boundaries: 17 leaves a single sample to the tail, 16 and 24
    // leave a full 8, and 8 has no packed sample at all.
    for (const Case c :
         {Case{8, 0}, Case{9, 8}, Case{16, 8}, Case{17, 16}, Case{24, 16}, Case{7, 0}}) {
        SCOPED_TRACE(testing::Message() << "count " << c.count);
        GuardedBuffer<uint8_t> out(size_t(3 * c.count));
        fromFloatSse2(x, out.data(), kFormatS24, c.count);
        EXPECT_TRUE(out.intact());
        // Byte 3 * i is the low byte of sample i, and it shows which path converted it: 0 from the
        // body, 1 from the scalar tail.
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(out.data()[3 * i], i < c.bodySamples ? 0 : 1) << "sample " << i;
    }
}

TEST(SampleFormat, FromFloatToInt32KeepsTheIntegerRangeOfTheCode) {
    struct Case {
        int format;
        float x;
        int32_t expected;
    };
    // The 8-bit results stay signed, so 0.0 gives 0 here where the byte store gives 128.
    const Case cases[] = {
        {VT_FORMAT_UINT8, 1.0f, 127},
        {VT_FORMAT_UINT8, -1.0f, -128},
        {VT_FORMAT_UINT8, 0.0f, 0},
        {VT_FORMAT_INT16, -1.0f, -32768},
        {VT_FORMAT_INT16, 1.0f, 32767},
        {VT_FORMAT_INT16, -2.5f / 32768, -2},
        {VT_FORMAT_INT24, -1.0f, -8388608},
        {VT_FORMAT_INT24, 2.0f, 8388607},
        {VT_FORMAT_INT32, -1.0f, INT32_MIN},
        {VT_FORMAT_INT32, 1.0f, INT32_MAX},
        {VT_FORMAT_INT32, 0.25f, 1 << 29},
        {VT_FORMAT_UINT8, std::numeric_limits<float>::quiet_NaN(), 0},
        {VT_FORMAT_INT32, std::numeric_limits<float>::quiet_NaN(), INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", x = " << c.x);
        // No case expects 12345, so a call that writes nothing fails.
        int32_t out = 12345;
        fromFloatToInt32Scalar(&c.x, &out, int8_t(c.format), 1);
        EXPECT_EQ(out, c.expected);
    }
    // Every edge value stays in the code's range and agrees with the byte store.
    const std::vector<float> edges = edgeValues();
    for (int format : kIntegerFormats) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        std::vector<int32_t> out(edges.size());
        fromFloatToInt32Scalar(edges.data(), out.data(), int8_t(format), int32_t(edges.size()));
        for (size_t i = 0; i < edges.size(); ++i) {
            // Holds this function to the same rounding model as the byte converters, so the two
            // cannot drift apart unnoticed.
            EXPECT_EQ(out[i], plainModel(edges[i], format)) << "value " << edges[i];
            EXPECT_GE(out[i], lowestOf(format));
            EXPECT_LE(out[i], highestOf(format));
        }
    }
}

TEST(SampleFormat, InvalidCodesAndEmptyRuns) {
    const float x[4] = {0.5f, -0.5f, 1.0f, 0.25f};
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The list mixes zero, combinations of bits, unused single bits and negative codes. Conversion
    // to float must answer them with silence, whereas conversion from float must leave its output
    // alone.
    for (int format : {0, 3, 5, 12, 32, 64, -128, -1, -16}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        for (auto* f : {&toFloatScalar, &toFloatSse2}) {
            GuardedBuffer<float> out(4);
            // Nonzero contents make sure that the zeros checked below were written by the call.
            out.fill(0x77);
            f(bytes, out.data(), int8_t(format), 4);
            const float zeros[4] = {};
            EXPECT_TRUE(bitEqual(zeros, out.data(), 4));
            EXPECT_TRUE(out.intact());
        }
        for (auto* f : {&fromFloatScalar, &fromFloatSse2}) {
            GuardedBuffer<uint8_t> out(16);
            f(x, out.data(), int8_t(format), 4);
            EXPECT_TRUE(out.intact());
            // intact() also holds after valid output is written, so it says nothing about the
            // contents; the first byte is checked separately for its initial 0xA5.
            EXPECT_EQ(out.data()[0], 0xA5);
        }
        GuardedBuffer<int32_t> out(4);
        fromFloatToInt32Scalar(x, out.data(), int8_t(format), 4);
        EXPECT_TRUE(out.intact());
        EXPECT_EQ(out.data()[0], int32_t(0xA5A5A5A5));
    }
    { // code 16 is not an integer code
        GuardedBuffer<int32_t> out(4);
        fromFloatToInt32Scalar(x, out.data(), kFormatF32, 4);
        EXPECT_EQ(out.data()[0], int32_t(0xA5A5A5A5));
    }
    // Code 3 is included because an invalid code makes the float output zero, and that fill must
    // respect an empty or negative count too. The buffers have no room, so any write would hit a
    // guard.
    for (int format : {1, 2, 4, 8, 16, 3}) {
        for (int32_t count : {0, -1, INT32_MIN}) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", count " << count);
            GuardedBuffer<uint8_t> a(0), b(0), c(0);
            toFloatScalar(bytes, reinterpret_cast<float*>(a.data()), int8_t(format), count);
            toFloatSse2(bytes, reinterpret_cast<float*>(a.data()), int8_t(format), count);
            fromFloatScalar(x, b.data(), int8_t(format), count);
            fromFloatSse2(x, b.data(), int8_t(format), count);
            fromFloatToInt32Scalar(x, reinterpret_cast<int32_t*>(c.data()), int8_t(format), count);
            EXPECT_TRUE(a.intact() && b.intact() && c.intact());
        }
    }
}

// ---- Paths against the models at every byte offset and length ----

TEST(SampleFormat, PlainFromFloatMatchesTheModelOnEdgeValues) {
    for (int format : kIntegerFormats) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        // 4096 draws are enough to revisit the edge values many times, mixed with near-tie and
        // random samples.
        const std::vector<float> x = mixedInput(4096, 7, format);
        const size_t n = x.size(), bytes = n * size_t(sizeOf(format));
        std::vector<uint8_t> expected(bytes);
        for (size_t i = 0; i < n; ++i)
            storeModel(expected.data(), format, int(i), plainModel(x[i], format));
        GuardedBuffer<uint8_t> out(bytes, 1);
        fromFloatScalar(x.data(), out.data(), int8_t(format), int32_t(n));
        EXPECT_TRUE(bytesEqual(expected.data(), out.data(), bytes));
        EXPECT_TRUE(out.intact());
    }
}

TEST(SampleFormat, PackedFromFloatFollowsItsSplitAtEveryOffsetAndLength) {
    for (int format : kIntegerFormats) {
        for (int n : sweepLengths()) {
            const std::vector<float> x = mixedInput(size_t(n), uint32_t(1000 * format + n), format);
            const size_t bytes = size_t(n) * size_t(sizeOf(format));
            for (size_t srcOffset = 0; srcOffset < 16; ++srcOffset) {
                GuardedBuffer<uint8_t> src(4 * size_t(n), srcOffset);
                // An empty vector may return a null pointer, which must not be passed to memcpy
                // even for a length of 0.
                if (n > 0)
                    std::memcpy(src.data(), x.data(), 4 * size_t(n));
                const auto* s = reinterpret_cast<const float*>(src.data());
                for (size_t dstOffset = 0; dstOffset < 16; ++dstOffset) {
                    GuardedBuffer<uint8_t> out(bytes, dstOffset);
                    // The extra byte keeps data() valid to pass at length 0; only the first bytes
                    // are compared.
                    std::vector<uint8_t> expected(bytes + 1);
                    // The model receives the address of the real output, since the 32-bit split
                    // depends on how the destination is aligned.
                    fromFloatSse2Model(s, out.data(), expected.data(), format, n);
                    fromFloatSse2(s, out.data(), int8_t(format), n);
                    const bool same = bytesEqual(expected.data(), out.data(), bytes);
                    if (!same || !out.intact()) {
                        ADD_FAILURE()
                            << "format " << format << ", length " << n << ", source offset "
                            << srcOffset << ", destination offset " << dstOffset << ": "
                            << bytesEqual(expected.data(), out.data(), bytes).message()
                            << (out.intact() ? "" : " (guard overwritten)");
                        // Stops at the first mismatch. The sweep covers 4 formats, 69 lengths and
                        // 256 offset pairs, over 70,000 combinations, and one cause could
                        // otherwise fill the log.
                        return;
                    }
                }
            }
        }
    }
}

TEST(SampleFormat, PackedToFloatIsBitIdenticalAtEveryOffsetAndLength) {
    std::mt19937 gen(3);
    for (int format : kIntegerFormats) {
        for (int n : sweepLengths()) {
            const size_t bytes = size_t(n) * size_t(sizeOf(format));
            std::vector<uint8_t> in(bytes);
            for (uint8_t& b : in)
                b = uint8_t(gen());
            // Extremes of the range at both ends.
            if (n >= 2) {
                // All bits set is 255 in the 8-bit format and -1 in the signed ones.
                std::memset(in.data(), 0xFF, size_t(sizeOf(format)));
                // This is the high byte of the last sample, so in the signed formats it sets the
                // sign bit and exercises sign extension at the very end of the run.
                in[bytes - 1] = 0x80;
            }
            for (size_t srcOffset = 0; srcOffset < 16; ++srcOffset) {
                GuardedBuffer<uint8_t> src(bytes, srcOffset);
                if (n > 0)
                    std::memcpy(src.data(), in.data(), bytes);
                // One expected array serves both paths and all destination offsets: each sample
                // converts with at most one rounding, so no split has to be modelled here.
                std::vector<float> expected(static_cast<size_t>(n));
                for (int i = 0; i < n; ++i)
                    expected[size_t(i)] = toFloatModel(src.data(), format, i);
                for (size_t dstOffset = 0; dstOffset < 16; ++dstOffset) {
                    // The outputs are byte buffers so that they can start at any offset. The
                    // results are copied into real float arrays before they are compared.
                    GuardedBuffer<uint8_t> plain(4 * size_t(n), dstOffset),
                        packed(4 * size_t(n), dstOffset);
                    toFloatScalar(src.data(), reinterpret_cast<float*>(plain.data()),
                                  int8_t(format), n);
                    toFloatSse2(src.data(), reinterpret_cast<float*>(packed.data()), int8_t(format),
                                n);
                    std::vector<float> p(static_cast<size_t>(n)), v(static_cast<size_t>(n));
                    if (n > 0) {
                        std::memcpy(p.data(), plain.data(), 4 * size_t(n));
                        std::memcpy(v.data(), packed.data(), 4 * size_t(n));
                    }
                    const bool ok = bitEqual(expected, p) && bitEqual(expected, v) &&
                                    plain.intact() && packed.intact();
                    if (!ok) {
                        ADD_FAILURE()
                            << "format " << format << ", length " << n << ", offsets " << srcOffset
                            << "/" << dstOffset << ": plain " << bitEqual(expected, p).message()
                            << "; packed " << bitEqual(expected, v).message();
                        return;
                    }
                }
            }
        }
    }
}

TEST(SampleFormat, ConvertersChosenAtCreation) {
    const SampleConverters plain = selectSampleConverters(false),
                           packed = selectSampleConverters(true);
    // Compares function addresses, so the flag itself is tested: false must select both plain
    // converters and true both packed ones, with no mixed pair.
    EXPECT_EQ(plain.toFloat, &toFloatScalar);
    EXPECT_EQ(plain.fromFloat, &fromFloatScalar);
    EXPECT_EQ(packed.toFloat, &toFloatSse2);
    EXPECT_EQ(packed.fromFloat, &fromFloatSse2);
    EXPECT_EQ(bytesPerSample(kFormatS24), 3);
    EXPECT_EQ(bytesPerSample(kFormatF32), 4);
    // A code that names no format has size 0, so callers can recognise it by its size.
    EXPECT_EQ(bytesPerSample(3), 0);
}
