// The SoundTouch processor (DSP family) driven by random settings, block sizes and call orders.
// Op codes: 0 init, 1 tempo, 2 pitch, 3 speed, 4 put, 5 get, 6 flush, 7 clear.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "fuzz_input.h"
#include "velotone/velotone.h"

namespace {

constexpr int32_t kMaxChannels = 17;    // one past what SoundTouch takes
constexpr int32_t kMaxFrames = 8192;    // per call
constexpr int64_t kFrameBudget = 16384; // input frames per fuzz input, to keep runs short
constexpr int kMaxOps = 48;

float factorSetting(fuzz::Input& in) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    return in.choose<float>({0.0f, -50.0f, 100.0f, 12.0f, -12.0f, -95.0f, 1900.0f, 48.0f, -48.0f,
                             -100.0f, -99.99999f, 3.4e38f, -391.5f, 1901.0f, nan, inf, -inf},
                            [&] { return in.f32(); });
}

// Output is read into a fixed buffer, as a host does, after each input block; flushes leave
// theirs unread until the next block.
void drain(VtDSP* h, std::vector<float>& out) {
    for (int k = 0; k < 4096 && DSP_getsamples(h, out.data(), kMaxFrames) > 0; ++k) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    VtDSP* h = NewDSP();
    if (h == nullptr)
        return 0;
    // Buffers sized for the most channels any call may ask for.
    std::vector<float> samples(size_t(kMaxFrames) * kMaxChannels);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.5f * float(std::sin(0.01 * double(i)));
    std::vector<float> out(size_t(kMaxFrames) * kMaxChannels);
    int64_t budget = kFrameBudget;
    // A flush without input since the last one adds nothing: checked when all output was read.
    bool inputSinceFlush = false, outputRead = true;
    for (int op = 0; op < kMaxOps && !in.done(); ++op) {
        switch (in.byte() % 8) {
        case 0: {
            const int32_t rate =
                in.choose<int32_t>({44100, 48000, 8000, 1000, 999, 40, 8, 1, 0, -1, 192000, 192001},
                                   [&] { return in.i32(); });
            const int32_t channels = int32_t(in.byte() % (kMaxChannels + 1));
            const float tempo = factorSetting(in), pitch = factorSetting(in),
                        speed = factorSetting(in);
            const uint8_t flags = in.byte();
            DSP_init(h, rate, channels, tempo, pitch, speed, (flags & 1) != 0, (flags & 2) != 0);
            break;
        }
        case 1:
            DSP_tempo(h, factorSetting(in));
            break;
        case 2:
            DSP_pitch(h, factorSetting(in));
            break;
        case 3:
            DSP_speed(h, factorSetting(in));
            break;
        case 4: {
            int32_t frames = int32_t(in.u16() % (kMaxFrames + 1));
            if (frames > budget)
                frames = int32_t(budget);
            budget -= frames;
            // A few raw samples from the input: extremes, NaN, denormals.
            for (int k = in.byte() % 4; k > 0; --k)
                samples[in.u16() % samples.size()] = in.f32();
            DSP_putsamples(h, samples.data(), frames);
            drain(h, out);
            inputSinceFlush = inputSinceFlush || frames > 0;
            outputRead = true;
            break;
        }
        case 5: {
            const int32_t want = int32_t(in.u16() % (kMaxFrames + 1));
            outputRead = DSP_getsamples(h, out.data(), want) < want;
            break;
        }
        case 6: {
            const bool idle = !inputSinceFlush && outputRead;
            DSP_flush(h);
            if (idle && DSP_getsamples(h, out.data(), 1) != 0)
                __builtin_trap();
            inputSinceFlush = false;
            outputRead = idle;
            if (in.byte() & 1) {
                drain(h, out);
                outputRead = true;
            }
            break;
        }
        case 7:
            DSP_clear(h);
            inputSinceFlush = false;
            outputRead = true;
            break;
        }
    }
    DeleteDSP(h);
    return 0;
}
