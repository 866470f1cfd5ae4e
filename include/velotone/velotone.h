/* velotone: audio signal-processing components behind a flat C interface.
 *
 * Conventions shared by every family:
 * - A handle comes from New<Family>, goes first to every function of its family and is released
 *   by Delete<Family>; Delete of a NULL handle does nothing.
 * - Samples are 32-bit floats with full scale +-1.0, channel-interleaved unless a function ends in
 *   _planar or takes channel pointers. Counts are frames unless stated otherwise.
 * - <Family>_setparam(handle, index, value) ignores an index outside the family's slots (compared
 *   unsigned); values take effect at the next processing call.
 * - Levels are in dB, times in milliseconds. No function reports an error unless its comment says
 *   so, and none lets an exception escape.
 * - A handle is used by one thread at a time; different handles are independent.
 */
#ifndef VELOTONE_VELOTONE_H
#define VELOTONE_VELOTONE_H

#include <stddef.h>
#include <stdint.h>

#define VELOTONE_VERSION_MAJOR 0
#define VELOTONE_VERSION_MINOR 1
#define VELOTONE_VERSION_PATCH 0

#if defined(VELOTONE_BUILDING)
#define VT_API __attribute__((visibility("default")))
#else
#define VT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sample-format converters: 8/16/24/32-bit integer and float runs, counts in samples ---- */
enum {
    VT_FORMAT_UINT8 = 1,  /* unsigned 8-bit, offset binary (128 = silence) */
    VT_FORMAT_INT16 = 2,  /* signed 16-bit little-endian */
    VT_FORMAT_INT24 = 4,  /* signed 24-bit little-endian, packed in 3 bytes */
    VT_FORMAT_INT32 = 8,  /* signed 32-bit little-endian */
    VT_FORMAT_FLOAT32 = 16 /* 32-bit IEEE float, copied unchanged */
};
/* Only the low byte of format counts; count is in samples (frames x channels); count <= 0 writes
 * nothing; src and dst are distinct and need no alignment. From float: v = x * 2^(bits - 1) is
 * clipped to the code's range, then rounded. */
VT_API void convertToFloat(const void* src, float* dst, int32_t format, int32_t count);      /* invalid code: count zeros */
VT_API void convertToFloat_SSE2(const void* src, float* dst, int32_t format, int32_t count); /* bit-identical to convertToFloat */
VT_API void convertFromFloat(const float* src, void* dst, int32_t format, int32_t count);    /* v + 0.5 truncated; invalid code: nothing */
/* As convertFromFloat, except that the packed body rounds to nearest even: it starts where the
 * source (the destination for VT_FORMAT_INT32) is 16-byte aligned, and for VT_FORMAT_INT24 leaves
 * the last (n mod 8, or 8) samples to the plain tail. */
VT_API void convertFromFloat_SSE2(const float* src, void* dst, int32_t format, int32_t count);
VT_API void convertFromFloatToInt32(const float* src, int32_t* dst, int32_t format, int32_t count); /* integer range of the code, no offset; codes 1,2,4,8 only */

/* ---- Buffer helpers: fades, stereo downmix, clipped gain, polarity, matrix helpers ---- */
enum {
    VT_FADE_LINEAR = 0,          /* x; also every code outside 1..15 */
    VT_FADE_SINE = 1,            /* sin(x pi/2) */
    VT_FADE_COSINE_CUBIC = 2,    /* 1 - cos(((2x - 1)^3 + 1) pi/4) */
    VT_FADE_RAISED_COSINE = 3,   /* (1 - cos(pi x)) / 2 */
    VT_FADE_LOG = 4,             /* 1 + 0.2 log10(x) clamped to [0, 1]: 100 dB, 0 at x = 1e-5 */
    VT_FADE_QUADRATIC_OUT = 5,   /* 1 - (1 - x)^2 */
    VT_FADE_QUADRATIC = 6,       /* x^2 */
    VT_FADE_CUBIC = 7,           /* x^3 */
    VT_FADE_SQRT = 8,            /* sqrt(x) */
    VT_FADE_CBRT = 9,            /* cbrt(x) */
    VT_FADE_SQRT_OUT = 10,       /* 1 - sqrt(1 - x) */
    VT_FADE_EXP = 11,            /* 10^(-5 (1 - x)): 100 dB, 1e-5 at x = 0 */
    VT_FADE_ASIN = 12,           /* asin(x) 2/pi */
    VT_FADE_ACOS = 13,           /* acos(1 - 2x) / pi */
    VT_FADE_CBRT_S = 14,         /* cube-root S-curve around x = 0.5 */
    VT_FADE_CUBIC_S = 15         /* cubic S-curve around x = 0.5 */
};
/* Counts of zero or less do nothing; output may be the same buffer as input. None allocates or
 * reports anything. */
/* Gain envelope: frame f gets curve(clamp((startPosition + f * positionStep) / length, 0, 1)) in
 * double precision; f * positionStep is 32-bit, so keep |frames * positionStep| < 2^31. */
VT_API void fade_samples_f32(float* output, const float* input, int32_t frames, int32_t channels,
                             int32_t positionStep, int64_t startPosition, int64_t length,
                             int32_t curve);
/* Fixed downmix of 1..8 interleaved channels to interleaved stereo (output 2 x frames floats);
 * other channel counts write nothing. */
VT_API void downmix_to_stereo(const float* input, float* output, int32_t channels, int32_t frames);
VT_API void array_mul_sse2(const float* input, float* output, int32_t count, float gain); /* max(min(x * gain, 1), -1); NaN gives 1 */
VT_API void array_inv_sse2(const float* input, float* output, int32_t count);             /* 0 - x */
/* Per-channel minimum (at most 1.0) and maximum (at least -1.0) over frames of interleaved data;
 * no frames give 1.0 and -1.0; channels <= 0 writes nothing. NaN samples are skipped. */
VT_API void matrix_minmax_sse2(const float* data, int32_t frames, int32_t channels, float* minima,
                               float* maxima);
/* Row-major rows x cols: output = (input + offsets[col]) * scales[col]. */
VT_API void matrix_mul_sse2(const float* input, float* output, int32_t rows, int32_t cols,
                            const float* offsets, const float* scales);
/* Row r is multiplied by sinf(*phase), then *phase += phaseStep; the phase is left advanced. */
VT_API void matrix_sin_sse2(const float* input, float* output, int32_t rows, int32_t cols,
                            float* phase, float phaseStep);
VT_API void matrix_cos_sse2(const float* input, float* output, int32_t rows, int32_t cols,
                            float* phase, float phaseStep); /* as matrix_sin_sse2 with cosf */

/* ---- Pixel blending: 32-bit pixels, four 8-bit channels treated alike ---- */
/* Cross-fade: output = (first * a + second * (256 - a)) >> 8 per byte, a = trunc(opacity * 256);
 * widths in pixels, strides in bytes; exactly width pixels of each row are read and written.
 * width or height <= 0 does nothing. */
VT_API void BlendRgba(double opacity, int32_t width, int32_t height, const uint8_t* first,
                      int32_t firstStride, const uint8_t* second, int32_t secondStride,
                      uint8_t* output, int32_t outputStride);
/* Paints colour with alpha (0 keeps, 255 replaces) over pixels left..right-1 of height rows from
 * row top, in place; stride in bytes. right <= left or height <= 0 does nothing. */
VT_API void AlphaBlendSSE(int32_t left, int32_t right, int32_t top, int32_t height, int32_t stride,
                          uint32_t* image, uint32_t colour, uint8_t alpha);

/* ---- FFT: single-precision real and complex transforms, ordered spectrum layout ---- */
/* @FFT@ */

/* ---- Biquad: second-order sections of seven types, up to 64 channels ---- */
/* @BIQUAD@ */

/* ---- EQ: 31-band third-octave equalizer ---- */
/* @EQ@ */

/* ---- Limiter: look-ahead peak limiter ---- */
/* @LIMITER@ */

/* ---- NGate: noise gate ---- */
/* @NGATE@ */

/* ---- LACompressor: look-ahead compressor ---- */
/* @LACOMPRESSOR@ */

/* ---- DSP: tempo, pitch and rate change (push interface) ---- */
/* @DSP@ */

/* ---- TensionDSP: multi-band time-stretch, pitch-shift and pitch correction (pull interface) ---- */
/* @TENSIONDSP@ */

/* ---- BPM: tempo detector ---- */
/* @BPM@ */

/* ---- BPM2: beat tracker ---- */
/* @BPM2@ */

/* ---- KeyDetector: musical key ---- */
/* @KEYDETECTOR@ */

/* ---- Loudness: ReplayGain 1.0 meter ---- */
/* @LOUDNESS@ */

/* ---- EBU R128: loudness, loudness range, sample and true peak ---- */
/* @EBUR128@ */

/* ---- SRC: rational resampler over byte buffers ---- */
/* @SRC@ */

/* ---- SRC2: high-quality resampler over byte buffers ---- */
/* @SRC2@ */

/* ---- SRCM: multichannel float resampler ---- */
/* @SRCM@ */

/* ---- Declicker: click removal ---- */
/* @DECLICKER@ */

/* ---- Denoise: spectral noise reduction with noise profiles ---- */
/* @DENOISE@ */

/* ---- Matrix: channel up- and down-mixing between speaker layouts ---- */
/* @MATRIX@ */

#ifdef __cplusplus
}
#endif

#endif /* VELOTONE_VELOTONE_H */
