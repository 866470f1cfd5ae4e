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

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <ebur128.h> /* the EBU R128 family is exported with the dependency's own types */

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
    VT_FORMAT_UINT8 = 1,   /* unsigned 8-bit, offset binary (128 = silence) */
    VT_FORMAT_INT16 = 2,   /* signed 16-bit little-endian */
    VT_FORMAT_INT24 = 4,   /* signed 24-bit little-endian, packed in 3 bytes */
    VT_FORMAT_INT32 = 8,   /* signed 32-bit little-endian */
    VT_FORMAT_FLOAT32 = 16 /* 32-bit IEEE float, copied unchanged */
};
/* Only the low byte of format counts; count is in samples (frames x channels); count <= 0 writes
 * nothing; src and dst are distinct and need no alignment. From float: v = x * 2^(bits - 1) is
 * clipped to the code's range, then rounded. */
/* invalid code: count zeros */
VT_API void convertToFloat(const void* src, float* dst, int32_t format, int32_t count);
/* bit-identical to convertToFloat */
VT_API void convertToFloat_SSE2(const void* src, float* dst, int32_t format, int32_t count);
/* v + 0.5 truncated; invalid code: nothing */
VT_API void convertFromFloat(const float* src, void* dst, int32_t format, int32_t count);
/* As convertFromFloat, except that the packed body rounds to nearest even: it starts where the
 * source (the destination for VT_FORMAT_INT32) is 16-byte aligned, and for VT_FORMAT_INT24 leaves
 * the last (n mod 8, or 8) samples to the plain tail. */
VT_API void convertFromFloat_SSE2(const float* src, void* dst, int32_t format, int32_t count);
/* integer range of the code, no offset; codes 1,2,4,8 only */
VT_API void convertFromFloatToInt32(const float* src, int32_t* dst, int32_t format, int32_t count);

/* ---- Buffer helpers: fades, stereo downmix, clipped gain, polarity, matrix helpers ---- */
enum {
    VT_FADE_LINEAR = 0,        /* x; also every code outside 1..15 */
    VT_FADE_SINE = 1,          /* sin(x pi/2) */
    VT_FADE_COSINE_CUBIC = 2,  /* 1 - cos(((2x - 1)^3 + 1) pi/4) */
    VT_FADE_RAISED_COSINE = 3, /* (1 - cos(pi x)) / 2 */
    VT_FADE_LOG = 4,           /* 1 + 0.2 log10(x) clamped to [0, 1]: 100 dB, 0 at x = 1e-5 */
    VT_FADE_QUADRATIC_OUT = 5, /* 1 - (1 - x)^2 */
    VT_FADE_QUADRATIC = 6,     /* x^2 */
    VT_FADE_CUBIC = 7,         /* x^3 */
    VT_FADE_SQRT = 8,          /* sqrt(x) */
    VT_FADE_CBRT = 9,          /* cbrt(x) */
    VT_FADE_SQRT_OUT = 10,     /* 1 - sqrt(1 - x) */
    VT_FADE_EXP = 11,          /* 10^(-5 (1 - x)): 100 dB, 1e-5 at x = 0 */
    VT_FADE_ASIN = 12,         /* asin(x) 2/pi */
    VT_FADE_ACOS = 13,         /* acos(1 - 2x) / pi */
    VT_FADE_CBRT_S = 14,       /* cube-root S-curve around x = 0.5 */
    VT_FADE_CUBIC_S = 15       /* cubic S-curve around x = 0.5 */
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
/* max(min(x * gain, 1), -1); NaN gives 1 */
VT_API void array_mul_sse2(const float* input, float* output, int32_t count, float gain);
/* 0 - x */
VT_API void array_inv_sse2(const float* input, float* output, int32_t count);
/* Per-channel minimum (at most 1.0) and maximum (at least -1.0) over frames of interleaved data;
 * no frames give 1.0 and -1.0; channels <= 0 writes nothing. NaN samples are skipped; -0 counts
 * below +0. */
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
typedef struct VtBiquad VtBiquad;
/* Biquad_set types */
enum {
    VT_BIQUAD_LOWPASS = 0,   /* uses q */
    VT_BIQUAD_HIGHPASS = 1,  /* uses q */
    VT_BIQUAD_BANDPASS = 2,  /* uses q; 0 dB at the centre frequency */
    VT_BIQUAD_NOTCH = 3,     /* uses q */
    VT_BIQUAD_PEAKING = 4,   /* uses q and gainDb */
    VT_BIQUAD_LOWSHELF = 5,  /* uses gainDb; fixed Q of 1/sqrt(2) */
    VT_BIQUAD_HIGHSHELF = 6, /* uses gainDb; fixed Q of 1/sqrt(2) */
    VT_BIQUAD_MAX_CHANNELS = 64
};
/* A pass-through (b0 = 1) with zero state until Biquad_set. NULL: channels not 1..64. */
VT_API VtBiquad* NewBiquad(int32_t channels);
/* frequency is normalised (Hz / sample rate) and must lie in (0, 0.5); q > 0; gainDb in dB. Takes
 * effect at the next sample, state kept. An unknown type or a frequency outside (0, 0.5) keeps the
 * previous coefficients. */
VT_API void Biquad_set(VtBiquad* h, int32_t type, double frequency, double q, double gainDb);
/* In place on channels separate buffers channelBuffers[c][0..frames-1]; frames <= 0: nothing. */
VT_API void Biquad_process(VtBiquad* h, float* const* channelBuffers, int32_t frames);
/* In place on one interleaved buffer; shares its state with Biquad_process. */
VT_API void Biquad_processinterleaved(VtBiquad* h, float* buffer, int32_t frames);
VT_API void Biquad_flush(VtBiquad* h);          /* zeroes the state; settings stay */
VT_API int32_t Biquad_getchannels(VtBiquad* h); /* channels given to NewBiquad; NULL: 0 */
VT_API void DeleteBiquad(VtBiquad* h);          /* NULL: does nothing */

/* ---- EQ: 31-band third-octave equalizer ---- */
typedef struct VtEQ VtEQ;
/* EQ_setparam slots, values in dB */
enum {
    VT_EQ_OUTPUT_GAIN_DB = 0, /* applied after the bands */
    VT_EQ_BAND_FIRST = 1,     /* slot VT_EQ_BAND_FIRST + k: gain of band k, 0..30 */
    VT_EQ_BAND_COUNT = 31,
    VT_EQ_PARAM_COUNT = 32,
    VT_EQ_MAX_CHANNELS = 8
};
/* Band k spans edge[k]..edge[k+1] Hz, edges 17.8 22.4 28.2 35.5 44.7 56.2 70.8 89.1 112 141 178
 * 224 282 355 447 562 708 891 1122 1413 1778 2239 2818 3548 4467 5623 7079 8913 11220 14130
 * 17780 22390 (nominal centres 20 Hz .. 20 kHz). A band at 0 dB costs nothing and keeps its state;
 * a band whose upper edge is not below the Nyquist frequency is always bypassed. */
/* All gains 0 dB. NULL: sampleRate 0 or channels not 1..8. */
VT_API VtEQ* NewEQ(uint32_t sampleRate, int32_t channels);
/* VT_EQ_* slots; others ignored. Bands are redesigned at the next EQ_process. */
VT_API void EQ_setparam(VtEQ* h, int32_t index, float value);
/* Interleaved; output may be the same buffer as input. */
VT_API void EQ_process(VtEQ* h, const float* input, float* output, uint32_t frames);
VT_API void DeleteEQ(VtEQ* h); /* NULL: does nothing */

/* ---- Limiter: look-ahead peak limiter ---- */
typedef struct VtLimiter VtLimiter;
/* Parameter slots; 3 and 4 are meters that every Limiter_process overwrites (Limiter_getparam). */
enum {
    VT_LIMITER_RELEASE_MS = 0,        /* release time, ms (default 25) */
    VT_LIMITER_CEILING_DB = 1,        /* level limited peaks are brought to, dB (default 0) */
    VT_LIMITER_THRESHOLD_DB = 2,      /* input level above which the gain falls, dB (default 0) */
    VT_LIMITER_GAIN_REDUCTION_DB = 3, /* meter: -20 log10 of the last frame's gain, dB */
    VT_LIMITER_OUTPUT_PEAK_DB = 4,    /* meter: last block's output peak, dB; -160 when silent */
    VT_LIMITER_PARAMS = 5,
    VT_LIMITER_DELAY_FRAMES = 480 /* fixed look-ahead and latency */
};
/* NULL when channels is not 1..8 or sampleRate is 0 (or memory runs out). */
VT_API VtLimiter* NewLimiter(uint32_t sampleRate, int32_t channels);
/* Stores slot index (VT_LIMITER_*); other indexes are ignored. NULL handle: nothing. */
VT_API void Limiter_setparam(VtLimiter* h, int32_t index, float value);
/* output frame t = input frame t - 480 times the frame's gain; output may be the same buffer
 * as input, other overlaps are not allowed. NULL handle: nothing. */
VT_API void Limiter_process(VtLimiter* h, const float* input, float* output, uint32_t frames);
/* Slot index (VT_LIMITER_*): a setting, or a meter as the last Limiter_process left it; a meter
 * follows every frame when the block is one frame long. 0 for other indexes and a NULL handle. */
VT_API float Limiter_getparam(VtLimiter* h, int32_t index);
/* Clears delay lines, rings and envelopes, meters to 0 / -45 dB; keeps the settings. */
VT_API void Limiter_reset(VtLimiter* h);
/* 480 frames for any handle: h is not read (NULL included). */
VT_API int32_t Limiter_getdelay(VtLimiter* h);
VT_API void DeleteLimiter(VtLimiter* h); /* NULL: does nothing */

/* ---- NGate: noise gate ---- */
typedef struct VtNGate VtNGate;
/* Parameter slots; 6 and 7 are meters that every NGate_process overwrites (no getter exists). */
enum {
    VT_NGATE_ATTACK_MS = 0,      /* time to open fully, ms (default 50) */
    VT_NGATE_RELEASE_MS = 1,     /* time to close fully, ms (default 100) */
    VT_NGATE_THRESHOLD_DB = 2,   /* 400-sample RMS level that opens the gate, dB (default -60) */
    VT_NGATE_OUTPUT_GAIN_DB = 3, /* dB (default 0) */
    VT_NGATE_RANGE_DB = 4,       /* gain of the closed gate, dB; exactly -50 (default) is silence */
    VT_NGATE_INVERT = 5,         /* >= 0.5: ducker, closes on loud input (default 0) */
    VT_NGATE_OUTPUT_PEAK_DB = 6, /* meter: last block's output peak, dB; -45 when silent */
    VT_NGATE_GAIN_REDUCTION_DB = 7, /* meter: -20 log10 of the gain, dB; 45 while fully closed */
    VT_NGATE_PARAMS = 8
};
/* NULL when channels is not 1..8 or sampleRate is 0 (or memory runs out). Starts closed. */
VT_API VtNGate* NewNGate(uint32_t sampleRate, int32_t channels);
/* Stores slot index (VT_NGATE_*); other indexes are ignored. NULL handle: nothing. */
VT_API void NGate_setparam(VtNGate* h, int32_t index, float value);
/* Interleaved frames; output may be the same buffer as input. Within one call the gate treats
 * the input as loud from the first loud frame on (short calls follow the level closely).
 * NULL handle: nothing. */
VT_API void NGate_process(VtNGate* h, const float* input, float* output, uint32_t frames);
/* Clears the RMS windows and closes the gate; settings and meters stay. */
VT_API void NGate_reset(VtNGate* h);
VT_API void DeleteNGate(VtNGate* h); /* NULL: does nothing */

/* ---- LACompressor: look-ahead compressor ---- */
typedef struct VtLACompressor VtLACompressor;
/* Parameter slots. */
enum {
    VT_LACOMPRESSOR_THRESHOLD_DB = 0, /* dB (default -10) */
    VT_LACOMPRESSOR_KNEE_DB = 1,      /* knee width, dB (default 0: hard knee) */
    VT_LACOMPRESSOR_ATTACK_MS = 2,    /* ms (default 30) */
    VT_LACOMPRESSOR_RELEASE_MS = 3,   /* ms (default 150) */
    VT_LACOMPRESSOR_RATIO = 4,     /* ratio:1 (default 5); above 15.9: limiting (infinite ratio) */
    VT_LACOMPRESSOR_MAKEUP_DB = 5, /* makeup gain, dB (default 0) */
    VT_LACOMPRESSOR_LOOKAHEAD = 6, /* > 0.5: 5 ms look-ahead on (default off) */
    VT_LACOMPRESSOR_PARAMS = 7
};
/* NULL when sampleRate, channels or maxBlock is below 1, when maxBlock plus 5 ms of frames
 * exceeds INT32_MAX, or when memory runs out. All memory is allocated here. */
VT_API VtLACompressor* NewLACompressor(int32_t sampleRate, int32_t channels, int32_t maxBlock);
/* Stores slot index (VT_LACOMPRESSOR_*); other indexes are ignored. NULL handle: nothing. */
VT_API void LACompressor_setparam(VtLACompressor* h, int32_t index, float value);
/* Interleaved frames; output may be input. With look-ahead on, input is overwritten with the
 * delayed audio. More than maxBlock frames run as consecutive calls of at most maxBlock frames;
 * frames <= 0 or a NULL handle: nothing. */
VT_API void LACompressor_process(VtLACompressor* h, float* input, float* output, int32_t frames);
/* Clears the envelope and the audio delay line; settings, gain ring and meters stay. */
VT_API void LACompressor_reset(VtLACompressor* h);
/* Latency in frames: trunc(sampleRate * 0.005) with look-ahead on, else 0. NULL handle: 0. */
VT_API int32_t LACompressor_getdelay(VtLACompressor* h);
/* Output level in dB of the static curve (makeup included) for an input level in dB. NULL: 0. */
VT_API double LACompressor_getsample(VtLACompressor* h, float levelDb);
VT_API void DeleteLACompressor(VtLACompressor* h); /* NULL: does nothing */

/* ---- DSP: tempo, pitch and rate change (push interface) ---- */
/* SoundTouch behind the handle. Factors: tempo 1 + 0.01 x percent, rate 1 + 0.01 x percent,
 * pitch 2^(semitones / 12). Refusals (SoundTouch's: rate above 192000 Hz, channels outside 1..16,
 * input before rate and channels are set; ours: a rate below VT_DSP_MIN_SAMPLERATE, tempo or rate
 * outside VT_DSP_MIN_PERCENT..VT_DSP_MAX_PERCENT, pitch beyond +-VT_DSP_MAX_SEMITONES, NaN) are
 * contained: the call returns and changes nothing further. Within these ranges any combination
 * works. With 16 channels the anti-alias filter stays off (SoundTouch's filter cannot run 16).
 * Frames are interleaved; only DeleteDSP accepts NULL. */
enum {
    VT_DSP_MIN_SAMPLERATE = 1000,
    VT_DSP_MIN_PERCENT = -95,
    VT_DSP_MAX_PERCENT = 1900,
    VT_DSP_MAX_SEMITONES = 48
};
typedef struct VtDSP VtDSP;
/* NULL: out of memory */
VT_API VtDSP* NewDSP(void);
/* Applies in order: sample rate (only when > 0), channels, tempo, pitch, rate, quick seek,
 * anti-alias filter; a refused step ends the sequence there. Required before DSP_putsamples.
 * A new channel count first discards all buffered input and output (as DSP_clear). */
VT_API void DSP_init(VtDSP* h, int32_t sampleRate, int32_t channels, float tempoPercent,
                     float pitchSemitones, float ratePercent, bool quickSeek, bool antiAlias);
VT_API void DSP_tempo(VtDSP* h, float tempoPercent);   /* duration change, pitch kept */
VT_API void DSP_pitch(VtDSP* h, float pitchSemitones); /* pitch change, duration kept */
VT_API void DSP_speed(VtDSP* h, float ratePercent);    /* playback speed: both change */
/* frames <= 0: nothing */
VT_API void DSP_putsamples(VtDSP* h, const float* samples, int32_t frames);
/* frames written; 0 when empty */
VT_API int32_t DSP_getsamples(VtDSP* h, float* out, int32_t maxFrames);
/* Processes the input since the last flush (or clear, or channel change) to its end and starts
 * the next stream afresh; read the tail with DSP_getsamples (output not yet read stays first).
 * A flush without new input adds nothing. */
VT_API void DSP_flush(VtDSP* h);
VT_API void DSP_clear(VtDSP* h); /* discards all buffered input and output */
/* The one deleting entry of the DSP, BPM, BPM2 and Loudness handles: each of these names accepts
 * a handle of any of the four families. NULL does nothing. */
VT_API void DeleteDSP(void* handle);

/* ---- TensionDSP: multi-band time-stretch, pitch-shift, pitch correction (pull interface) ---- */
typedef struct VtTensionDSP VtTensionDSP;
/* Host callbacks, called inside TensionDSP_process on the caller's thread. read writes up to
 * frames interleaved frames into the engine's buffer and returns the number written (0 or less:
 * end of input); the position callbacks get the input frame the engine reads at. */
typedef int32_t (*TensionReadCallback)(float* interleaved, int32_t frames, void* user);
typedef void (*TensionPositionCallback)(int32_t position, void* user);
/* modes: band layouts (FFT sizes for 44.1 kHz, scaled to the rate) */
enum {
    VT_TENSION_MODE_VOCODER = 200,     /* 1 band of 4096, phase vocoder with crossfade */
    VT_TENSION_MODE_ONE_BAND = 201,    /* 1 band of 2048 */
    VT_TENSION_MODE_THREE_BANDS = 202, /* 0-700-2500 Hz-Nyquist */
    VT_TENSION_MODE_FOUR_BANDS = 203,  /* 0-300-1300-2700 Hz-Nyquist; also any unknown mode */
    VT_TENSION_MODE_SIX_BANDS = 204,
    VT_TENSION_MODE_ELEVEN_BANDS = 205
};
/* qualities */
enum {
    VT_TENSION_QUALITY_FAST = 300,   /* overlap 4, hinted and decimated period search */
    VT_TENSION_QUALITY_NORMAL = 301, /* overlap 6, decimated period search; any unknown value */
    VT_TENSION_QUALITY_HIGH = 302,   /* overlap 6, uniform hops, hinted full search */
    VT_TENSION_QUALITY_BEST = 303    /* overlap 6, uniform hops, full search */
};
/* ids of TensionDSP_set; flags are on when the value truncated toward zero is nonzero */
enum {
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
/* result codes of TensionDSP_set */
enum {
    VT_TENSION_OK = 0,
    VT_TENSION_BAD_CALL = -1,   /* unknown id, NaN for a factor, 104, 109, 400 or 401 (nothing
                                   stored), correction switch with several bands */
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
/* Back to the start of the input; full also restarts the fade-in. NULL: nothing. */
VT_API void TensionDSP_flush(VtTensionDSP* h, bool full);
/* NULL: nothing. Called from inside a callback, the release waits until TensionDSP_process
 * returns (0), and no callback is called any more. */
VT_API void DeleteTensionDSP(VtTensionDSP* h);

/* ---- BPM: tempo detector ---- */
/* SoundTouch's beat detector; interleaved frames; the whole track is written, then asked once or
 * more (later writes continue the same analysis). */
typedef struct VtBPM VtBPM;
/* NULL: rate below 1000 Hz (or below SoundTouch's limit) or above 35791394 Hz, channels < 1 */
VT_API VtBPM* NewBPM(int32_t channels, int32_t sampleRate);
/* NULL handle, frames <= 0: nothing */
VT_API void BPM_write(VtBPM* h, const float* samples, int32_t frames);
/* beats per minute; 0: none found or NULL handle */
VT_API float BPM_value(VtBPM* h);
VT_API void DeleteBPM(void* handle); /* shared deleting entry (see DeleteDSP) */

/* ---- BPM2: beat tracker ---- */
/* Tracks the beats of the first channel of a whole piece and turns them into one tempo;
 * interleaved frames, written in any split, then asked once. */
typedef struct VtBPM2 VtBPM2;
/* Always a handle (NULL only when memory runs out); channels outside 1..6 or a rate of 0 or less
 * give one that ignores its input and yields 0. */
VT_API VtBPM2* NewBPM2(int32_t channels, int32_t sampleRate);
/* frames <= 0, NULL h or samples, after BPM2_value: nothing */
VT_API void BPM2_write(VtBPM2* h, const float* samples, int32_t frames);
/* Ends the analysis: beats per minute, folded by octaves into minBpm..maxBpm when 13 or more
 * beats were found and 0 <= minBpm < maxBpm (a range under an octave may end above maxBpm).
 * 0: no tempo (silence, under about 7.5 s, unusable handle) or NULL. Later calls repeat it. */
VT_API float BPM2_value(VtBPM2* h, int32_t minBpm, int32_t maxBpm);
VT_API void DeleteBPM2(void* handle); /* shared deleting entry (see DeleteDSP) */

/* ---- KeyDetector: musical key ---- */
/* The key of a whole piece: interleaved float samples are written, then asked once or more (each
 * question analyses the tail padded with zeros; later writes continue after it). */
typedef struct VtKeyDetector VtKeyDetector;
/* Key codes: 2 * (tonic in semitones above A) + (1 for minor); VT_KEY_NONE: no key found.
 *  0 A major      1 A minor       2 Bb/A# major   3 Bb/A# minor   4 B major       5 B minor
 *  6 C major      7 C minor       8 Db/C# major   9 Db/C# minor  10 D major      11 D minor
 * 12 Eb/D# major 13 Eb/D# minor  14 E major      15 E minor      16 F major      17 F minor
 * 18 Gb/F# major 19 Gb/F# minor  20 G major      21 G minor      22 Ab/G# major  23 Ab/G# minor
 * 24 none */
enum {
    VT_KEY_A_MAJOR = 0,
    VT_KEY_A_MINOR = 1,
    VT_KEY_B_FLAT_MAJOR = 2,
    VT_KEY_B_FLAT_MINOR = 3,
    VT_KEY_B_MAJOR = 4,
    VT_KEY_B_MINOR = 5,
    VT_KEY_C_MAJOR = 6,
    VT_KEY_C_MINOR = 7,
    VT_KEY_D_FLAT_MAJOR = 8,
    VT_KEY_D_FLAT_MINOR = 9,
    VT_KEY_D_MAJOR = 10,
    VT_KEY_D_MINOR = 11,
    VT_KEY_E_FLAT_MAJOR = 12,
    VT_KEY_E_FLAT_MINOR = 13,
    VT_KEY_E_MAJOR = 14,
    VT_KEY_E_MINOR = 15,
    VT_KEY_F_MAJOR = 16,
    VT_KEY_F_MINOR = 17,
    VT_KEY_G_FLAT_MAJOR = 18,
    VT_KEY_G_FLAT_MINOR = 19,
    VT_KEY_G_MAJOR = 20,
    VT_KEY_G_MINOR = 21,
    VT_KEY_A_FLAT_MAJOR = 22,
    VT_KEY_A_FLAT_MINOR = 23,
    VT_KEY_NONE = 24
};
/* NULL: channels < 1, sampleRate below 4348 Hz, or out of memory. */
VT_API VtKeyDetector* NewKeyDetector(int32_t channels, int32_t sampleRate);
/* count = floats of all channels (frames * channels; a trailing partial frame is dropped).
 * NULL handle or samples, count <= 0: nothing. */
VT_API void KeyDetector_write(VtKeyDetector* h, const float* samples, int32_t count);
/* The key of everything written so far, VT_KEY_*; VT_KEY_NONE for silence, no input, NULL. */
VT_API int32_t KeyDetector_value(VtKeyDetector* h);
VT_API void DeleteKeyDetector(VtKeyDetector* h); /* NULL: does nothing */

/* ---- Loudness: ReplayGain 1.0 meter ---- */
/* Title gain in dB that brings the title to the 64.82 dB reference; mono or stereo at 48000,
 * 44100, 32000, 24000, 22050, 16000, 12000, 11025 or 8000 Hz. Samples are interleaved floats
 * (full scale 1.0, analysed on the 16-bit scale). */
typedef struct VtLoudness VtLoudness;
#define VT_LOUDNESS_NO_RESULT (-24601.0f)
/* Other channel counts or rates give a handle that does not analyse. NULL: out of memory. */
VT_API VtLoudness* NewLoudness(int32_t channels, int32_t sampleRate);
/* count = samples of all channels (frames = count / channels), any length; false when the handle
 * does not analyse. */
VT_API bool Loudness_write(VtLoudness* h, const float* samples, uint32_t count);
/* Gain of everything written since creation or the last call, then starts a new title;
 * VT_LOUDNESS_NO_RESULT with less than one 50 ms window or for a handle that does not analyse. */
VT_API float Loudness_value(VtLoudness* h);
VT_API void DeleteLoudness(void* handle); /* shared deleting entry (see DeleteDSP) */

/* ---- EBU R128: loudness, loudness range, sample and true peak ---- */
/* libebur128's interface (level 1.2.4) under its own names, types and constants, forwarded to
 * the system libebur128 (types and constants from <ebur128.h>). ebur128_get_version reports 1,
 * 2, 4. States are independent: ebur128_init is serialised inside the library (a mutex), since the
 * dependency fills process-wide tables there. */
enum {
    VT_EBUR128_MIN_SAMPLERATE = 4000,       /* Hz; below it the K-weighting filters are unstable */
    VT_EBUR128_MAX_WINDOW_BUFFER = 67108864 /* 64 MiB, see ebur128_set_max_window */
};
VT_API void ebur128_get_version(int* major, int* minor, int* patch);
/* NULL on failure, and for a samplerate below VT_EBUR128_MIN_SAMPLERATE. */
VT_API ebur128_state* ebur128_init(unsigned int channels, unsigned long samplerate, int mode);
VT_API void ebur128_destroy(ebur128_state** st); /* st NULL or *st NULL: does nothing */
/* EBUR128_ERROR_NOMEM, the state unchanged and still valid, for a samplerate below
 * VT_EBUR128_MIN_SAMPLERATE. */
VT_API int ebur128_change_parameters(ebur128_state* st, unsigned int channels,
                                     unsigned long samplerate);
VT_API int ebur128_set_channel(ebur128_state* st, unsigned int channel_number, int value);
/* window in ms. For a window above the mode's own (400 ms, 3000 ms with EBUR128_MODE_S) the
 * installed libebur128 allocates window x samplerate x channels x 8 bytes (1.2.4: a thousandth
 * of that); where that exceeds VT_EBUR128_MAX_WINDOW_BUFFER the call gives EBUR128_ERROR_NOMEM
 * and leaves the state unchanged and valid (at 44100 Hz stereo every such window; at 8000 Hz
 * mono windows up to 1048 ms are taken). */
VT_API int ebur128_set_max_window(ebur128_state* st, unsigned long window);
VT_API int ebur128_set_max_history(ebur128_state* st, unsigned long history); /* ms */
VT_API int ebur128_add_frames_short(ebur128_state* st, const short* src, size_t frames);
VT_API int ebur128_add_frames_int(ebur128_state* st, const int* src, size_t frames);
VT_API int ebur128_add_frames_float(ebur128_state* st, const float* src, size_t frames);
VT_API int ebur128_add_frames_double(ebur128_state* st, const double* src, size_t frames);
VT_API int ebur128_loudness_global(ebur128_state* st, double* out); /* LUFS */
VT_API int ebur128_loudness_global_multiple(ebur128_state** sts, size_t size, double* out);
VT_API int ebur128_loudness_momentary(ebur128_state* st, double* out); /* last 400 ms */
VT_API int ebur128_loudness_shortterm(ebur128_state* st, double* out); /* last 3 s */
/* window in ms */
VT_API int ebur128_loudness_window(ebur128_state* st, unsigned long window, double* out);
VT_API int ebur128_loudness_range(ebur128_state* st, double* out); /* LU */
VT_API int ebur128_loudness_range_multiple(ebur128_state** sts, size_t size, double* out);
VT_API int ebur128_relative_threshold(ebur128_state* st, double* out);
VT_API int ebur128_sample_peak(ebur128_state* st, unsigned int channel_number, double* out);
VT_API int ebur128_prev_sample_peak(ebur128_state* st, unsigned int channel_number, double* out);
VT_API int ebur128_true_peak(ebur128_state* st, unsigned int channel_number, double* out);
VT_API int ebur128_prev_true_peak(ebur128_state* st, unsigned int channel_number, double* out);

/* ---- SRC: rational resampler over byte buffers ---- */
typedef struct VtSrc VtSrc; /* one handle type for SRC and SRC2 */
/* Converts interleaved byte buffers from inRate, inChannels, inFormat (VT_FORMAT_*) to outRate,
 * outChannels, outFormat. Channels: equal, 2 -> 1 (pairs averaged) or 1 -> 2 (duplicated).
 * attenuationDb: stop-band rejection (140 recommended); maxTransitionHz: widest transition band
 * (2000 recommended); baseLength: starting filter length, doubled as the width needs (1023
 * recommended). Supported ratios: with g = gcd(inRate, outRate), the smaller rate / g must be 1,
 * even or a multiple of 3 (44100 <-> 48000, 44100 <-> 22050, ...). Any other ratio, a rate or
 * channel count below 1, maxTransitionHz or baseLength below 1, an unknown format, or filters and
 * buffers that would take more than VT_SRC_MAX_PLAN_BYTES (such as 192000 -> 1 Hz with a 100 Hz
 * transition) gives a handle whose SRC_process and SRC_flush write nothing and set *outputBytes
 * to 0. Equal rates use no filter settings: such a handle writes nothing only for a rate or
 * channel count below 1 or an unknown format. NULL: out of memory. */
enum { VT_SRC_MAX_PLAN_BYTES = 268435456 }; /* 256 MiB: all a NewSRC resampler allocates */
VT_API VtSrc* NewSRC(int32_t inRate, int32_t outRate, int32_t inChannels, int32_t outChannels,
                     int32_t inFormat, int32_t outFormat, int32_t attenuationDb,
                     int32_t maxTransitionHz, int32_t baseLength);
/* 1 when NewSRC with these rates and settings changes the rate, 0 when its handle would write
 * nothing (the ratio rule above, settings below 1, or filters too long to build). Equal rates of
 * at least 1: 1 (no rate change is needed). Answered for one channel: the buffers grow with the
 * channel count, and a handle whose plan then exceeds VT_SRC_MAX_PLAN_BYTES writes nothing. */
VT_API int32_t SRC_supported(int32_t inRate, int32_t outRate, int32_t attenuationDb,
                             int32_t maxTransitionHz, int32_t baseLength);
/* Converts inputBytes of input; writes the output bytes and their count to *outputBytes (0 when
 * nothing is ready: output comes in blocks and starts after the filter delay). Size output for
 * at most (floor(inFrames * outRate / inRate) + K) * outChannels * outBytesPerSample bytes, where
 * inFrames = inputBytes / inBytesPerSample / inChannels, rounded up (a trailing partial frame
 * counts as one), and
 * K = 4 * outRate * ((baseLength + 16) / max(inRate, outRate) + 2 * D / maxTransitionHz) + 8,
 * D = (attenuationDb - 7.95) / 14.36 (0.9222 when attenuationDb <= 21); equal rates: K = 0.
 * Handles from NewSRC2: see SRC2_process. */
VT_API void SRC_process(VtSrc* h, const void* input, uint32_t inputBytes, void* output,
                        uint32_t* outputBytes);
/* Ends the stream: emits the tail, at most floor(all input frames since creation * outRate /
 * inRate) + 2 minus the frames written since creation, and never more than K + 2 frames. Equal
 * rates: nothing. The handle keeps working: later input follows the silence the flush appended. */
VT_API void SRC_flush(VtSrc* h, void* output, uint32_t* outputBytes);
VT_API void DeleteSRC(VtSrc* h); /* NULL: does nothing; also releases SRC2 handles */

/* ---- SRC2: high-quality resampler over byte buffers ---- */
/* Same byte-buffer converter, libsoxr changing the rate (every pair of rates): lowPrecision 0
 * gives 28-bit precision (double-precision engine), otherwise 20-bit. When the rates differ,
 * creating one sets the SRCM ready flag and deleting it clears the flag (equal rates build no
 * engine and leave the flag alone). The rate change takes whole frames: a trailing partial frame
 * of a call is dropped. A rate or channel count below 1 or an unknown format gives a handle whose
 * SRC2_process and SRC2_flush write nothing and set *outputBytes to 0. NULL: out of memory. */
VT_API VtSrc* NewSRC2(int32_t inRate, int32_t outRate, int32_t inChannels, int32_t outChannels,
                      int32_t inFormat, int32_t outFormat, int32_t lowPrecision);
/* gain (linear) and enable (0/1) for the output of SRC_* and SRC2_* handles: with enable set each
 * output sample is multiplied by gain and clipped to [-1, 1]. Initially off. */
VT_API void SRC2_normalize(VtSrc* h, double gain, uint8_t enable);
/* The same function as SRC_process. For SRC2 handles the frames written since creation or the
 * last flush never exceed floor(input frames since then * outRate / inRate) + 1: size the output
 * of a call for that total minus the frames already received since then. */
VT_API void SRC2_process(VtSrc* h, const void* input, uint32_t inputBytes, void* output,
                         uint32_t* outputBytes);
/* The same function as SRC_flush. For SRC2 handles the stream since creation or the last flush
 * totals trunc(input frames / (inRate / outRate) + 0.5) frames after it. */
VT_API void SRC2_flush(VtSrc* h, void* output, uint32_t* outputBytes);
VT_API void DeleteSRC2(VtSrc* h); /* the same function as DeleteSRC */

/* ---- SRCM: multichannel float resampler ---- */
typedef struct VtSrcm VtSrcm;
enum { VT_SRCM_OK = 0, VT_SRCM_NULL_HANDLE = 3 }; /* results of SRCM_process, _planar, _flush */
/* Sets the process-wide ready flag that NewSRCM needs and notes the processor's SSE3; returns 0.
 * NewSRC2 with different rates sets the flag too, and deleting that handle clears it: call
 * init_SRCM again after DeleteSRC2. */
VT_API int32_t init_SRCM(void);
VT_API void close_SRCM(void); /* clears the ready flag; existing handles keep working */
/* libsoxr converter for float samples. phaseResponse in percent (50 linear, 0 minimum), bandwidth
 * in percent of Nyquist (95 typical), allowAliasing 0/1, lowPrecision 0 (28-bit) or 1 (20-bit).
 * NULL: init_SRCM not called (or the flag cleared). An io ratio inRate / outRate above 5644.8 or
 * below 1 / 5644.8 (a rate of 0 included), a NaN or infinite phaseResponse or bandwidth, or
 * settings libsoxr rejects (such as phaseResponse outside 0..100 or bandwidth 100 or more), give
 * a handle that takes and produces nothing. */
VT_API VtSrcm* NewSRCM(uint32_t inRate, uint32_t outRate, uint32_t channels, double phaseResponse,
                       double bandwidth, uint32_t allowAliasing, uint32_t lowPrecision);
/* Interleaved frames: first hands out held output, then, if input is not NULL and room is left,
 * takes min(inFrames, 1048576 (times the io ratio when below 1)) frames and returns the output
 * that fits in outCapacity frames; the rest is held. *inDone (may be NULL) and *outDone receive
 * frames taken and written. NULL input: no new input. VT_SRCM_NULL_HANDLE for a NULL handle,
 * and also when memory ran out during the call (*inDone and *outDone still count what it did). */
VT_API int32_t SRCM_process(VtSrcm* h, const float* input, float* output, uint32_t inFrames,
                            uint32_t outCapacity, uint32_t* inDone, uint32_t* outDone);
/* The same with one buffer per channel (arrays of channels pointers). */
VT_API int32_t SRCM_process_planar(VtSrcm* h, const float* const* input, float* const* output,
                                   uint32_t inFrames, uint32_t outCapacity, uint32_t* inDone,
                                   uint32_t* outDone);
/* Ends the stream: the output since it began (or since the last flush) will total
 * trunc(input frames / io ratio + 0.5); drain it with SRCM_process(h, NULL, ...) until *outDone
 * is 0. Further input starts a new stream. VT_SRCM_NULL_HANDLE for a NULL handle (or no memory:
 * the tail may then come out short). */
VT_API int32_t SRCM_flush(VtSrcm* h);
VT_API void DeleteSRCM(VtSrcm* h); /* NULL: does nothing */

/* ---- Declicker: click removal ---- */
typedef struct VtDeclicker VtDeclicker;
/* Parameter slots; a changed value rebuilds the declicker at the next Declicker_process, which
 * drops the held audio and primes again (the first block of N frames gives no output). */
enum {
    VT_DECLICKER_THRESHOLD = 0, /* prediction error that marks a click, in standard deviations
                                   of the AR model's error (default 2) */
    VT_DECLICKER_MAX_GAP = 1,   /* largest distance between two marks that is bridged, samples
                                   (default 20; the value is truncated) */
    VT_DECLICKER_ORDER = 2,     /* order parameter q, 0..1000 (truncated; others ignored): AR
                                   order P = 3q + 2, frame N = 8P (default q = 100: P 302,
                                   N 2416); memory per channel about 8 (6P)^2 bytes (26 MB by
                                   default); a build that runs out of memory keeps the old one */
    VT_DECLICKER_PARAMS = 3
};
/* NULL when channels is not 1..8 (or memory runs out); sampleRate plays no part. */
VT_API VtDeclicker* NewDeclicker(int32_t sampleRate, int32_t channels);
/* Stores slot index (VT_DECLICKER_*); other indexes are ignored. NULL handle: nothing. */
VT_API void Declicker_setparam(VtDeclicker* h, int32_t index, float value);
/* Interleaved; works in blocks of N frames and delays by N frames. output must hold frames + N
 * frames and must not overlap input. Returns the frames written (0 until 2N frames have come
 * in); 0 for a NULL handle or a NULL buffer. */
VT_API int32_t Declicker_process(VtDeclicker* h, const float* input, float* output, int32_t frames);
/* Ends the stream: completes the pending block with samples from padding (up to N * channels
 * floats; NULL: silence) and writes all held audio; output must hold 2N frames. Returns the
 * valid frames written (the rest of the input); 0 for a NULL handle. */
VT_API int32_t Declicker_flush(VtDeclicker* h, const float* padding, float* output);
/* Drops the held audio and all history (the next block primes again); keeps the settings. */
VT_API void Declicker_reset(VtDeclicker* h);
/* N, the delay in frames of the current build (2416 by default); 0 for a NULL handle. */
VT_API int32_t Declicker_getdelay(VtDeclicker* h);
VT_API void DeleteDeclicker(VtDeclicker* h); /* NULL: does nothing */

/* ---- Denoise: spectral noise reduction with noise profiles ---- */
typedef struct VtDenoise VtDenoise;
/* Parameter slots; a switch is on when it equals 1 unless said otherwise. */
enum {
    VT_DENOISE_REDUCTION_DB = 0, /* removed part mixed back x 10^(-dB/10), dB (default 10) */
    VT_DENOISE_THRESHOLD_DB = 1, /* noise estimate x 10^(dB/10) before the gains (default 0) */
    VT_DENOISE_SMOOTHING_MS = 2, /* smoothing of rising bin power, ms; 0: off (default 150) */
    VT_DENOISE_MAX_OVERSUBTRACTION = 3, /* largest masking-driven factor; <= 1: off (default 5) */
    VT_DENOISE_TRANSIENT_SENSITIVITY =
        4,                           /* > 1: transient when flux > (5 - value) x mean (default 1) */
    VT_DENOISE_RESIDUAL_SHAPING = 5, /* residual-noise flattening, percent; 0: off (default 0) */
    VT_DENOISE_LEARN_PROFILE = 6,    /* on: frames averaged into the profile, output unchanged */
    VT_DENOISE_ADAPTIVE = 7,         /* on: profile tracked continuously, square-root gain */
    VT_DENOISE_RESET_PROFILE = 8,    /* on: learned state cleared; back to 0 after _process */
    VT_DENOISE_NOISE_ONLY = 9,       /* non-zero: output only what is removed (default 0) */
    VT_DENOISE_ENABLED = 10,         /* 0: cross-fade to the delayed input; else on (default 1) */
    VT_DENOISE_PARAMS = 11
};
/* Bytes of the host-kept noise-profile buffer: 32864, eight records of 4108 bytes (record c at
 * c * 4108: u32 1024, f32 frames averaged, f32 x 1025 noise powers; little-endian). */
VT_API uint32_t Denoise_getnpsize(void);
/* profileBuffer: Denoise_getnpsize() bytes, valid until DeleteDenoise, or NULL (no profile kept).
 * A record that does not hold 1024, a finite count >= 0 and 1025 finite powers >= 0 is ignored.
 * NULL when channels is not 1..8 or sampleRate <= 0 (or memory runs out). */
VT_API VtDenoise* NewDenoise(int32_t sampleRate, int32_t channels, void* profileBuffer);
/* Stores slot index (VT_DENOISE_*) for the next Denoise_process; others ignored. NULL: nothing. */
VT_API void Denoise_setparam(VtDenoise* h, int32_t index, float value);
/* Interleaved frames; output may be the same buffer as input. Output is the input delayed by
 * 2048 frames, whose first 2048 are dropped: returns the frames written (0 .. frames). frames < 0,
 * a NULL buffer with frames > 0, a NULL handle or memory running out: 0, nothing written. */
VT_API int32_t Denoise_process(VtDenoise* h, const float* input, float* output, int32_t frames);
/* Ends the stream: writes the frames still held (output holds 2048 frames), returns their number;
 * in all, a stream gives back as many frames as went in. NULL handle or output: 0. */
VT_API int32_t Denoise_flush(VtDenoise* h, float* output);
/* The next 2048 output frames are dropped again; the profile and all other state stay. */
VT_API void Denoise_reset(VtDenoise* h);
/* Saves every channel's profile into its record (unless the buffer is NULL), then releases. */
VT_API void DeleteDenoise(VtDenoise* h); /* NULL: does nothing */

/* ---- Matrix: channel up- and down-mixing between speaker layouts ---- */
/* Layouts are channel masks (front left 0x1, front right 0x2, front centre 0x4, LFE 0x8, back
 * left/right 0x10/0x20, left/right of centre 0x40/0x80, back centre 0x100, side left/right
 * 0x200/0x400, top 0x800..0x20000, stereo downmix 0x20000000/0x40000000, wide 0x80000000 and
 * 0x100000000); channel k of a buffer is the k-th set bit. Layout 0 means the default layout of
 * the channel count (1 mono, 2 stereo, 3 2.1, 4 4.0, 5 5.0, 6 5.1, 7 6.1, 8 7.1, 16
 * hexadecagonal). Matrices are doubles, row = output channel; the defaults are 64 x 64. */
typedef struct VtMatrix VtMatrix;
#define VT_MATRIX_SIZE 64
enum { VT_MATRIX_FAILED = -100 }; /* unusable layout or failed build */
/* Channels 1..64 (else NULL). matrix (may be NULL: default matrix of the layouts, scaled so that
 * no output row sums to more than 1) is read as row o at matrix[o * stride], as many rows and
 * columns as the layouts have channels (the channel counts where there is no layout). Layouts
 * given as int are sign-extended. An unusable layout without a matrix gives an object that
 * outputs silence; only channels the buffers have are mixed. */
VT_API VtMatrix* NewMatrix(int32_t inChannels, int32_t outChannels, int32_t inLayout,
                           int32_t outLayout, const double* matrix, int32_t stride);
/* interleaved; 0 */
VT_API int32_t Matrix_process(VtMatrix* h, float* out, const float* in, int32_t frames);
/* channel planes; 0 */
VT_API int32_t Matrix_process_planar(VtMatrix* h, float** out, float** in, int32_t frames);
/* Fill the 64 x 64 matrix (zeroed first) with the default mix; 0, or VT_MATRIX_FAILED (matrix all
 * zero). */
VT_API int32_t Matrix_getdefaultl(uint64_t inLayout, uint64_t outLayout, double* matrix);
/* default layouts of the counts */
VT_API int32_t Matrix_getdefaultc(int32_t inChannels, int32_t outChannels, double* matrix);
VT_API void DeleteMatrix(VtMatrix* h); /* NULL: does nothing */

#ifdef __cplusplus
}
#endif

#endif /* VELOTONE_VELOTONE_H */
