/*
 * Filters float samples in place through one second-order section per channel, with arithmetic and
 * state in double. set() stores the settings and has design() turn them into five coefficients
 * shared by all channels. process() and processInterleaved() split the channels into pairs for the
 * SSE2 loop and give a lone channel to the scalar loop. Each channel has its own z1/z2 pair, which
 * carries over from call to call until flush() zeroes it. Both loops evaluate the same expressions
 * in the same order, so that a channel's result does not depend on how it was paired.
 */
#include "filters/biquad.h"

#include <cmath>
#include <cstddef>
#include <emmintrin.h>
#include <numbers>
#include <stdexcept>

#include "filters/biquad_kernels.h"

namespace velotone {

namespace {

// Takes the place of 1 / q in the shelf designs, which ignore the q argument.
constexpr double kSqrt2 = 1.4142135623730951;

// The filter step, in the order the results are defined by: y, then z1, then z2.
inline double step(double x, double& z1, double& z2, const Biquad::Coefficients& k) noexcept {
    const double y = k.b0 * x + z1;
    // Needs the old z2, so it must run before z2 is overwritten. With b0 = b1 = 0.5, the rest 0
    // and empty state, inputs 1, 0 give y = 0.5 with z1 = 0.5, then y = 0.5 with z1 = 0.
    z1 = k.b1 * x + z2 - k.a1 * y;
    z2 = k.b2 * x - k.a2 * y;
    return y;
}

// One channel over a strided run, with its state held in registers.
void runOne(float* x, int32_t frames, int32_t stride, double& z1, double& z2,
            const Biquad::Coefficients& k) noexcept {
    double s1 = z1, s2 = z2;
    for (int32_t i = 0; i < frames; ++i) {
        // Widened before the multiply: with 64 channels, frame 2^25 already lies at sample 2^31,
        // beyond int32_t.
        float& v = x[ptrdiff_t(i) * stride];
        v = static_cast<float>(step(static_cast<double>(v), s1, s2, k));
    }
    z1 = s1;
    z2 = s2;
}

} // namespace

namespace biquadkernels {

void pairPlain(float* x0, float* x1, int32_t frames, ptrdiff_t stride, double* z1, double* z2,
               const Biquad::Coefficients& k) noexcept {
    double p1 = z1[0], p2 = z2[0], q1 = z1[1], q2 = z2[1];
    // 64-bit offsets: an interleaved run may hold more than 2^31 samples.
    for (int32_t i = 0; i < frames; ++i) {
        const ptrdiff_t at = ptrdiff_t(i) * stride;
        const double y0 = step(static_cast<double>(x0[at]), p1, p2, k);
        const double y1 = step(static_cast<double>(x1[at]), q1, q2, k);
        // Stored only after both steps: if x0 and x1 were the same buffer, both channels would
        // filter the original sample and the second store would win.
        x0[at] = static_cast<float>(y0);
        x1[at] = static_cast<float>(y1);
    }
    z1[0] = p1;
    z2[0] = p2;
    z1[1] = q1;
    z2[1] = q2;
}

namespace {

// Adjacent: x1 == x0 + 1 (two neighbours of an interleaved frame), moved as one 64-bit word.
template <bool Adjacent>
void pairSse2Run(float* x0, float* x1, int32_t frames, ptrdiff_t stride, double* z1, double* z2,
                 const Biquad::Coefficients& k) noexcept {
    const __m128d b0 = _mm_set1_pd(k.b0), b1 = _mm_set1_pd(k.b1), b2 = _mm_set1_pd(k.b2);
    const __m128d a1 = _mm_set1_pd(k.a1), a2 = _mm_set1_pd(k.a2);
    // _mm_set_pd takes the high lane first, so channel 0 sits in the low lane. The states are
    // loaded and stored as single doubles because process() may start a pair at an odd channel,
    // where z1 and z2 are not 16-byte aligned.
    __m128d s1 = _mm_set_pd(z1[1], z1[0]), s2 = _mm_set_pd(z2[1], z2[0]);
    for (int32_t i = 0; i < frames; ++i) {
        const ptrdiff_t at = ptrdiff_t(i) * stride;
        __m128 in;
        if constexpr (Adjacent)
            in = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x0 + at)));
        else
            in = _mm_unpacklo_ps(_mm_load_ss(x0 + at), _mm_load_ss(x1 + at));
        // Widens only the two low floats, which is where both load forms put the samples.
        const __m128d x = _mm_cvtps_pd(in);
        // The order of step(): y, then z1 = (b1 x + z2) - a1 y, then z2 = b2 x - a2 y.
        const __m128d y = _mm_add_pd(_mm_mul_pd(b0, x), s1);
        s1 = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(b1, x), s2), _mm_mul_pd(a1, y));
        s2 = _mm_sub_pd(_mm_mul_pd(b2, x), _mm_mul_pd(a2, y));
        const __m128 out = _mm_cvtpd_ps(y); // rounds to nearest, as the scalar conversion
        if constexpr (Adjacent) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(x0 + at), _mm_castps_si128(out));
        } else {
            _mm_store_ss(x0 + at, out);
            // _mm_store_ss writes element 0, so the shuffle first brings channel 1's result down
            // from element 1.
            _mm_store_ss(x1 + at, _mm_shuffle_ps(out, out, 1));
        }
    }
    _mm_storel_pd(z1, s1);
    _mm_storeh_pd(z1 + 1, s1);
    _mm_storel_pd(z2, s2);
    _mm_storeh_pd(z2 + 1, s2);
}

} // namespace

// Interleaved calls always take the adjacent form, since they pass buffer + c and buffer + c + 1;
// separate planar buffers take the other.
void pairSse2(float* x0, float* x1, int32_t frames, ptrdiff_t stride, double* z1, double* z2,
              const Biquad::Coefficients& k) noexcept {
    if (x1 == x0 + 1)
        pairSse2Run<true>(x0, x1, frames, stride, z1, z2, k);
    else
        pairSse2Run<false>(x0, x1, frames, stride, z1, z2, k);
}

} // namespace biquadkernels

// The limit keeps every channel index inside the 64-entry state arrays, which the processing loops
// do not check again.
Biquad::Biquad(int32_t channels) : channels_(channels) {
    if (!accepts(channels))
        throw std::invalid_argument("Biquad: channels must be 1..64");
}

// The frequency is a fraction of the sample rate. Its range is checked by set(), not here, so a
// direct caller has to keep it inside (0, 0.5).
bool Biquad::design(int32_t type, double frequency, double q, double gainDb,
                    Coefficients& out) noexcept {
    if (type < LowPass || type > HighShelf)
        return false;
    // The tangent prewarps the frequency for the bilinear transform. At 0.25, K is 1; a low-pass
    // with q = 0.5 then has n = 1 / (1 + 2 + 1) = 0.25, b = 0.25, 0.5, 0.25 and a1 = a2 = 0, which
    // sums to a gain of 1 at DC.
    const double K = std::tan(std::numbers::pi * frequency);
    const double K2 = K * K;
    // V is at least 1 for any finite gain, and the sign only picks the branch: +20 dB and -20 dB
    // both give V = 10. Each cut branch swaps the numerator and denominator of its boost branch,
    // so equal boost and cut cancel out.
    const double V = std::pow(10.0, std::fabs(gainDb) / 20.0);
    const bool boost = gainDb >= 0.0; // NaN takes the cut branch
    Coefficients c;
    switch (type) {
    case LowPass: {
        const double n = 1.0 / (1.0 + K / q + K2);
        c.b0 = K2 * n;
        c.b1 = 2.0 * c.b0;
        c.b2 = c.b0;
        c.a1 = 2.0 * (K2 - 1.0) * n;
        c.a2 = (1.0 - K / q + K2) * n;
        break;
    }
    case HighPass: {
        const double n = 1.0 / (1.0 + K / q + K2);
        // b0 + b1 + b2 is 0, which blocks DC; at the Nyquist frequency the gain is 1.
        c.b0 = n;
        c.b1 = -2.0 * n;
        c.b2 = n;
        c.a1 = 2.0 * (K2 - 1.0) * n;
        c.a2 = (1.0 - K / q + K2) * n;
        break;
    }
    case BandPass: {
        const double n = 1.0 / (1.0 + K / q + K2);
        c.b0 = (K / q) * n;
        // With b1 = 0 and b2 = -b0 the response is zero at both DC and Nyquist, and it peaks at a
        // gain of 1 at the given frequency, whatever q is.
        c.b1 = 0.0;
        c.b2 = -c.b0;
        c.a1 = 2.0 * (K2 - 1.0) * n;
        c.a2 = (1.0 - K / q + K2) * n;
        break;
    }
    case Notch: {
        const double n = 1.0 / (1.0 + K / q + K2);
        c.b0 = (1.0 + K2) * n;
        c.b1 = 2.0 * (K2 - 1.0) * n;
        c.b2 = c.b0;
        // Numerator and denominator share the middle term, because the zeros lie on the unit
        // circle at the same prewarped frequency as the poles.
        c.a1 = c.b1;
        c.a2 = (1.0 - K / q + K2) * n;
        break;
    }
    case Peaking:
        if (boost) {
            const double n = 1.0 / (1.0 + K / q + K2);
            c.b0 = (1.0 + V * K / q + K2) * n;
            c.b1 = 2.0 * (K2 - 1.0) * n;
            c.b2 = (1.0 - V * K / q + K2) * n;
            c.a1 = c.b1;
            c.a2 = (1.0 - K / q + K2) * n;
        } else {
            const double n = 1.0 / (1.0 + V * K / q + K2);
            c.b0 = (1.0 + K / q + K2) * n;
            c.b1 = 2.0 * (K2 - 1.0) * n;
            c.b2 = (1.0 - K / q + K2) * n;
            c.a1 = c.b1;
            c.a2 = (1.0 - V * K / q + K2) * n;
        }
        break;
    case LowShelf: {
        // At 0 dB V is 1 and W equals kSqrt2, so numerator and denominator coincide and the shelf
        // passes the signal unchanged apart from rounding.
        const double W = std::sqrt(2.0 * V);
        if (boost) {
            const double n = 1.0 / (1.0 + kSqrt2 * K + K2);
            c.b0 = (1.0 + W * K + V * K2) * n;
            c.b1 = 2.0 * (V * K2 - 1.0) * n;
            c.b2 = (1.0 - W * K + V * K2) * n;
            c.a1 = 2.0 * (K2 - 1.0) * n;
            c.a2 = (1.0 - kSqrt2 * K + K2) * n;
        } else {
            const double n = 1.0 / (1.0 + W * K + V * K2);
            c.b0 = (1.0 + kSqrt2 * K + K2) * n;
            c.b1 = 2.0 * (K2 - 1.0) * n;
            c.b2 = (1.0 - kSqrt2 * K + K2) * n;
            c.a1 = 2.0 * (V * K2 - 1.0) * n;
            c.a2 = (1.0 - W * K + V * K2) * n;
        }
        break;
    }
    case HighShelf: {
        const double W = std::sqrt(2.0 * V);
        if (boost) {
            const double n = 1.0 / (1.0 + kSqrt2 * K + K2);
            // V scales the constant term here, where the low shelf scales K2: that moves the gain
            // V from DC to Nyquist and leaves DC at 1.
            c.b0 = (V + W * K + K2) * n;
            c.b1 = 2.0 * (K2 - V) * n;
            c.b2 = (V - W * K + K2) * n;
            c.a1 = 2.0 * (K2 - 1.0) * n;
            c.a2 = (1.0 - kSqrt2 * K + K2) * n;
        } else {
            const double n = 1.0 / (V + W * K + K2);
            c.b0 = (1.0 + kSqrt2 * K + K2) * n;
            c.b1 = 2.0 * (K2 - 1.0) * n;
            c.b2 = (1.0 - kSqrt2 * K + K2) * n;
            c.a1 = 2.0 * (K2 - V) * n;
            c.a2 = (V - W * K + K2) * n;
        }
        break;
    }
    }
    // Assigned only once complete, so an unknown type returns earlier with out unchanged.
    out = c;
    return true;
}

// All four settings are stored even when the coefficients are kept. The range test is negated so
// that a NaN frequency, which fails every comparison, is rejected too.
void Biquad::set(int32_t type, double frequency, double q, double gainDb) noexcept {
    type_ = type;
    frequency_ = frequency;
    q_ = q;
    gainDb_ = gainDb;
    // At 0.5 the tangent is infinite and outside (0, 0.5) the bilinear mapping has no meaning:
    // keeping the previous coefficients spares the state from NaN or an unstable filter.
    if (!(frequency > 0.0 && frequency < 0.5))
        return;
    // The result can be ignored: on an unknown type k_ still holds the previous coefficients.
    design(type, frequency, q, gainDb, k_);
}

void Biquad::process(float* const* channelBuffers, int32_t frames) noexcept {
    if (frames <= 0)
        return;
    // Pairs form greedily, so they may start at any index. For buffers A, A, B channel 0 runs
    // alone, then channels 1 and 2 run as a pair, and A is filtered twice in channel order.
    int32_t c = 0;
    while (c < channels_) {
        // A pointer given for two channels must see them filtered one after the other.
        if (c + 1 < channels_ && channelBuffers[c] != channelBuffers[c + 1]) {
            biquadkernels::pairSse2(channelBuffers[c], channelBuffers[c + 1], frames, 1, z1_ + c,
                                    z2_ + c, k_);
            c += 2;
        } else {
            runOne(channelBuffers[c], frames, 1, z1_[c], z2_[c], k_);
            c += 1;
        }
    }
}

void Biquad::processInterleaved(float* buffer, int32_t frames) noexcept {
    if (frames <= 0)
        return;
    // Each pair makes its own pass over the buffer, stepping by channels_. Five channels run as
    // 0-1, 2-3, then 4 through the scalar loop.
    int32_t c = 0;
    for (; c + 2 <= channels_; c += 2)
        biquadkernels::pairSse2(buffer + c, buffer + c + 1, frames, channels_, z1_ + c, z2_ + c,
                                k_);
    if (c < channels_)
        runOne(buffer + c, frames, channels_, z1_[c], z2_[c], k_);
}

void Biquad::flush() noexcept {
    // Without zeroed state the next block would begin with the ringing of the previous signal.
    for (int32_t c = 0; c < kMaxChannels; ++c) {
        z1_[c] = 0.0;
        z2_[c] = 0.0;
    }
}

} // namespace velotone
