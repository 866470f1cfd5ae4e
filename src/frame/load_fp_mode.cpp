// Keeps loading the library from changing the loading thread's floating-point mode.
//
// Debian's libSoundTouch.so.1 was linked with fast-math start-up code: its load-time constructor
// sets flush-to-zero and denormals-are-zero in MXCSR. Our results are defined for the host's
// mode, and a host must not find its denormal arithmetic changed by loading us.
//
// The value to restore is read during relocation: the dynamic loader applies every IRELATIVE
// relocation of a load step (resolving the indirect function below) before it runs any
// constructor of that step, so the resolver sees MXCSR as the host left it. Our constructor runs
// after those of our dependencies and puts the control bits back. The status flags stay as they
// are: they record arithmetic that really happened. This holds for dlopen, for link-time loading,
// and for executables that link the objects directly.

#include <xmmintrin.h>

#if defined(__ELF__) && defined(__GLIBC__)

namespace {

// Exception flags (bits 0-5); every other bit of MXCSR is mode: DAZ, masks, rounding, FTZ.
constexpr unsigned kMxcsrStatusBits = 0x3fu;

unsigned gMxcsrAtLoad = 0;
bool gMxcsrSeen = false;

} // namespace

extern "C" {

__attribute__((visibility("hidden"))) void velotone_fp_mode_probe_target() {}

// Runs inside the dynamic loader, possibly before this object's other relocations and before the
// sanitizer runtimes start: it touches only a register and this file's own statics.
__attribute__((visibility("hidden"),
               no_sanitize("address", "undefined"))) void (*velotone_fp_mode_capture())() {
    gMxcsrAtLoad = _mm_getcsr();
    gMxcsrSeen = true;
    return &velotone_fp_mode_probe_target;
}

__attribute__((visibility("hidden"), ifunc("velotone_fp_mode_capture"))) void
velotone_fp_mode_probe();

} // extern "C"

namespace {

// The address in a data slot makes the linker emit an IRELATIVE relocation, which the loader
// resolves eagerly, also under lazy binding.
__attribute__((used)) void (*volatile gFpModeProbe)() = &velotone_fp_mode_probe;

// Priority 101: before this library's other constructors, none of which may see the changed mode.
__attribute__((constructor(101))) void restoreLoadFpMode() {
    if (!gMxcsrSeen)
        return;
    const unsigned now = _mm_getcsr();
    const unsigned restored = (now & kMxcsrStatusBits) | (gMxcsrAtLoad & ~kMxcsrStatusBits);
    if (restored != now)
        _mm_setcsr(restored);
}

} // namespace

#endif
