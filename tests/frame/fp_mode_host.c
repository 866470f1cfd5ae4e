/* A host that checks loading the library leaves its floating-point mode (MXCSR) alone.
 *   fp_mode_host LIBRARY default|ftz now|lazy   dlopen LIBRARY from that mode and binding
 *   fp_mode_linked                              linked at build time: main starts in the default mode
 * A dependency of the library (Debian's SoundTouch) sets FTZ and DAZ when it is loaded. */
#include <stdio.h>
#include <string.h>
#include <xmmintrin.h>

#define FTZ_DAZ 0x8040u
#define STATUS_FLAGS 0x3fu

#ifdef VELOTONE_FP_MODE_LINKED
#include <velotone/velotone.h>

int main(void) {
    const unsigned at_start = _mm_getcsr();
    volatile float tiny = 1e-39f, one = 1.0f;
    const float product = tiny * one;
    DeleteLimiter(NULL); /* keeps the library a real dependency */
    if ((at_start & FTZ_DAZ) != 0 || product == 0.0f) {
        fprintf(stderr, "main started with MXCSR %08x (denormal product %g)\n", at_start, (double)product);
        return 1;
    }
    return 0;
}

#else
#include <dlfcn.h>

int main(int argc, char** argv) {
    if (argc != 4 || (strcmp(argv[2], "default") != 0 && strcmp(argv[2], "ftz") != 0) ||
        (strcmp(argv[3], "now") != 0 && strcmp(argv[3], "lazy") != 0)) {
        fprintf(stderr, "usage: %s LIBRARY default|ftz now|lazy\n", argv[0]);
        return 2;
    }
    if (strcmp(argv[2], "ftz") == 0)
        _mm_setcsr(_mm_getcsr() | FTZ_DAZ);
    else
        _mm_setcsr(_mm_getcsr() & ~FTZ_DAZ);
    const unsigned before = _mm_getcsr();
    void* lib = dlopen(argv[1], strcmp(argv[3], "now") == 0 ? RTLD_NOW : RTLD_LAZY);
    const unsigned after = _mm_getcsr();
    if (lib == NULL) {
        fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 1;
    }
    /* Status flags may be raised by arithmetic in constructors; the mode must not change. */
    if ((before & ~STATUS_FLAGS) != (after & ~STATUS_FLAGS)) {
        fprintf(stderr, "MXCSR %08x before dlopen, %08x after\n", before, after);
        return 1;
    }
    return 0;
}
#endif
