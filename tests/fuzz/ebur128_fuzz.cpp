// The EBU R128 forwarders driven by random configurations, block sizes and call orders.
// Op codes: 0 init, 1 destroy, 2 change_parameters, 3 set_channel, 4 set_max_window,
// 5 set_max_history, 6 add frames, 7 loudness and peak queries.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "fuzz_input.h"
#include "velotone/velotone.h"

namespace {

// Turns a fuzz input into a run of calls on one ebur128_state pointer, which starts null, is
// filled by init and goes back to null through ebur128_destroy. Selectors and operands come from
// the same byte stream, so an op skipped for want of a state leaves its unread operand bytes to
// the next ops. Among the results only EBUR128_ERROR_NOMEM is acted on; measured values are
// dropped, so a failure shows as a crash, a hang or a sanitizer report.
constexpr int kMaxOps = 32;
constexpr int64_t kFrameBudget = 262144; // frames added per fuzz input
constexpr unsigned kMaxChannels = 9;

unsigned long rateSetting(fuzz::Input& in) {
    // Raw rates wrap into 0 to 2999999, so 3000001 becomes 1.
    return in.choose<unsigned long>({48000, 44100, 8000, 4000, 3999, 16, 17, 15, 1, 0, 192000},
                                    [&] { return in.u32() % 3000000; });
}

unsigned long msSetting(fuzz::Input& in) {
    // Raw values keep all 32 bits, up to 4294967295 ms or about 49 days, so the setters fed from
    // here must expect a failed allocation.
    return in.choose<unsigned long>({400, 3000, 30000, 1000, 0, 401, 5000},
                                    [&] { return in.u32(); });
}

template <class T> void addFrames(ebur128_state* st, size_t frames, T scale) {
    std::vector<T> x(frames * st->channels);
    // The sine is scaled, then shifted by one unit of T: shorts peak near 20001 and ints near
    // 1.5e9, both within their types, while floats reach about 1.9 and doubles about 3, beyond
    // full scale.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = T(std::sin(0.02 * double(i)) * double(scale)) + T(1);
    if constexpr (sizeof(T) == 2)
        ebur128_add_frames_short(st, reinterpret_cast<const short*>(x.data()), frames);
    else if constexpr (std::is_same_v<T, int>)
        ebur128_add_frames_int(st, x.data(), frames);
    else if constexpr (std::is_same_v<T, float>)
        ebur128_add_frames_float(st, x.data(), frames);
    else
        ebur128_add_frames_double(st, x.data(), frames);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    ebur128_state* st = nullptr;
    int64_t budget = kFrameBudget;
    for (int op = 0; op < kMaxOps && !in.done(); ++op) {
        switch (in.byte() % 8) {
        case 0: {
            // Frees the old state before st is overwritten, which would otherwise leak it.
            ebur128_destroy(&st);
            const unsigned channels = in.byte() % (kMaxChannels + 1);
            const unsigned long rate = rateSetting(in);
            // The mask keeps the seven low mode bits in any combination. The result may be null,
            // so ops that use the state test st first.
            st = ebur128_init(channels, rate, in.byte() & 0x7f);
            break;
        }
        case 1:
            // An even byte passes a null pointer instead of the address of st and so leaves the
            // state alone.
            ebur128_destroy(in.byte() & 1 ? &st : nullptr);
            break;
        case 2:
            if (st != nullptr) {
                const unsigned channels = in.byte() % (kMaxChannels + 1);
                // NOMEM leaves the dependency's state unusable: destroy it, as its header says.
                if (ebur128_change_parameters(st, channels, rateSetting(in)) == EBUR128_ERROR_NOMEM)
                    ebur128_destroy(&st);
            }
            break;
        case 3:
            // The index runs from 0 to 9, so 9 is out of range even with nine channels; the
            // channel type runs from -1 to 10.
            if (st != nullptr)
                ebur128_set_channel(st, in.byte() % (kMaxChannels + 1), int(in.byte() % 12) - 1);
            break;
        case 4:
            if (st != nullptr && ebur128_set_max_window(st, msSetting(in)) == EBUR128_ERROR_NOMEM)
                ebur128_destroy(&st);
            break;
        case 5:
            if (st != nullptr && ebur128_set_max_history(st, msSetting(in)) == EBUR128_ERROR_NOMEM)
                ebur128_destroy(&st);
            break;
        case 6: {
            // A block has at most 32767 frames. Once the budget is spent the minimum is 0 and
            // later adds are empty. Frames are charged even when there is no state to take them.
            const size_t frames = size_t(std::min<int64_t>(in.u16() % 32768, budget));
            budget -= int64_t(frames);
            if (st == nullptr || st->channels == 0)
                break;
            switch (in.byte() % 4) {
            case 0:
                addFrames<short>(st, frames, 20000);
                break;
            case 1:
                addFrames<int>(st, frames, 1.5e9);
                break;
            case 2:
                addFrames<float>(st, frames, 0.9f);
                break;
            default:
                addFrames<double>(st, frames, 2.0);
                break;
            }
            break;
        }
        case 7: {
            if (st == nullptr)
                break;
            double v = 0;
            // Read before the query selector and for every query, though only the four peak
            // queries use it.
            const unsigned ch = in.byte() % (kMaxChannels + 1);
            switch (in.byte() % 12) {
            case 0:
                ebur128_loudness_global(st, &v);
                break;
            case 1:
                ebur128_loudness_global_multiple(&st, 1, &v);
                break;
            case 2:
                ebur128_loudness_momentary(st, &v);
                break;
            case 3:
                ebur128_loudness_shortterm(st, &v);
                break;
            case 4:
                ebur128_loudness_window(st, msSetting(in), &v);
                break;
            case 5:
                ebur128_loudness_range(st, &v);
                break;
            case 6:
                ebur128_loudness_range_multiple(&st, 1, &v);
                break;
            case 7:
                ebur128_relative_threshold(st, &v);
                break;
            case 8:
                ebur128_sample_peak(st, ch, &v);
                break;
            case 9:
                ebur128_prev_sample_peak(st, ch, &v);
                break;
            case 10:
                ebur128_true_peak(st, ch, &v);
                break;
            default:
                ebur128_prev_true_peak(st, ch, &v);
                break;
            }
            break;
        }
        }
    }
    // Releases whatever the last op left, which may be nothing.
    ebur128_destroy(&st);
    return 0;
}
