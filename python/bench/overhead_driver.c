/* The C side of bench/overhead.py: the same calls as the Python functions, timed in C.
 * usage: overhead_driver INPUT.f32 FRAMES OP REPS  (interleaved stereo float32 at 44100 Hz)
 * prints the fastest of REPS runs in nanoseconds. */
#define _POSIX_C_SOURCE 199309L
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <velotone/velotone.h>

enum { C = 2, RATE = 44100, BLOCK = 4096 };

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

static int32_t readInput(float* out, int32_t frames, void* user) {
    (void)user;
    long n = g_frames - g_pos;
    if (n > frames) n = frames;
    if (n < 0) n = 0;
    memcpy(out, g_in + g_pos * C, (size_t)n * C * sizeof(float));
    memset(out + n * C, 0, (size_t)(frames - n) * C * sizeof(float));
    g_pos += n;
    return frames;
}

static void stretch(void) {
    g_pos = 0;
    VtTensionDSP* h = NewTensionDSP(C, (float)RATE, VT_TENSION_MODE_FOUR_BANDS,
                                    VT_TENSION_QUALITY_NORMAL, readInput, NULL);
    TensionDSP_set(h, VT_TENSION_DURATION, 1.25);
    TensionDSP_set(h, VT_TENSION_PITCH, 1.0);
    TensionDSP_set(h, VT_TENSION_FORMANT, 1.0);
    TensionDSP_set(h, VT_TENSION_GAIN_DB, 0.0);
    const long total = lround((double)g_frames * 1.25);
    for (long w = 0; w < total;) {
        int32_t want = (int32_t)(total - w < BLOCK ? total - w : BLOCK);
        TensionDSP_process(h, g_out + w * C, want);
        w += want;
    }
    DeleteTensionDSP(h);
}

static void resample(void) {
    init_SRCM();
    VtSrcm* h = NewSRCM(RATE, 48000, C, 50.0, 95.0, 0, 0);
    uint32_t in = 0, out = 0;
    long taken = 0, made = 0;
    while (taken < g_frames || out > 0) {
        uint32_t n = (uint32_t)(g_frames - taken);
        SRCM_process(h, n ? g_in + taken * C : NULL, g_out + made * C, n, 1u << 22, &in, &out);
        taken += in;
        made += out;
        if (n == 0 && out == 0) break;
    }
    SRCM_flush(h);
    do {
        SRCM_process(h, NULL, g_out + made * C, 0, 1u << 22, NULL, &out);
        made += out;
    } while (out > 0);
    DeleteSRCM(h);
}

static void loudness(void) {
    ebur128_state* st = ebur128_init(C, RATE, EBUR128_MODE_I | EBUR128_MODE_LRA |
                                                  EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
    VtLoudness* rg = NewLoudness(C, RATE);
    for (long i = 0; i < g_frames; i += BLOCK) {
        long n = g_frames - i < BLOCK ? g_frames - i : BLOCK;
        ebur128_add_frames_float(st, g_in + i * C, (size_t)n);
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

static VtLimiter* g_limiter;
static void limiter(void) {
    for (long i = 0; i < g_frames; i += BLOCK) {
        long n = g_frames - i < BLOCK ? g_frames - i : BLOCK;
        Limiter_process(g_limiter, g_in + i * C, g_out2 + i * C, (uint32_t)n);
    }
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    g_frames = atol(argv[2]);
    int reps = atoi(argv[4]);
    float* in = malloc((size_t)g_frames * C * sizeof(float));
    FILE* f = fopen(argv[1], "rb");
    if (!f || fread(in, sizeof(float) * C, (size_t)g_frames, f) != (size_t)g_frames) return 3;
    fclose(f);
    g_in = in;
    g_out = malloc((size_t)g_frames * C * sizeof(float) * 2);
    g_out2 = malloc((size_t)g_frames * C * sizeof(float));
    g_limiter = NewLimiter(RATE, C);
    Limiter_setparam(g_limiter, VT_LIMITER_THRESHOLD_DB, -6.0f);
    void (*op)(void) = strcmp(argv[3], "stretch") == 0    ? stretch
                       : strcmp(argv[3], "resample") == 0 ? resample
                       : strcmp(argv[3], "loudness") == 0 ? loudness
                                                          : limiter;
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        double t = now();
        op();
        t = now() - t;
        if (t < best) best = t;
    }
    printf("%.0f\n", best);
    DeleteLimiter(g_limiter);
    return 0;
}
