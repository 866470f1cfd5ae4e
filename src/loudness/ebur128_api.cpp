// The EBU R128 interface of libebur128, exported under its own names and forwarded to the system
// library.
//
// Our exports carry the same names as the dependency's, so a plain call to ebur128_init from here
// would be bound by the dynamic linker to the first definition in the global scope, which is this
// library's own export: the forwarder would call itself. Instead every function of the dependency
// is looked up once with dlsym on a handle of the dependency's own soname. A handle lookup
// searches that object first (then its dependencies), never the library that asked, whatever the
// load order or the host's own links, so it always lands in libebur128. Nothing here names the
// dependency's symbols directly, so that dlopen is what loads it; the handle is never closed.
#include "velotone/velotone.h"

#include <dlfcn.h>

#include <mutex>

namespace {

constexpr const char* kDependencySoname = "libebur128.so.1";

#define VT_EBUR128_FORWARDED(X)                                                                    \
    X(init)                                                                                        \
    X(destroy)                                                                                     \
    X(change_parameters)                                                                           \
    X(set_channel)                                                                                 \
    X(set_max_window)                                                                              \
    X(set_max_history)                                                                             \
    X(add_frames_short)                                                                            \
    X(add_frames_int)                                                                              \
    X(add_frames_float)                                                                            \
    X(add_frames_double)                                                                           \
    X(loudness_global)                                                                             \
    X(loudness_global_multiple)                                                                    \
    X(loudness_momentary)                                                                          \
    X(loudness_shortterm)                                                                          \
    X(loudness_window)                                                                             \
    X(loudness_range)                                                                              \
    X(loudness_range_multiple)                                                                     \
    X(relative_threshold)                                                                          \
    X(sample_peak)                                                                                 \
    X(prev_sample_peak)                                                                            \
    X(true_peak)                                                                                   \
    X(prev_true_peak)

struct Dependency {
#define VT_EBUR128_SLOT(name) decltype(&::ebur128_##name) name = nullptr;
    VT_EBUR128_FORWARDED(VT_EBUR128_SLOT)
#undef VT_EBUR128_SLOT
};

Dependency load() noexcept {
    Dependency d;
    void* lib = dlopen(kDependencySoname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        return d; // every forwarder then reports an error
#define VT_EBUR128_RESOLVE(name)                                                                   \
    d.name = reinterpret_cast<decltype(&::ebur128_##name)>(dlsym(lib, "ebur128_" #name));
    VT_EBUR128_FORWARDED(VT_EBUR128_RESOLVE)
#undef VT_EBUR128_RESOLVE
    return d;
}

const Dependency& dep() noexcept {
    static const Dependency d = load();
    return d;
}

constexpr int kUnavailable = EBUR128_ERROR_NOMEM;

// Below twice the K-weighting shelf (1682 Hz) the dependency's filters are unstable, and at the
// lowest rates it accepts (16, 17 Hz) it writes past its filter state.
constexpr unsigned long kMinSampleRate = VT_EBUR128_MIN_SAMPLERATE;

// The installed dependency (1.2.6) sizes the buffer of ebur128_set_max_window from the window in
// milliseconds times the rate, a thousand times what 1.2.4 allocates; the window cannot be
// translated, since the dependency raises it to the mode's minimum and checks loudness_window
// against it. Windows whose buffer would exceed this are refused.
constexpr double kMaxWindowBufferBytes = VT_EBUR128_MAX_WINDOW_BUFFER;

// ebur128_init fills process-wide tables without a lock; states made on different threads must
// not race on them.
std::mutex gInitLock;

} // namespace

extern "C" {

// The interface level this library promises, whatever patch release is installed.
VT_API void ebur128_get_version(int* major, int* minor, int* patch) {
    if (major != nullptr)
        *major = 1;
    if (minor != nullptr)
        *minor = 2;
    if (patch != nullptr)
        *patch = 4;
}

VT_API ebur128_state* ebur128_init(unsigned int channels, unsigned long samplerate, int mode) {
    if (dep().init == nullptr || samplerate < kMinSampleRate)
        return nullptr;
    try {
        const std::lock_guard<std::mutex> lock(gInitLock);
        return dep().init(channels, samplerate, mode);
    } catch (...) {
        return nullptr; // the lock could not be taken
    }
}

VT_API void ebur128_destroy(ebur128_state** st) {
    if (dep().destroy && st != nullptr && *st != nullptr)
        dep().destroy(st);
}

VT_API int ebur128_change_parameters(ebur128_state* st, unsigned int channels,
                                     unsigned long samplerate) {
    if (dep().change_parameters == nullptr)
        return kUnavailable;
    // The dependency's own answer to a rate it refuses; here before it touches the state.
    if (samplerate < kMinSampleRate)
        return EBUR128_ERROR_NOMEM;
    return dep().change_parameters(st, channels, samplerate);
}

VT_API int ebur128_set_max_window(ebur128_state* st, unsigned long window) {
    if (dep().set_max_window == nullptr)
        return kUnavailable;
    if (st != nullptr) {
        // Up to the mode's own window the dependency allocates nothing more.
        const unsigned long modeWindow = (st->mode & EBUR128_MODE_S) == EBUR128_MODE_S ? 3000 : 400;
        if (window > modeWindow &&
            double(window) * double(st->samplerate) * double(st->channels) * 8.0 >
                kMaxWindowBufferBytes)
            return EBUR128_ERROR_NOMEM;
    }
    return dep().set_max_window(st, window);
}

// The remaining functions return an int code; each forwards unchanged.
#define VT_EBUR128_INT_FORWARDER(name, params, args)                                               \
    VT_API int ebur128_##name params {                                                             \
        return dep().name ? dep().name args : kUnavailable;                                        \
    }

VT_EBUR128_INT_FORWARDER(set_channel, (ebur128_state * st, unsigned int channel_number, int value),
                         (st, channel_number, value))
VT_EBUR128_INT_FORWARDER(set_max_history, (ebur128_state * st, unsigned long history),
                         (st, history))
VT_EBUR128_INT_FORWARDER(add_frames_short, (ebur128_state * st, const short* src, size_t frames),
                         (st, src, frames))
VT_EBUR128_INT_FORWARDER(add_frames_int, (ebur128_state * st, const int* src, size_t frames),
                         (st, src, frames))
VT_EBUR128_INT_FORWARDER(add_frames_float, (ebur128_state * st, const float* src, size_t frames),
                         (st, src, frames))
VT_EBUR128_INT_FORWARDER(add_frames_double, (ebur128_state * st, const double* src, size_t frames),
                         (st, src, frames))
VT_EBUR128_INT_FORWARDER(loudness_global, (ebur128_state * st, double* out), (st, out))
VT_EBUR128_INT_FORWARDER(loudness_global_multiple, (ebur128_state * *sts, size_t size, double* out),
                         (sts, size, out))
VT_EBUR128_INT_FORWARDER(loudness_momentary, (ebur128_state * st, double* out), (st, out))
VT_EBUR128_INT_FORWARDER(loudness_shortterm, (ebur128_state * st, double* out), (st, out))
VT_EBUR128_INT_FORWARDER(loudness_window, (ebur128_state * st, unsigned long window, double* out),
                         (st, window, out))
VT_EBUR128_INT_FORWARDER(loudness_range, (ebur128_state * st, double* out), (st, out))
VT_EBUR128_INT_FORWARDER(loudness_range_multiple, (ebur128_state * *sts, size_t size, double* out),
                         (sts, size, out))
VT_EBUR128_INT_FORWARDER(relative_threshold, (ebur128_state * st, double* out), (st, out))
VT_EBUR128_INT_FORWARDER(sample_peak,
                         (ebur128_state * st, unsigned int channel_number, double* out),
                         (st, channel_number, out))
VT_EBUR128_INT_FORWARDER(prev_sample_peak,
                         (ebur128_state * st, unsigned int channel_number, double* out),
                         (st, channel_number, out))
VT_EBUR128_INT_FORWARDER(true_peak, (ebur128_state * st, unsigned int channel_number, double* out),
                         (st, channel_number, out))
VT_EBUR128_INT_FORWARDER(prev_true_peak,
                         (ebur128_state * st, unsigned int channel_number, double* out),
                         (st, channel_number, out))

#undef VT_EBUR128_INT_FORWARDER

} // extern "C"
