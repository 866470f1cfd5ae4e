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
typedef struct VtTensionDSP VtTensionDSP;
/* Host callbacks, called inside TensionDSP_process on the caller's thread. read writes up to
 * frames interleaved frames into the engine's buffer and returns the number written (0 or less:
 * end of input); the position callbacks get the input frame the engine reads at. */
typedef int32_t (*TensionReadCallback)(float* interleaved, int32_t frames, void* user);
typedef void (*TensionPositionCallback)(int32_t position, void* user);
enum { /* modes: band layouts (FFT sizes for 44.1 kHz, scaled to the rate) */
    VT_TENSION_MODE_VOCODER = 200,     /* 1 band of 4096, phase vocoder with crossfade */
    VT_TENSION_MODE_ONE_BAND = 201,    /* 1 band of 2048 */
    VT_TENSION_MODE_THREE_BANDS = 202, /* 0-700-2500 Hz-Nyquist */
    VT_TENSION_MODE_FOUR_BANDS = 203,  /* 0-300-1300-2700 Hz-Nyquist; also any unknown mode */
    VT_TENSION_MODE_SIX_BANDS = 204,
    VT_TENSION_MODE_ELEVEN_BANDS = 205
};
enum { /* qualities */
    VT_TENSION_QUALITY_FAST = 300,   /* overlap 4, hinted and decimated period search */
    VT_TENSION_QUALITY_NORMAL = 301, /* overlap 6, decimated period search; any unknown value */
    VT_TENSION_QUALITY_HIGH = 302,   /* overlap 6, uniform hops, hinted full search */
    VT_TENSION_QUALITY_BEST = 303    /* overlap 6, uniform hops, full search */
};
enum { /* ids of TensionDSP_set; flags are on when the value truncated toward zero is nonzero */
    VT_TENSION_PITCH = 100,                /* pitch factor, 0.1 .. 10 */
    VT_TENSION_DURATION = 101,             /* duration factor, 0.1 .. 10 (output = input x value) */
    VT_TENSION_FORMANT = 102,              /* spectral-envelope factor, 0.1 .. 10 */
    VT_TENSION_TIME_DOMAIN = 103,          /* flag: overlap-add 1, vocoder 0; not mode 200 */
    VT_TENSION_READ_AHEAD = 104,           /* input read-ahead in frames at 44.1 kHz, 0 .. 4096 */
    VT_TENSION_PITCH_CORRECTION = 108,     /* flag: pull the pitch towards the nearest note */
    VT_TENSION_GAIN_DB = 109,              /* output gain, -90 .. 24 dB */
    VT_TENSION_REFERENCE_A4 = 400,         /* tuning of the notes, 400 .. 500 Hz */
    VT_TENSION_CORRECTION_SMOOTHING = 401, /* smoothing weight of the correction, 0 .. 20 */
    VT_TENSION_FORMANT_FOLLOW = 500,       /* flag: keep formants in place while correcting */
    VT_TENSION_TARGET_FREQUENCY = 501      /* fixed correction target in Hz; <= 0: nearest note */
};
enum { /* result codes of TensionDSP_set */
    VT_TENSION_OK = 0,
    VT_TENSION_BAD_CALL = -1,   /* unknown id, NaN value, correction switch with several bands */
    VT_TENSION_NO_OBJECT = -5,  /* NULL handle, or an object whose creation failed */
    VT_TENSION_UNSUPPORTED = -7 /* ids 105..107, correction setting stored while it cannot act */
};
/* Always an object (NULL only when memory for the object itself runs out); it is inert (set -5,
 * process 0, no callback called) with a NULL read, channels < 1, or a rate that puts a band's FFT
 * size outside 256..8192 points. */
VT_API VtTensionDSP* NewTensionDSP(int32_t channels, float sampleRate, int32_t mode,
                                   int32_t quality, TensionReadCallback read, void* readUser);
/* Sets parameter id (VT_TENSION_PITCH ...); returns a VT_TENSION_* code. */
VT_API int32_t TensionDSP_set(VtTensionDSP* h, int32_t id, double value);
/* Position callbacks called before and after each computed block (cb NULL: none). */
VT_API void TensionDSP_setevent(VtTensionDSP* h, TensionPositionCallback cb, void* user);
VT_API void TensionDSP_setpostproc(VtTensionDSP* h, TensionPositionCallback cb, void* user);
/* Fills out with frames interleaved frames, pulling input through read as needed. Returns frames,
 * 0 at the end of the stream (frames delivered before it stay, the rest are zeros) or for NULL,
 * -1 for frames 0, out NULL or a call from inside one of the object's callbacks, frames when
 * frames < 0. */
VT_API int32_t TensionDSP_process(VtTensionDSP* h, float* out, int32_t frames);
/* Back to the start of the input; full (nonzero) also restarts the fade-in. NULL: nothing. */
VT_API void TensionDSP_flush(VtTensionDSP* h, int32_t full);
/* NULL: nothing. Called from inside a callback, the release waits until TensionDSP_process
 * returns (0), and no callback is called any more. */
VT_API void DeleteTensionDSP(VtTensionDSP* h);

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
