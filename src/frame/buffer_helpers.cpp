/*
 * Applies fades, clipped gains, polarity flips, downmixing and row-major matrix steps to
 * interleaved float buffers, and finds per-channel extremes. The plain and SSE2 routines share the
 * one-element formulas at the top or perform the same operations in the same order, so packed
 * loops and their tails agree. Fading turns each frame's position into a factor through fadeCurve;
 * the extreme search compares values first and settles the sign of zero afterwards. Nothing is
 * kept between calls except the phase, which the caller owns.
 */
#include "frame/buffer_helpers.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace velotone {

namespace {

// The per-element formulas, shared by the packed bodies' tails and the plain twins.
inline float clipGainOne(float x, float gain) noexcept {
    // For gain 2, x = 0.8 gives 1.6 and is cut to 1, and x = -0.8 gives -1.6 and is cut to -1.
    const float p = x * gain;
    const float m = p < 1.0f ? p : 1.0f; // minps order: a NaN product gives 1
    return m > -1.0f ? m : -1.0f;
}
inline float invertOne(float x) noexcept {
    // A plain negation would turn +0 into -0 and differ from the packed subtraction.
    return 0.0f - x;
}
// The searches compare x + 0, in which -0 is +0, so the order of the search cannot change which
// zero is kept; fixZeroSigns then gives a zero extremum its sign.
inline float minMaxKey(float x) noexcept {
    return x + 0.0f;
}
inline float minOne(float x, float lo) noexcept {
    return x < lo ? x : lo;
} // NaN keeps lo
inline float maxOne(float x, float hi) noexcept {
    // The operand order matters: a NaN x fails the comparison and hi stays, just as in maxps(x,
    // hi).
    return x > hi ? x : hi;
}
inline float waveOf(float phase, Wave wave) noexcept {
    return wave == Wave::kSine ? std::sin(phase) : std::cos(phase);
}

// The plain search for one channel c with the given stride.
void minMaxStrided(const float* data, int32_t frames, int32_t stride, int32_t c, float& lo,
                   float& hi) noexcept {
    // Continues from the lo and hi passed in, so the packed search can hand over its partial
    // result. With no frames both stay as they are.
    for (int32_t f = 0; f < frames; ++f) {
        const float x = minMaxKey(data[size_t(f) * size_t(stride) + size_t(c)]);
        lo = minOne(x, lo);
        hi = maxOne(x, hi);
    }
}

// Whether channel c holds a sample with exactly these bits.
bool holdsBits(const float* data, int32_t frames, int32_t stride, int32_t c,
               uint32_t pattern) noexcept {
    for (int32_t f = 0; f < frames; ++f) {
        uint32_t u;
        // Compares bits because == cannot tell -0 from +0.
        std::memcpy(&u, data + size_t(f) * size_t(stride) + size_t(c), sizeof u);
        if (u == pattern)
            return true;
    }
    return false;
}

// -0 counts below +0: a zero minimum is -0 when the channel holds a -0, a zero maximum is -0
// when it holds no +0. Only a channel whose extremum is a zero is scanned again.
void fixZeroSigns(const float* data, int32_t frames, int32_t stride, int32_t c, float& lo,
                  float& hi) noexcept {
    // The == 0 tests accept either zero. A channel holding both +0 and -0 ends with lo = -0 and hi
    // = +0; one whose only zeros are -0 can get -0 for both.
    if (lo == 0.0f && holdsBits(data, frames, stride, c, 0x80000000u))
        lo = -0.0f;
    if (hi == 0.0f && !holdsBits(data, frames, stride, c, 0u))
        hi = -0.0f;
}

inline float lane(__m128 v, int k) noexcept {
    alignas(16) float t[4];
    // The aligned store needs a 16-byte boundary, hence the alignas.
    _mm_store_ps(t, v);
    return t[k];
}

} // namespace

double fadeCurve(int32_t curve, double x) noexcept {
    // x must already lie in [0, 1], as fadeSamples ensures: the square root and arc curves can
    // give NaN outside it. Several curves undo each other: 8 inverts 6, 9 inverts 7, 10 inverts 5,
    // 12 inverts 1 and 13 inverts 3. For example, curve 5 maps 0.5 to 0.75 and curve 10 maps 0.75
    // back to 0.5.
    switch (curve) {
    case 1:
        return std::sin(x * (std::numbers::pi / 2));
    case 2: {
        // t runs from -1 to 1, so the cosine's argument runs from 0 to pi/2 and the result from 0
        // to 1. The cube flattens the middle: x = 0.5 gives about 0.293.
        const double t = 2 * x - 1;
        return 1 - std::cos((t * t * t + 1) * (std::numbers::pi / 4));
    }
    case 3:
        return (1 - std::cos(std::numbers::pi * x)) * 0.5;
    case 4: {
        if (x == 0)
            return 0;
        // Each factor of ten in x costs 0.2: x = 0.1 gives 0.8 and x = 0.01 gives 0.6. Below
        // 0.00001 the value turns negative and is held at 0.
        const double v = 1 + 0.2 * std::log10(x);
        return v < 0 ? 0 : v > 1 ? 1 : v;
    }
    case 5:
        return 1 - (1 - x) * (1 - x);
    case 6:
        return x * x;
    case 7:
        return x * x * x;
    case 8:
        return std::sqrt(x);
    case 9:
        return std::cbrt(x);
    case 10:
        return 1 - std::sqrt(1 - x);
    case 11:
        // Does not reach silence: x = 0 gives about 0.00001, x = 1 gives 1.
        return std::exp((1 - x) * -11.512925464970227);
    case 12:
        return std::asin(x) * 0.63661977236758138;
    case 13:
        return std::acos(1 - 2 * x) * 0.31830988618379069;
    case 14:
        // Steep at both ends and flatter in the middle. The halves mirror each other and meet at
        // 0.5: x = 0.0625 gives 0.25 and x = 0.9375 gives 0.75.
        return x <= 0.5 ? std::cbrt(2 * x) * 0.5 : 1 - std::cbrt(2 * (1 - x)) * 0.5;
    case 15: {
        // The reverse shape, flat at the ends: x = 0.25 gives 0.0625 and x = 0.75 gives 0.9375.
        if (x <= 0.5) {
            const double t = 2 * x;
            return t * t * t * 0.5;
        }
        const double t = 2 * (1 - x);
        return 1 - t * t * t * 0.5;
    }
    default:
        return x;
    }
}

void fadeSamples(float* output, const float* input, int32_t frames, int32_t channels,
                 int32_t positionStep, int64_t startPosition, int64_t length,
                 int32_t curve) noexcept {
    if (frames <= 0 || channels <= 0)
        return;
    const double len = double(length);
    uint32_t offset = 0; // f * positionStep in 32-bit arithmetic (wrapping, never undefined)
    for (int32_t f = 0; f < frames; ++f, offset += uint32_t(positionStep)) {
        // The offset is read back as signed, so a negative step runs the fade backwards: start 100
        // and step -1 give position 98 at frame 2. The sum is formed unsigned because signed
        // overflow would be undefined.
        const int64_t position =
            int64_t(uint64_t(startPosition) + uint64_t(int64_t(int32_t(offset))));
        // With length 0 a positive position divides to +infinity and ends at 1, a negative one at
        // 0.
        double x = double(position) / len;
        if (x < 0)
            x = 0;
        else if (!(x <= 1))
            x = 1; // also the NaN of 0 / 0
        // One factor serves all channels of the frame. The product is formed in double and rounded
        // to float once.
        const double factor = fadeCurve(curve, x);
        const size_t base = size_t(f) * size_t(channels);
        for (int32_t c = 0; c < channels; ++c)
            output[base + size_t(c)] = float(double(input[base + size_t(c)]) * factor);
    }
}

void downmixToStereo(const float* input, float* output, int32_t channels, int32_t frames) noexcept {
    // Left and right gain of each channel, by channel count 3..8.
    static const float kGains[6][8][2] = {
        {{0.5858f, 0}, {0, 0.5858f}, {0.4142f, 0.4142f}},
        {{0.4226f, 0}, {0, 0.4226f}, {0.366f, 0.2114f}, {0.2114f, 0.366f}},
        {{0.651f, 0}, {0, 0.651f}, {0.46f, 0.46f}, {0.5636f, 0.3254f}, {0.3254f, 0.5636f}},
        {{0.529f, 0},
         {0, 0.529f},
         {0.3741f, 0.3741f},
         {0.3741f, 0.3741f},
         {0.4582f, 0.2645f},
         {0.2645f, 0.4582f}},
        {{0.4553f, 0},
         {0, 0.4553f},
         {0.322f, 0.322f},
         {0.322f, 0.322f},
         {0.2788f, 0.2788f},
         {0.3943f, 0.2277f},
         {0.2277f, 0.3943f}},
        {{0.3886f, 0},
         {0, 0.3886f},
         {0.2748f, 0.2748f},
         {0.2748f, 0.2748f},
         {0.3366f, 0.1943f},
         {0.1943f, 0.3366f},
         {0.3366f, 0.1943f},
         {0.1943f, 0.3366f}},
    };
    if (frames <= 0 || channels < 1 || channels > 8)
        return;
    if (channels == 1) {
        // Backwards, so that the doubled output may overwrite its own input.
        for (int32_t f = frames - 1; f >= 0; --f) {
            // In place with 4 frames, frame 3 fills slots 6 and 7 while inputs 0 to 2 are still
            // intact. Running forwards, frame 0 would overwrite input 1 before it was read.
            const float x = input[f];
            output[2 * size_t(f)] = x;
            output[2 * size_t(f) + 1] = x;
        }
        return;
    }
    if (channels == 2) {
        // memmove, because the two ranges may partly overlap.
        if (input != output)
            std::memmove(output, input, sizeof(float) * 2 * size_t(frames));
        return;
    }
    // The table starts at 3 channels, so 6 channels use row 3. Nothing is clipped here: the gains
    // of one side add up to about 1 for 3 or 4 channels but about 2 for 5 to 8, so loud input can
    // leave [-1, 1].
    const float(*g)[2] = kGains[channels - 3];
    // Forwards: frame f is read whole before its two outputs land at or before its start.
    for (int32_t f = 0; f < frames; ++f) {
        const float* x = input + size_t(f) * size_t(channels);
        // Both sums are finished before either is stored. In place with 3 channels, frame 1 reads
        // slots 3 to 5 and writes slots 2 and 3.
        float l = g[0][0] * x[0], r = g[0][1] * x[0];
        for (int32_t c = 1; c < channels; ++c) {
            l += g[c][0] * x[c];
            r += g[c][1] * x[c];
        }
        output[2 * size_t(f)] = l;
        output[2 * size_t(f) + 1] = r;
    }
}

void arrayMulScalar(const float* input, float* output, int32_t count, float gain) noexcept {
    for (int32_t i = 0; i < count; ++i)
        output[i] = clipGainOne(input[i], gain);
}

void arrayMulSse2(const float* input, float* output, int32_t count, float gain) noexcept {
    const __m128 g = _mm_set1_ps(gain), one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f);
    int32_t i = 0;
    // A count of 15 runs as 8 + 4 + 3 single elements. count - i cannot overflow here, whereas i +
    // 8 could near the int32_t limit; a count of 0 or less writes nothing.
    for (; count - i >= 8; i += 8) {
        // minps returns its second operand when either is NaN, so the product must come first to
        // give 1 as clipGainOne does.
        const __m128 a = _mm_min_ps(_mm_mul_ps(_mm_loadu_ps(input + i), g), one);
        const __m128 b = _mm_min_ps(_mm_mul_ps(_mm_loadu_ps(input + i + 4), g), one);
        _mm_storeu_ps(output + i, _mm_max_ps(a, minusOne));
        _mm_storeu_ps(output + i + 4, _mm_max_ps(b, minusOne));
    }
    for (; count - i >= 4; i += 4)
        _mm_storeu_ps(
            output + i,
            _mm_max_ps(_mm_min_ps(_mm_mul_ps(_mm_loadu_ps(input + i), g), one), minusOne));
    for (; i < count; ++i)
        output[i] = clipGainOne(input[i], gain);
}

void arrayInvScalar(const float* input, float* output, int32_t count) noexcept {
    for (int32_t i = 0; i < count; ++i)
        output[i] = invertOne(input[i]);
}

void arrayInvSse2(const float* input, float* output, int32_t count) noexcept {
    const __m128 zero = _mm_setzero_ps();
    int32_t i = 0;
    for (; count - i >= 8; i += 8) {
        const __m128 a = _mm_sub_ps(zero, _mm_loadu_ps(input + i));
        const __m128 b = _mm_sub_ps(zero, _mm_loadu_ps(input + i + 4));
        _mm_storeu_ps(output + i, a);
        _mm_storeu_ps(output + i + 4, b);
    }
    for (; count - i >= 4; i += 4)
        _mm_storeu_ps(output + i, _mm_sub_ps(zero, _mm_loadu_ps(input + i)));
    for (; i < count; ++i)
        output[i] = invertOne(input[i]);
}

void matrixMinMaxScalar(const float* data, int32_t frames, int32_t channels, float* minima,
                        float* maxima) noexcept {
    if (channels <= 0)
        return;
    for (int32_t c = 0; c < channels; ++c) {
        // These start values are also the limits of the result: samples 1.5 and 2 give minimum 1
        // and maximum 2. An empty or all-NaN channel reports 1 and -1.
        float lo = 1.0f, hi = -1.0f;
        minMaxStrided(data, frames, channels, c, lo, hi);
        fixZeroSigns(data, frames, channels, c, lo, hi);
        minima[c] = lo;
        maxima[c] = hi;
    }
}

void matrixMinMaxSse2(const float* data, int32_t frames, int32_t channels, float* minima,
                      float* maxima) noexcept {
    if (channels <= 0)
        return;
    // The packed path needs each lane to stay with one channel. With 3 channels, lane 0 would see
    // samples 0, 4 and 8, which belong to channels 0, 1 and 2.
    if (channels != 1 && channels != 2 && channels != 4 && channels != 8) {
        matrixMinMaxScalar(data, frames, channels, minima, maxima);
        return;
    }
    const __m128 zero = _mm_setzero_ps();
    // minps(x, acc) keeps acc when x is NaN, as minOne does.
    __m128 lo[2] = {_mm_set1_ps(1.0f), _mm_set1_ps(1.0f)};
    __m128 hi[2] = {_mm_set1_ps(-1.0f), _mm_set1_ps(-1.0f)};
    auto take = [&](int k, const float* p) {
        // Adding zero is the packed form of minMaxKey and turns -0 into +0 before the comparison.
        const __m128 x = _mm_add_ps(_mm_loadu_ps(p), zero);
        lo[k] = _mm_min_ps(x, lo[k]);
        hi[k] = _mm_max_ps(x, hi[k]);
    };
    const size_t total = frames > 0 ? size_t(frames) * size_t(channels) : 0;
    size_t i = 0;
    // With 4 or 8 channels the total is a multiple of the step, so these loops leave no rest.
    if (channels == 8) {
        for (; i < total; i += 8)
            take(0, data + i), take(1, data + i + 4);
    } else if (channels == 4) {
        for (; i < total; i += 4)
            take(0, data + i);
    } else { // 1 or 2 channels: lanes hold frames (1) or frame pairs (2)
        // The subtraction is unsigned but cannot wrap, since i never passes total.
        for (; total - i >= 8; i += 8)
            take(0, data + i), take(1, data + i + 4);
        for (; total - i >= 4; i += 4)
            take(0, data + i);
    }
    // Fold the accumulators into one value per channel, then the plain rest.
    float l[8], h[8];
    for (int32_t c = 0; c < channels; ++c)
        l[c] = 1.0f, h[c] = -1.0f;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 4; ++j) {
            // With 8 channels, accumulator k holds channels 4k to 4k + 3. With 2, lanes 0 and 2
            // belong to channel 0 and lanes 1 and 3 to channel 1. An accumulator that was never
            // fed still holds 1 and -1 and changes nothing.
            const int c = channels == 8 ? 4 * k + j : j % channels;
            l[c] = minOne(lane(lo[k], j), l[c]);
            h[c] = maxOne(lane(hi[k], j), h[c]);
        }
    // i is a whole number of frames here. With 2 channels and 7 frames the loops stop at i = 12 of
    // 14, so done is 6 and one frame is left.
    const int32_t done = int32_t(i / size_t(channels));
    for (int32_t c = 0; c < channels; ++c) {
        minMaxStrided(data + i, frames - done, channels, c, l[c], h[c]);
        // Rescans the channel from its first frame, not from i, because the packed part dropped
        // the signs of zeros.
        fixZeroSigns(data, frames, channels, c, l[c], h[c]);
        minima[c] = l[c];
        maxima[c] = h[c];
    }
}

void matrixMulScalar(const float* input, float* output, int32_t rows, int32_t cols,
                     const float* offsets, const float* scales) noexcept {
    if (rows <= 0 || cols <= 0)
        return;
    for (int32_t r = 0; r < rows; ++r) {
        const size_t base = size_t(r) * size_t(cols);
        // The offset is added before scaling: sample 3, offset -1 and scale 0.5 give 1.
        for (int32_t j = 0; j < cols; ++j)
            output[base + size_t(j)] = (input[base + size_t(j)] + offsets[j]) * scales[j];
    }
}

void matrixMulSse2(const float* input, float* output, int32_t rows, int32_t cols,
                   const float* offsets, const float* scales) noexcept {
    if (rows <= 0 || cols <= 0)
        return;
    for (int32_t r = 0; r < rows; ++r) {
        const float* in = input + size_t(r) * size_t(cols);
        float* out = output + size_t(r) * size_t(cols);
        int32_t j = 0;
        // Vectors stay within a row because offsets and scales start again at column 0. With 6
        // columns, 0 to 3 are packed and 4 and 5 plain.
        for (; cols - j >= 4; j += 4)
            _mm_storeu_ps(out + j,
                          _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(in + j), _mm_loadu_ps(offsets + j)),
                                     _mm_loadu_ps(scales + j)));
        for (; j < cols; ++j)
            out[j] = (in[j] + offsets[j]) * scales[j];
    }
}

void matrixWaveScalar(const float* input, float* output, int32_t rows, int32_t cols, float* phase,
                      float phaseStep, Wave wave) noexcept {
    if (rows <= 0 || cols <= 0)
        return;
    for (int32_t r = 0; r < rows; ++r) {
        // The whole row shares one factor, taken before the phase moves on. The phase is never
        // wrapped to one turn; after the call it stands where the next block continues.
        const float s = waveOf(*phase, wave);
        const size_t base = size_t(r) * size_t(cols);
        for (int32_t j = 0; j < cols; ++j)
            output[base + size_t(j)] = input[base + size_t(j)] * s;
        *phase = *phase + phaseStep;
    }
}

void matrixWaveSse2(const float* input, float* output, int32_t rows, int32_t cols, float* phase,
                    float phaseStep, Wave wave) noexcept {
    if (rows <= 0 || cols <= 0)
        return;
    // The phase advances by the same repeated float addition as in the plain twin. Computing start
    // + r * phaseStep instead would round differently and break the match.
    for (int32_t r = 0; r < rows; ++r) {
        const float s = waveOf(*phase, wave);
        const __m128 vs = _mm_set1_ps(s);
        const float* in = input + size_t(r) * size_t(cols);
        float* out = output + size_t(r) * size_t(cols);
        int32_t j = 0;
        for (; cols - j >= 4; j += 4)
            _mm_storeu_ps(out + j, _mm_mul_ps(_mm_loadu_ps(in + j), vs));
        for (; j < cols; ++j)
            out[j] = in[j] * s;
        *phase = *phase + phaseStep;
    }
}

} // namespace velotone
