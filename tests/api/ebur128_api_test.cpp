// The EBU R128 functions exported by the library: they must reach the system libebur128 (not call
// themselves) and behave exactly as its functions of the same names.
#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

// Loads the system library once and keeps the handle for the whole run, as the function pointers
// taken from it must stay valid. It is null when loading fails, so the tests that use it check it
// first.
void* dependency() {
    static void* lib = dlopen("libebur128.so.1", RTLD_NOW | RTLD_LOCAL);
    return lib;
}

// Looks a function up in the dependency itself. Writing the bare name in this test would reach the
// library's own export instead. F must be the matching function pointer type, since nothing checks
// the cast; a missing name gives null.
template <class F> F real(const char* name) {
    return reinterpret_cast<F>(dlsym(dependency(), name));
}

// Path of the loaded object that contains the address, used to tell the two libraries apart. An
// unknown address gives an empty string, which makes the searches below fail.
std::string objectOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

} // namespace

TEST(Ebur128Api, ReportsInterfaceLevel124) {
    int major = 0, minor = 0, patch = 0;
    ebur128_get_version(&major, &minor, &patch);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(patch, 4);
}

TEST(Ebur128Api, Tech3341Case1StereoSineAtMinus23dBFS) {
    ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_I);
    ASSERT_NE(st, nullptr);
    // 20 seconds of stereo with a peak of 10^(-23/20) = 0.0708 in both channels. The calls take
    // frames, hence x.size() / 2.
    const std::vector<float> x =
        testsupport::sine(1000, 48000, 48000 * 20, std::pow(10.0, -23.0 / 20), 2);
    ASSERT_EQ(ebur128_add_frames_float(st, x.data(), x.size() / 2), EBUR128_SUCCESS);
    double lufs = 0;
    ASSERT_EQ(ebur128_loudness_global(st, &lufs), EBUR128_SUCCESS);
    EXPECT_NEAR(lufs, -23.0, 0.1);
    ebur128_destroy(&st);
    // Destroy takes the address of the pointer and sets it to null, so the caller keeps no stale
    // state.
    EXPECT_EQ(st, nullptr);
}

TEST(Ebur128Api, ForwardersReachTheSystemLibrary) {
    // This has to come before any lookup: glibc takes a null handle for RTLD_DEFAULT, and dlsym
    // would then search globally and could return the very export under test.
    ASSERT_NE(dependency(), nullptr) << "libebur128.so.1 is not loaded with the library";
    // decltype takes the signature from the header, so the pointer type cannot drift from the
    // declaration.
    auto realInit = real<decltype(&ebur128_init)>("ebur128_init");
    auto realGlobal = real<decltype(&ebur128_loudness_global)>("ebur128_loudness_global");
    auto realDestroy = real<decltype(&ebur128_destroy)>("ebur128_destroy");
    ASSERT_NE(realInit, nullptr);
    // Our export and the dependency's function are different code in different objects.
    EXPECT_NE(reinterpret_cast<void*>(realInit), reinterpret_cast<void*>(&ebur128_init));
    EXPECT_NE(objectOf(reinterpret_cast<void*>(&ebur128_init)).find("libvelotone"),
              std::string::npos);
    EXPECT_NE(objectOf(reinterpret_cast<void*>(realInit)).find("libebur128"), std::string::npos);
    // States pass freely between the two: ours are the dependency's own.
    const std::vector<float> x = testsupport::noise(48000 * 2 * 2, 0.2, 5);
    ebur128_state* ours = ebur128_init(2, 48000, EBUR128_MODE_I);
    ebur128_state* theirs = realInit(2, 48000, EBUR128_MODE_I);
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    ASSERT_EQ(ebur128_add_frames_float(ours, x.data(), x.size() / 2), EBUR128_SUCCESS);
    ASSERT_EQ(ebur128_add_frames_float(theirs, x.data(), x.size() / 2), EBUR128_SUCCESS);
    double a = 0, b = 0;
    // The queries are crossed on purpose: the dependency reads the state made by the export and
    // the export reads the dependency's. This only works if both share one layout.
    EXPECT_EQ(realGlobal(ours, &a), EBUR128_SUCCESS);
    EXPECT_EQ(ebur128_loudness_global(theirs, &b), EBUR128_SUCCESS);
    EXPECT_EQ(a, b);
    // Silence or too little audio would measure as minus infinity, and two of those compare equal;
    // this check makes sure that a real loudness was compared.
    EXPECT_TRUE(std::isfinite(a));
    // Destroying is crossed too, so each state is freed by the library that did not hand it out.
    realDestroy(&ours);
    ebur128_destroy(&theirs);
}

TEST(Ebur128Api, EveryForwarderReturnsWhatTheDependencyReturns) {
    ASSERT_NE(dependency(), nullptr);
    // The range and true peak queries below return errors unless their modes are chosen at init.
    const int mode = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK;
    ebur128_state* ours = ebur128_init(2, 44100, mode);
    ebur128_state* theirs = real<decltype(&ebur128_init)>("ebur128_init")(2, 44100, mode);
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);

    // Configuration, the same on both.
    EXPECT_EQ(ebur128_set_max_window(ours, 3000),
              real<decltype(&ebur128_set_max_window)>("ebur128_set_max_window")(theirs, 3000));
    EXPECT_EQ(ebur128_set_max_history(ours, 60000),
              real<decltype(&ebur128_set_max_history)>("ebur128_set_max_history")(theirs, 60000));
    // Both states started at 44100, so this is a real change and the audio below is made for
    // 48000.
    EXPECT_EQ(
        ebur128_change_parameters(ours, 2, 48000),
        real<decltype(&ebur128_change_parameters)>("ebur128_change_parameters")(theirs, 2, 48000));
    // The same values a second time are reported as no change. This call and the next go to our
    // state only, which is harmless because neither alters it; a call that did would have to be
    // made on both.
    EXPECT_EQ(ebur128_change_parameters(ours, 2, 48000), EBUR128_ERROR_NO_CHANGE);
    EXPECT_EQ(ebur128_set_channel(ours, 5, EBUR128_LEFT), EBUR128_ERROR_INVALID_CHANNEL_INDEX);
    EXPECT_EQ(
        ebur128_set_channel(ours, 1, EBUR128_RIGHT),
        real<decltype(&ebur128_set_channel)>("ebur128_set_channel")(theirs, 1, EBUR128_RIGHT));

    // Input in all four sample types, the same audio on both states.
    const std::vector<float> f = testsupport::musicLike(48000, 48000 * 4, 2, 8);
    std::vector<short> s(f.size());
    std::vector<int> i32(f.size());
    std::vector<double> d(f.size());
    // The four types get different levels, the int one at half scale and the double one at a
    // quarter, so the measurement covers louder and quieter stretches.
    for (size_t k = 0; k < f.size(); ++k) {
        s[k] = short(std::lrint(double(f[k]) * 32767));
        i32[k] = int(std::lrint(double(f[k]) * 2147483647.0 * 0.5));
        d[k] = double(f[k]) * 0.25;
    }
    // f holds 4 s * 48000 * 2 = 384000 floats, so q is 48000 frames, one second per type. Offsets
    // count floats: each type starts 2 * q after the one before, and the four quarters follow each
    // other without overlap.
    const size_t q = f.size() / 8; // a quarter of the frames per type
    EXPECT_EQ(ebur128_add_frames_short(ours, s.data(), q), EBUR128_SUCCESS);
    real<decltype(&ebur128_add_frames_short)>("ebur128_add_frames_short")(theirs, s.data(), q);
    EXPECT_EQ(ebur128_add_frames_int(ours, i32.data() + 2 * q, q), EBUR128_SUCCESS);
    real<decltype(&ebur128_add_frames_int)>("ebur128_add_frames_int")(theirs, i32.data() + 2 * q,
                                                                      q);
    EXPECT_EQ(ebur128_add_frames_double(ours, d.data() + 4 * q, q), EBUR128_SUCCESS);
    real<decltype(&ebur128_add_frames_double)>("ebur128_add_frames_double")(theirs,
                                                                            d.data() + 4 * q, q);
    EXPECT_EQ(ebur128_add_frames_float(ours, f.data() + 6 * q, q), EBUR128_SUCCESS);
    real<decltype(&ebur128_add_frames_float)>("ebur128_add_frames_float")(theirs, f.data() + 6 * q,
                                                                          q);

    using StateQuery = int (*)(ebur128_state*, double*);
    // The address binds to the library's export, while the name is looked up in the dependency.
    // The two must stay paired, as a wrong name would compare different measurements.
    const struct {
        const char* name;
        StateQuery ours;
    } queries[] = {{"ebur128_loudness_global", &ebur128_loudness_global},
                   {"ebur128_loudness_momentary", &ebur128_loudness_momentary},
                   {"ebur128_loudness_shortterm", &ebur128_loudness_shortterm},
                   {"ebur128_loudness_range", &ebur128_loudness_range},
                   {"ebur128_relative_threshold", &ebur128_relative_threshold}};
    for (const auto& qy : queries) {
        SCOPED_TRACE(qy.name);
        // Different start values, so a forwarder that returns success without writing its result
        // fails the comparison. The other queries below do the same.
        double a = 1, b = 2;
        EXPECT_EQ(qy.ours(ours, &a), EBUR128_SUCCESS);
        EXPECT_EQ(real<StateQuery>(qy.name)(theirs, &b), EBUR128_SUCCESS);
        EXPECT_EQ(a, b);
    }
    using ChannelQuery = int (*)(ebur128_state*, unsigned int, double*);
    const struct {
        const char* name;
        ChannelQuery ours;
    } peaks[] = {{"ebur128_sample_peak", &ebur128_sample_peak},
                 {"ebur128_prev_sample_peak", &ebur128_prev_sample_peak},
                 {"ebur128_true_peak", &ebur128_true_peak},
                 {"ebur128_prev_true_peak", &ebur128_prev_true_peak}};
    for (const auto& p : peaks) {
        SCOPED_TRACE(p.name);
        for (unsigned ch : {0u, 1u}) {
            double a = 1, b = 2;
            EXPECT_EQ(p.ours(ours, ch, &a), EBUR128_SUCCESS);
            EXPECT_EQ(real<ChannelQuery>(p.name)(theirs, ch, &b), EBUR128_SUCCESS);
            EXPECT_EQ(a, b);
        }
        double unused = 0;
        // Channels count from 0, so 2 is the first index past a stereo state.
        EXPECT_EQ(p.ours(ours, 2, &unused), EBUR128_ERROR_INVALID_CHANNEL_INDEX);
    }
    double wa = 1, wb = 2;
    // The window of 1500 ms lies within the 3000 ms maximum set on both states above.
    EXPECT_EQ(ebur128_loudness_window(ours, 1500, &wa), EBUR128_SUCCESS);
    real<decltype(&ebur128_loudness_window)>("ebur128_loudness_window")(theirs, 1500, &wb);
    EXPECT_EQ(wa, wb);

    ebur128_state* both[2] = {ours, theirs};
    double single = 0, multiple = 0;
    EXPECT_EQ(ebur128_loudness_global(ours, &single), EBUR128_SUCCESS);
    // Both states went through the same audio, so pooling them doubles each block without moving
    // the mean. The sums are formed differently, hence a tolerance where the other checks ask for
    // equality.
    EXPECT_EQ(ebur128_loudness_global_multiple(both, 2, &multiple), EBUR128_SUCCESS);
    EXPECT_NEAR(multiple, single, 1e-9); // two identical measurements
    EXPECT_EQ(ebur128_loudness_range(ours, &single), EBUR128_SUCCESS);
    EXPECT_EQ(ebur128_loudness_range_multiple(both, 2, &multiple), EBUR128_SUCCESS);
    EXPECT_NEAR(multiple, single, 1e-9);

    ebur128_destroy(&ours);
    ebur128_destroy(&theirs);
}

TEST(Ebur128Api, ReportsTheDependencysErrors) {
    EXPECT_EQ(ebur128_init(0, 48000, EBUR128_MODE_I), nullptr);
    // Momentary mode alone includes neither range nor true peak, so both queries must pass on the
    // dependency's mode error.
    ebur128_state* st = ebur128_init(1, 48000, EBUR128_MODE_M);
    ASSERT_NE(st, nullptr);
    double out = 0;
    EXPECT_EQ(ebur128_loudness_range(st, &out), EBUR128_ERROR_INVALID_MODE);
    EXPECT_EQ(ebur128_true_peak(st, 0, &out), EBUR128_ERROR_INVALID_MODE);
    ebur128_destroy(&st);
}
