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
#include <stdbool.h>
/* SoundTouch behind the handle. Factors: tempo 1 + 0.01 x percent, rate 1 + 0.01 x percent,
 * pitch 2^(semitones / 12). Refusals (SoundTouch's: rate above 192000 Hz, channels outside 1..16,
 * input before rate and channels are set; ours: a tempo, pitch or rate factor that is not a
 * positive finite number, such as tempo -100 %) are contained: the call returns and changes
 * nothing further. Frames are interleaved; only DeleteDSP accepts NULL. */
typedef struct VtDSP VtDSP;
VT_API VtDSP* NewDSP(void);                                                   /* NULL: out of memory */
/* Applies in order: sample rate (only when > 0), channels, tempo, pitch, rate, quick seek,
 * anti-alias filter; a refused step ends the sequence there. Required before DSP_putsamples. */
VT_API void DSP_init(VtDSP* h, int32_t sampleRate, int32_t channels, float tempoPercent,
                     float pitchSemitones, float ratePercent, bool quickSeek, bool antiAlias);
VT_API void DSP_tempo(VtDSP* h, float tempoPercent);    /* duration change, pitch kept */
VT_API void DSP_pitch(VtDSP* h, float pitchSemitones);  /* pitch change, duration kept */
VT_API void DSP_speed(VtDSP* h, float ratePercent);     /* playback speed: both change */
VT_API void DSP_putsamples(VtDSP* h, const float* samples, int32_t frames); /* frames <= 0: nothing */
VT_API int32_t DSP_getsamples(VtDSP* h, float* out, int32_t maxFrames);   /* frames written; 0 when empty */
VT_API void DSP_flush(VtDSP* h);  /* processes the remaining input; read the tail with DSP_getsamples */
VT_API void DSP_clear(VtDSP* h);  /* discards all buffered input and output */
/* The one deleting entry of the DSP, BPM, BPM2 and Loudness handles: each of these names accepts
 * a handle of any of the four families. NULL does nothing. */
VT_API void DeleteDSP(void* handle);

/* ---- TensionDSP: multi-band time-stretch, pitch-shift and pitch correction (pull interface) ---- */
/* @TENSIONDSP@ */

/* ---- BPM: tempo detector ---- */
/* SoundTouch's beat detector; interleaved frames; the whole track is written, then asked once or
 * more (later writes continue the same analysis). */
typedef struct VtBPM VtBPM;
VT_API VtBPM* NewBPM(int32_t channels, int32_t sampleRate); /* NULL: rate below 1000 Hz (or below SoundTouch's limit), channels < 1 */
VT_API void BPM_write(VtBPM* h, const float* samples, int32_t frames); /* NULL handle, frames <= 0: nothing */
VT_API float BPM_value(VtBPM* h);                        /* beats per minute; 0: none found or NULL handle */
VT_API void DeleteBPM(void* handle);                     /* shared deleting entry (see DeleteDSP) */

/* ---- BPM2: beat tracker ---- */
/* @BPM2@ */

/* ---- KeyDetector: musical key ---- */
/* @KEYDETECTOR@ */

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
 * the system libebur128. ebur128_get_version reports 1, 2, 4. */
#include <ebur128.h>
VT_API void ebur128_get_version(int* major, int* minor, int* patch);
VT_API ebur128_state* ebur128_init(unsigned int channels, unsigned long samplerate, int mode); /* NULL on failure */
VT_API void ebur128_destroy(ebur128_state** st);
VT_API int ebur128_change_parameters(ebur128_state* st, unsigned int channels, unsigned long samplerate);
VT_API int ebur128_set_channel(ebur128_state* st, unsigned int channel_number, int value);
VT_API int ebur128_set_max_window(ebur128_state* st, unsigned long window);   /* ms */
VT_API int ebur128_set_max_history(ebur128_state* st, unsigned long history); /* ms */
VT_API int ebur128_add_frames_short(ebur128_state* st, const short* src, size_t frames);
VT_API int ebur128_add_frames_int(ebur128_state* st, const int* src, size_t frames);
VT_API int ebur128_add_frames_float(ebur128_state* st, const float* src, size_t frames);
VT_API int ebur128_add_frames_double(ebur128_state* st, const double* src, size_t frames);
VT_API int ebur128_loudness_global(ebur128_state* st, double* out);          /* LUFS */
VT_API int ebur128_loudness_global_multiple(ebur128_state** sts, size_t size, double* out);
VT_API int ebur128_loudness_momentary(ebur128_state* st, double* out);       /* last 400 ms */
VT_API int ebur128_loudness_shortterm(ebur128_state* st, double* out);       /* last 3 s */
VT_API int ebur128_loudness_window(ebur128_state* st, unsigned long window, double* out); /* window in ms */
VT_API int ebur128_loudness_range(ebur128_state* st, double* out);           /* LU */
VT_API int ebur128_loudness_range_multiple(ebur128_state** sts, size_t size, double* out);
VT_API int ebur128_relative_threshold(ebur128_state* st, double* out);
VT_API int ebur128_sample_peak(ebur128_state* st, unsigned int channel_number, double* out);
VT_API int ebur128_prev_sample_peak(ebur128_state* st, unsigned int channel_number, double* out);
VT_API int ebur128_true_peak(ebur128_state* st, unsigned int channel_number, double* out);
VT_API int ebur128_prev_true_peak(ebur128_state* st, unsigned int channel_number, double* out);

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
VT_API int32_t Matrix_process(VtMatrix* h, float* out, const float* in, int32_t frames); /* interleaved; 0 */
VT_API int32_t Matrix_process_planar(VtMatrix* h, float** out, float** in, int32_t frames); /* channel planes; 0 */
/* Fill the 64 x 64 matrix (zeroed first) with the default mix; 0, or VT_MATRIX_FAILED (matrix all zero). */
VT_API int32_t Matrix_getdefaultl(uint64_t inLayout, uint64_t outLayout, double* matrix);
VT_API int32_t Matrix_getdefaultc(int32_t inChannels, int32_t outChannels, double* matrix); /* default layouts of the counts */
VT_API void DeleteMatrix(VtMatrix* h); /* NULL: does nothing */

#ifdef __cplusplus
}
#endif

#endif /* VELOTONE_VELOTONE_H */
