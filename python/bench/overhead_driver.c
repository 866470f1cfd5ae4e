/* The C side of bench/overhead.py: the same calls as the Python functions, timed in C. Built
 * as a shared library and called through ctypes, so both sides run in one process and can
 * alternate: bench_setup(interleaved stereo at 44100 Hz, frames), then bench_run(op) returns
 * the nanoseconds of one run (0 stretch, 1 resample, 2 loudness, 3 limiter in 4096 blocks). */
#define _POSIX_C_SOURCE 199309L
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <velotone/velotone.h>

enum { C = 2, RATE = 44100, BLOCK = 4096 };

/* Borrowed from the caller of bench_setup, not copied: the buffer must stay alive and unchanged
   while bench_run is in use. */
static const float* g_in;
static long g_frames;
static long g_pos;
static float* g_out;
static float* g_out2;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* Reports the full count even past the end and fills up with zeros, so the engine gets no short
   read: with 100 frames left and 512 asked for, 100 are copied and 412 zeroed. */
static int32_t readInput(float* out, int32_t frames, void* user) {
    (void)user;
    long n = g_frames - g_pos;
    if (n > frames)
        n = frames;
    if (n < 0)
        n = 0;
    memcpy(out, g_in + g_pos * C, (size_t)n * C * sizeof(float));
    memset(out + n * C, 0, (size_t)(frames - n) * C * sizeof(float));
    g_pos += n;
    return frames;
}

static void stretch(void) {
    /* Rewinds the input; otherwise a second run would begin where the first one stopped reading. */
    g_pos = 0;
    VtTensionDSP* h = NewTensionDSP(C, (float)RATE, VT_TENSION_MODE_FOUR_BANDS,
                                    VT_TENSION_QUALITY_NORMAL, readInput, NULL);
    TensionDSP_set(h, VT_TENSION_DURATION, 1.25);
    TensionDSP_set(h, VT_TENSION_PITCH, 1.0);
    TensionDSP_set(h, VT_TENSION_FORMANT, 1.0);
    TensionDSP_set(h, VT_TENSION_GAIN_DB, 0.0);
    /* 44100 input frames give 55125 output frames, written as 13 blocks of 4096 and a last one of
       1877. */
    const long total = lround((double)g_frames * 1.25);
    for (long w = 0; w < total;) {
        int32_t want = (int32_t)(total - w < BLOCK ? total - w : BLOCK);
        TensionDSP_process(h, g_out + w * C, want);
        w += want;
    }
    DeleteTensionDSP(h);
}

/* The extension's call pattern: each call gets room for its share of output. */
static long drain(VtSrcm* h, const float* in, long frames, long made) {
    /* `made` is the frame offset into g_out and comes back advanced, so the drain after SRCM_flush
       appends to the first one. The loop ends on a call without output once the input is used up
       or none of it was taken. */
    for (;;) {
        uint32_t n = (uint32_t)(frames < (1 << 20) ? frames : (1 << 20));
        double want = (double)n * 48000 / RATE + 4096;
        uint32_t cap = (uint32_t)(want < (1 << 22) ? want : (1 << 22));
        uint32_t inDone = 0, outDone = 0;
        SRCM_process(h, frames > 0 ? in : NULL, g_out + made * C, n, cap, &inDone, &outDone);
        made += outDone;
        in += (size_t)inDone * C;
        frames -= inDone;
        if (outDone == 0 && (frames == 0 || inDone == 0))
            return made;
    }
}

static void resample(void) {
    init_SRCM();
    VtSrcm* h = NewSRCM(RATE, 48000, C, 50.0, 95.0, 0, 0);
    long made = drain(h, g_in, g_frames, 0);
    SRCM_flush(h);
    drain(h, NULL, 0, made);
    DeleteSRCM(h);
}

static void loudness(void) {
    ebur128_state* st = ebur128_init(C, RATE,
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK |
                                         EBUR128_MODE_TRUE_PEAK);
    VtLoudness* rg = NewLoudness(C, RATE);
    for (long i = 0; i < g_frames; i += BLOCK) {
        long n = g_frames - i < BLOCK ? g_frames - i : BLOCK;
        ebur128_add_frames_float(st, g_in + i * C, (size_t)n);
        /* This meter counts samples over both channels, while ebur128 counts frames. */
        Loudness_write(rg, g_in + i * C, (uint32_t)(n * C));
    }
    double v;
    volatile float g = Loudness_value(rg);
    (void)g;
    ebur128_loudness_global(st, &v);
    ebur128_loudness_range(st, &v);
    for (unsigned c = 0; c < C; ++c) {
        ebur128_sample_peak(st, c, &v);
        ebur128_true_peak(st, c, &v);
    }
    ebur128_destroy(&st);
    DeleteLoudness(rg);
}

/* Built in bench_setup and kept between runs, so the timing covers processing alone and the
   limiter's state carries over. */
static VtLimiter* g_limiter;
static void limiter(void) {
    for (long i = 0; i < g_frames; i += BLOCK) {
        long n = g_frames - i < BLOCK ? g_frames - i : BLOCK;
        Limiter_process(g_limiter, g_in + i * C, g_out2 + i * C, (uint32_t)n);
    }
}

void bench_setup(const float* in, long frames) {
    g_in = in;
    g_frames = frames;
    free(g_out);
    free(g_out2);
    /* Twice the input length covers the stretch factor of 1.25 and the resampler's 48000 / 44100,
       about 1.09. */
    g_out = malloc((size_t)frames * C * sizeof(float) * 2);
    g_out2 = malloc((size_t)frames * C * sizeof(float));
    DeleteLimiter(g_limiter);
    g_limiter = NewLimiter(RATE, C);
    Limiter_setparam(g_limiter, VT_LIMITER_THRESHOLD_DB, -6.0f);
}

/* op indexes the table directly, so it must be 0 to 3, and bench_setup has to run first. */
double bench_run(int op) {
    void (*const ops[])(void) = {stretch, resample, loudness, limiter};
    double t = now();
    ops[op]();
    return now() - t;
}
