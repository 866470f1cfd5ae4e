// Numeric tools shared by the TensionDSP engine: an approximate base-2 logarithm, power-of-two
// rounding built on it, and the low-pass biquad coefficient record.
#pragma once

#include <cstdint>

#include <emmintrin.h>

namespace velotone {

// Round: close to log2(x) + 0.5, so truncating the result rounds log2(x).
// Truncate: close to log2(x), so truncating the result gives its integer part.
enum class Log2Mode : int32_t { Round = 0, Truncate = 1 };

// Bit-level approximation of log2 for a positive float, computed in float.
float fastLog2(float x, Log2Mode mode = Log2Mode::Round) noexcept;

// 2^k with k = fastLog2(x, Round) truncated toward zero: the nearest power of two in the
// logarithmic sense. k is held to 0 ... 30, so the result always fits an int32.
int32_t nearestPowerOfTwo(float x) noexcept;

// y[k] = b0*x[k] + b1*x[k-1] + b2*x[k-2] - a1*y[k-1] - a2*y[k-2].
struct LowpassCoefficients {
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

    // Second-order low-pass of the Audio EQ Cookbook, designed in double, stored as float.
    static LowpassCoefficients design(double cutoffHz, double q, double sampleRate) noexcept;
};

// Phase arithmetic of the band processor: float approximations of atan2, sine and cosine (a
// few units in the last place), and the floor they wrap phases with. Each exists as a scalar
// function and as an SSE2 function of four lanes built from the same operations in the same
// order, so a vector loop and its scalar tail give identical bits.
namespace phasemath {

constexpr float kPi = 3.14159274f;
constexpr float kHalfPi = 1.57079637f;
constexpr float kQuarterPi = 0.785398185f;
constexpr float kTwoPi = 6.28318548f;

// floor(x) for |x| < 2^31 (exact there); other inputs give a finite value, never undefined
// behaviour.
inline float floorOne(float x) noexcept {
    const float t = static_cast<float>(_mm_cvttss_si32(_mm_set_ss(x)));
    return t > x ? t - 1.0f : t;
}
inline __m128 floor4(__m128 x) noexcept {
    const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    return _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), _mm_set1_ps(1.0f)));
}

// d wrapped to [-pi, pi): d - 2pi * floor(d / 2pi + 0.5).
inline float wrapOne(float d) noexcept {
    return d - kTwoPi * floorOne(d / kTwoPi + 0.5f);
}
inline __m128 wrap4(__m128 d) noexcept {
    const __m128 twoPi = _mm_set1_ps(kTwoPi);
    const __m128 f = floor4(_mm_add_ps(_mm_div_ps(d, twoPi), _mm_set1_ps(0.5f)));
    return _mm_sub_ps(d, _mm_mul_ps(twoPi, f));
}

// atan(z) for |z| <= tan(pi/8).
inline float atanPolyOne(float z) noexcept {
    const float z2 = z * z;
    const float p = ((8.05374449538e-2f * z2 - 1.38776856032e-1f) * z2 + 1.99777106478e-1f) * z2 -
                    3.33329491539e-1f;
    return p * z2 * z + z;
}
inline __m128 atanPoly4(__m128 z) noexcept {
    const __m128 z2 = _mm_mul_ps(z, z);
    __m128 p =
        _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(8.05374449538e-2f), z2), _mm_set1_ps(1.38776856032e-1f));
    p = _mm_add_ps(_mm_mul_ps(p, z2), _mm_set1_ps(1.99777106478e-1f));
    p = _mm_sub_ps(_mm_mul_ps(p, z2), _mm_set1_ps(3.33329491539e-1f));
    return _mm_add_ps(_mm_mul_ps(_mm_mul_ps(p, z2), z), z);
}

inline uint32_t bitsOf(float x) noexcept {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_castps_si128(_mm_set_ss(x))));
}
inline float floatOf(uint32_t b) noexcept {
    return _mm_cvtss_f32(_mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int32_t>(b))));
}

// atan2(y, x) in [-pi, pi], with the signed-zero cases of the C library.
inline float atan2One(float y, float x) noexcept {
    const float ax = floatOf(bitsOf(x) & 0x7FFFFFFFu);
    const float ay = floatOf(bitsOf(y) & 0x7FFFFFFFu);
    const float mx = ax > ay ? ax : ay;
    const float mn = ax < ay ? ax : ay;
    const float a = mx > 0.0f ? mn / mx : 0.0f;
    const bool big = a > 0.414213562f;
    const float z = big ? (a - 1.0f) / (a + 1.0f) : a;
    float r = (big ? kQuarterPi : 0.0f) + atanPolyOne(z);
    if (ay > ax)
        r = kHalfPi - r;
    if (bitsOf(x) & 0x80000000u)
        r = kPi - r;
    return floatOf(bitsOf(r) | (bitsOf(y) & 0x80000000u));
}
inline __m128 select4(__m128 mask, __m128 a, __m128 b) noexcept { // mask ? a : b
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
inline __m128 atan24(__m128 y, __m128 x) noexcept {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 ax = _mm_andnot_ps(sign, x);
    const __m128 ay = _mm_andnot_ps(sign, y);
    const __m128 mx = select4(_mm_cmpgt_ps(ax, ay), ax, ay);
    const __m128 mn = select4(_mm_cmplt_ps(ax, ay), ax, ay);
    const __m128 a = _mm_and_ps(_mm_cmpgt_ps(mx, _mm_setzero_ps()), _mm_div_ps(mn, mx));
    const __m128 big = _mm_cmpgt_ps(a, _mm_set1_ps(0.414213562f));
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 z = select4(big, _mm_div_ps(_mm_sub_ps(a, one), _mm_add_ps(a, one)), a);
    __m128 r = _mm_add_ps(_mm_and_ps(big, _mm_set1_ps(kQuarterPi)), atanPoly4(z));
    r = select4(_mm_cmpgt_ps(ay, ax), _mm_sub_ps(_mm_set1_ps(kHalfPi), r), r);
    const __m128i xNeg = _mm_srai_epi32(_mm_castps_si128(x), 31);
    r = select4(_mm_castsi128_ps(xNeg), _mm_sub_ps(_mm_set1_ps(kPi), r), r);
    return _mm_or_ps(r, _mm_and_ps(y, sign));
}

// sin(x) and cos(x) for phases of moderate size (reduced by multiples of pi/2).
inline void sinCosOne(float x, float& s, float& c) noexcept {
    const int32_t q = _mm_cvtss_si32(_mm_set_ss(x * 0.636619747f)); // nearest quadrant
    const float qf = static_cast<float>(q);
    const float r = ((x - qf * 1.5703125f) - qf * 4.83751297e-4f) - qf * 7.54978995e-8f;
    const float z = r * r;
    const float sr =
        ((-1.9515295891e-4f * z + 8.3321608736e-3f) * z - 1.6666654611e-1f) * z * r + r;
    const float cr =
        ((2.443315711809948e-5f * z - 1.388731625493765e-3f) * z + 4.166664568298827e-2f) * z * z -
        0.5f * z + 1.0f;
    const bool swap = (q & 1) != 0;
    const uint32_t sinSign = static_cast<uint32_t>(q & 2) << 30;
    const uint32_t cosSign = static_cast<uint32_t>((q + 1) & 2) << 30;
    s = floatOf(bitsOf(swap ? cr : sr) ^ sinSign);
    c = floatOf(bitsOf(swap ? sr : cr) ^ cosSign);
}
inline void sinCos4(__m128 x, __m128& s, __m128& c) noexcept {
    const __m128i q = _mm_cvtps_epi32(_mm_mul_ps(x, _mm_set1_ps(0.636619747f)));
    const __m128 qf = _mm_cvtepi32_ps(q);
    __m128 r = _mm_sub_ps(x, _mm_mul_ps(qf, _mm_set1_ps(1.5703125f)));
    r = _mm_sub_ps(r, _mm_mul_ps(qf, _mm_set1_ps(4.83751297e-4f)));
    r = _mm_sub_ps(r, _mm_mul_ps(qf, _mm_set1_ps(7.54978995e-8f)));
    const __m128 z = _mm_mul_ps(r, r);
    __m128 sr =
        _mm_add_ps(_mm_mul_ps(_mm_set1_ps(-1.9515295891e-4f), z), _mm_set1_ps(8.3321608736e-3f));
    sr = _mm_sub_ps(_mm_mul_ps(sr, z), _mm_set1_ps(1.6666654611e-1f));
    sr = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(sr, z), r), r);
    __m128 cr = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(2.443315711809948e-5f), z),
                           _mm_set1_ps(1.388731625493765e-3f));
    cr = _mm_add_ps(_mm_mul_ps(cr, z), _mm_set1_ps(4.166664568298827e-2f));
    cr = _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(cr, z), z), _mm_mul_ps(_mm_set1_ps(0.5f), z));
    cr = _mm_add_ps(cr, _mm_set1_ps(1.0f));
    const __m128i one = _mm_set1_epi32(1), two = _mm_set1_epi32(2);
    const __m128 swap = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(q, one), one));
    const __m128 sinSign = _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(q, two), 30));
    const __m128 cosSign =
        _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(_mm_add_epi32(q, one), two), 30));
    s = _mm_xor_ps(select4(swap, cr, sr), sinSign);
    c = _mm_xor_ps(select4(swap, sr, cr), cosSign);
}

} // namespace phasemath

} // namespace velotone
