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
typedef struct VtSrc VtSrc; /* one handle type for SRC and SRC2 */
/* Converts interleaved byte buffers from inRate, inChannels, inFormat (VT_FORMAT_*) to outRate,
 * outChannels, outFormat. Channels: equal, 2 -> 1 (pairs averaged) or 1 -> 2 (duplicated).
 * attenuationDb: stop-band rejection (140 recommended); maxTransitionHz: widest transition band
 * (2000 recommended); baseLength: starting filter length, doubled as the width needs (1023
 * recommended). Supported ratios: with g = gcd(inRate, outRate), the smaller rate / g must be 1,
 * even or a multiple of 3 (44100 <-> 48000, 44100 <-> 22050, ...). Any other ratio, a rate or
 * channel count below 1, maxTransitionHz or baseLength below 1, or an unknown format gives a handle
 * whose SRC_process and SRC_flush write nothing and set *outputBytes to 0. NULL: out of memory. */
VT_API VtSrc* NewSRC(int32_t inRate, int32_t outRate, int32_t inChannels, int32_t outChannels,
                     int32_t inFormat, int32_t outFormat, int32_t attenuationDb,
                     int32_t maxTransitionHz, int32_t baseLength);
/* Converts inputBytes of input; writes the output bytes and their count to *outputBytes (0 when
 * nothing is ready: output comes in blocks and starts after the filter delay). Size output for
 * at most (floor(inFrames * outRate / inRate) + K) * outChannels * outBytesPerSample bytes, where
 * inFrames = inputBytes / inBytesPerSample / inChannels and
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
 * gives 28-bit precision (double-precision engine), otherwise 20-bit. Creating one sets the SRCM
 * ready flag; deleting one clears it. NULL: out of memory. */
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
 * NewSRC2 sets the flag too, and DeleteSRC2 clears it: call init_SRCM again after DeleteSRC2. */
VT_API int32_t init_SRCM(void);
VT_API void close_SRCM(void); /* clears the ready flag; existing handles keep working */
/* libsoxr converter for float samples. phaseResponse in percent (50 linear, 0 minimum), bandwidth
 * in percent of Nyquist (95 typical), allowAliasing 0/1, lowPrecision 0 (28-bit) or 1 (20-bit).
 * NULL: init_SRCM not called (or the flag cleared). An io ratio inRate / outRate above 5644.8 or
 * below 1 / 5644.8, or settings libsoxr rejects, give a handle that takes and produces nothing. */
VT_API VtSrcm* NewSRCM(uint32_t inRate, uint32_t outRate, uint32_t channels, double phaseResponse,
                       double bandwidth, uint32_t allowAliasing, uint32_t lowPrecision);
/* Interleaved frames: first hands out held output, then, if input is not NULL and room is left,
 * takes min(inFrames, 1048576 (times the io ratio when below 1)) frames and returns the output
 * that fits in outCapacity frames; the rest is held. *inDone (may be NULL) and *outDone receive
 * frames taken and written. NULL input: no new input. VT_SRCM_NULL_HANDLE for a NULL handle
 * (and when memory runs out). */
VT_API int32_t SRCM_process(VtSrcm* h, const float* input, float* output, uint32_t inFrames,
                            uint32_t outCapacity, uint32_t* inDone, uint32_t* outDone);
/* The same with one buffer per channel (arrays of channels pointers). */
VT_API int32_t SRCM_process_planar(VtSrcm* h, const float* const* input, float* const* output,
                                   uint32_t inFrames, uint32_t outCapacity, uint32_t* inDone,
                                   uint32_t* outDone);
/* Ends the stream: the output since it began (or since the last flush) will total
 * trunc(input frames / io ratio + 0.5); drain it with SRCM_process(h, NULL, ...) until *outDone
 * is 0. Further input starts a new stream. VT_SRCM_NULL_HANDLE for a NULL handle (or no memory). */
VT_API int32_t SRCM_flush(VtSrcm* h);
VT_API void DeleteSRCM(VtSrcm* h); /* NULL: does nothing */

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
