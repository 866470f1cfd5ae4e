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
 * nothing; src and dst are distinct. */
VT_API void convertToFloat(const void* src, float* dst, int32_t format, int32_t count);      /* invalid code: count zeros */
VT_API void convertToFloat_SSE2(const void* src, float* dst, int32_t format, int32_t count); /* same results, vectorised */
VT_API void convertFromFloat(const float* src, void* dst, int32_t format, int32_t count);    /* clips; v + 0.5 truncated; invalid code: nothing */
VT_API void convertFromFloat_SSE2(const float* src, void* dst, int32_t format, int32_t count); /* aligned body rounds to nearest even */
VT_API void convertFromFloatToInt32(const float* src, int32_t* dst, int32_t format, int32_t count); /* integer range of the code, no offset; codes 1,2,4,8 only */

/* ---- Buffer helpers: fades, stereo downmix, clipped gain, polarity, matrix helpers ---- */
/* @BUFFER_HELPERS@ */

/* ---- Pixel blending: 32-bit pixels, four 8-bit channels treated alike ---- */
/* @PIXEL_BLENDING@ */

/* ---- FFT: single-precision real and complex transforms, ordered spectrum layout ---- */
typedef struct VtFFT VtFFT;
enum { VT_FFT_REAL = 0, VT_FFT_COMPLEX = 1 };     /* kind: any non-zero value means complex */
enum { VT_FFT_FORWARD = 0, VT_FFT_BACKWARD = 1 }; /* direction: any non-zero value means backward */
/* One engine per size and kind. NULL unless size is 32*k (real) or 16*k (complex) with k having no
 * prime factor other than 2, 3 and 5. */
VT_API VtFFT* NewFFT(int32_t size, int32_t kind);
/* One unscaled transform: real N floats <-> spectrum of N floats ordered as DC, Nyquist, then (re,
 * im) of bins 1..N/2-1; complex 2N floats of interleaved (re, im) in natural order. Forward uses
 * e^(-2 pi i kn/N), backward e^(+2 pi i kn/N), so backward(forward(x)) = N x. input may equal
 * output; any alignment (16 bytes is fastest). */
VT_API void FFT_process(VtFFT* h, const float* input, float* output, int32_t direction);
/* magnitudes[k] = sqrt(spectrum[2k]^2 + spectrum[2k+1]^2) in single precision for k < n/2; for a
 * real spectrum magnitudes[0] combines DC and Nyquist. n <= 1 writes nothing. */
VT_API void FFT_magnitude(const float* spectrum, float* magnitudes, int32_t n);
/* Same results, vectorised; reads exactly 2*(n/2) floats and writes exactly n/2 magnitudes. */
VT_API void FFT_magnitude_sse2(const float* spectrum, float* magnitudes, int32_t n);
VT_API void DeleteFFT(VtFFT* h); /* NULL: does nothing */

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
