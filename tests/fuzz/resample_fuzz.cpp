// The byte-buffer converters (SRC, SRC2) and the float converters (SRCM) driven by random
// configurations, block sizes and call orders. Every output buffer is exactly as large as the
// header's bound for the call, so a write past the bound is an out-of-bounds write.
// Op codes: 0 NewSRC, 1 NewSRC2, 2 SRC_process, 3 SRC_flush, 4 SRC2_normalize, 5 init_SRCM,
// 6 close_SRCM, 7 NewSRCM, 8 SRCM_process, 9 SRCM_process_planar, 10 SRCM_flush, 11 delete.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "velotone/velotone.h"

namespace {

// Runs random calls on two independent converters, one Src and one Srcm, each with its own input
// budget. Src mirrors the settings and frame counts of its handle, so that process and flush can
// work out the largest output allowed, allocate just that and trap through check when more is
// reported. Srcm needs only its channel count, because its callers state the output capacity
// themselves. Creating a converter deletes the previous one of its kind, and the ops may come in
// any order, also on null handles.
constexpr int kMaxOps = 32;
constexpr int64_t kByteBudget = 262144; // SRC input bytes per fuzz input
constexpr int64_t kFrameBudget = 65536; // SRCM input frames per fuzz input

// Unlike assert, this still fires in builds that define NDEBUG.
void check(bool ok) {
    if (!ok)
        __builtin_trap(); // a broken promise of the header
}

int64_t bytesPer(int32_t format) {
    switch (format) {
    case VT_FORMAT_UINT8:
        return 1;
    case VT_FORMAT_INT16:
        return 2;
    case VT_FORMAT_INT24:
        return 3;
    case VT_FORMAT_INT32:
    case VT_FORMAT_FLOAT32:
        return 4;
    // Zero marks an unknown format. create() makes such a handle inert, and the divisions by this
    // size are skipped for inert handles.
    default:
        return 0;
    }
}

int64_t gcd(int64_t a, int64_t b) {
    // Euclid's algorithm, for positive values: 44100 and 48000 give 300.
    while (b != 0) {
        const int64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

struct Src {
    VtSrc* h = nullptr;
    bool soxr = false;
    int32_t inRate = 0, outRate = 0, inCh = 0, outCh = 0, inFmt = 0, outFmt = 0;
    int32_t attenuation = 0, transition = 0, base = 0;
    // True when the settings must yield no output at all; process and flush then allow zero bytes.
    bool inert = true;
    int64_t inFrames = 0, outFrames = 0; // since creation (SRC2: since the last flush)

    // The header's K: frames a call may write beyond the ratio.
    double slack() const {
        // Must come before the division below: with equal rates, and for SRC2, transition may be
        // 0.
        if (inRate == outRate)
            return 0;
        const double a = attenuation;
        const double d = a <= 21 ? 0.9222 : (a - 7.95) / 14.36;
        // For 44100 to 48000 with attenuation 140, transition 2000 and base 1023, d is about 9.196
        // and the result is 5930 frames.
        return std::ceil(4.0 * outRate *
                             ((base + 16.0) / std::max(inRate, outRate) + 2.0 * d / transition) +
                         8.0);
    }
    int64_t frameBytes() const { return int64_t(outCh) * bytesPer(outFmt); }
};

void remove(Src& s) {
    DeleteSRC(s.h);
    // Resetting clears the handle and the counts, so process and flush return at once until the
    // next create.
    s = Src{};
}

void create(Src& s, fuzz::Input& in, bool soxr) {
    remove(s);
    auto rate = [&] {
        // The remainder keeps the sign, so raw rates run from -399999 to 399999.
        return in.choose<int32_t>({44100, 48000, 22050, 8000, 96000, 192000, 45000, 1, 0, -44100},
                                  [&] { return in.i32() % 400000; });
    };
    s.soxr = soxr;
    s.inRate = rate();
    // One selector value in four forces equal rates, where no slack is allowed.
    s.outRate = in.byte() % 4 == 0 ? s.inRate : rate();
    // The channel pairs the header defines, and counts below 1.
    static const int32_t pairs[][2] = {{1, 1}, {2, 2}, {2, 1}, {1, 2},  {3, 3},
                                       {0, 2}, {2, 0}, {0, 0}, {-1, 1}, {6, 6}};
    // The divisor is the number of rows in pairs and has to change with it.
    const auto& p = pairs[in.byte() % 10];
    s.inCh = p[0];
    s.outCh = p[1];
    auto format = [&] {
        return in.choose<int32_t>({VT_FORMAT_INT16, VT_FORMAT_FLOAT32, VT_FORMAT_INT24,
                                   VT_FORMAT_UINT8, VT_FORMAT_INT32, 3, 0},
                                  [&] { return int32_t(in.byte()); });
    };
    s.inFmt = format();
    s.outFmt = format();
    bool inert = s.inRate < 1 || s.outRate < 1 || s.inCh < 1 || s.outCh < 1 ||
                 bytesPer(s.inFmt) == 0 || bytesPer(s.outFmt) == 0;
    if (soxr) {
        s.h = NewSRC2(s.inRate, s.outRate, s.inCh, s.outCh, s.inFmt, s.outFmt, in.byte() & 1);
    } else {
        s.attenuation = in.choose<int32_t>({140, 21, 90, 200, 0}, [&] { return in.i32() % 400; });
        s.transition = in.choose<int32_t>({2000, 100, 10, 1, 0}, [&] { return in.i32() % 100000; });
        s.base = in.choose<int32_t>({1023, 255, 1, 0, 4095}, [&] { return in.i32() % 70000; });
        // The filter settings matter only when the rates differ. The test of inert also guarantees
        // positive rates for gcd.
        if (!inert && s.inRate != s.outRate) {
            inert = s.transition < 1 || s.base < 1;
            const int64_t g = gcd(s.inRate, s.outRate);
            const int64_t k = s.outRate > s.inRate ? s.inRate / g : s.outRate / g;
            // The reduced smaller rate k must be 1 or divisible by 2 or 3. 44100 to 48000 gives
            // 147, a multiple of 3, and converts; 44100 to 45000 gives 49 and is inert.
            inert = inert || (k != 1 && k % 2 != 0 && k % 3 != 0);
        }
        s.h = NewSRC(s.inRate, s.outRate, s.inCh, s.outCh, s.inFmt, s.outFmt, s.attenuation,
                     s.transition, s.base);
    }
    s.inert = inert;
}

void process(Src& s, fuzz::Input& in, int64_t& budget) {
    if (s.h == nullptr)
        return;
    const int64_t inputBytes = std::min<int64_t>(in.u16() % 32768, budget);
    budget -= inputBytes;
    // At least one byte, so that data() points at storage even for an empty block.
    std::vector<uint8_t> input(size_t(std::max<int64_t>(inputBytes, 1)));
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = uint8_t(i * 37 + (i >> 7));
    int64_t bound = 0; // frames
    if (!s.inert) {
        const int64_t whole = inputBytes / bytesPer(s.inFmt) / s.inCh;
        if (s.soxr && s.inRate != s.outRate) {
            s.inFrames += whole;
            // SRC2 is bounded over the whole stream. For 44100 to 48000, 4410 frames allow 4801;
            // if 4700 came out, another 4410 allow 9601 - 4700 = 4901.
            bound = s.inFrames * s.outRate / s.inRate + 1 - s.outFrames;
        } else {
            // A started frame counts as a whole one here: 5 stereo samples make 3 frames.
            const int64_t frames = (inputBytes / bytesPer(s.inFmt) + s.inCh - 1) / s.inCh;
            bound = frames * s.outRate / s.inRate + int64_t(s.slack());
        }
    }
    const int64_t capacity = std::max<int64_t>(bound, 0) * s.frameBytes();
    std::unique_ptr<uint8_t[]> output(new uint8_t[size_t(std::max<int64_t>(capacity, 1))]);
    // Starts non-zero so that a call which never stores its count trips the check when the
    // capacity is 0. Either entry point may be picked for either kind of handle; the bound follows
    // how the handle was created.
    uint32_t written = 7;
    (in.byte() & 1 ? SRC2_process : SRC_process)(s.h, input.data(), uint32_t(inputBytes),
                                                 output.get(), &written);
    check(int64_t(written) <= capacity);
    // frameBytes() can be 0 for an inert handle, so the division needs this test.
    if (!s.inert)
        s.outFrames += written / s.frameBytes();
}

void flush(Src& s, fuzz::Input& in) {
    if (s.h == nullptr)
        return;
    int64_t bound = 0;
    if (!s.inert && s.inRate != s.outRate) {
        // SRC2 owes the rounded total less what was delivered: 4410 frames from 44100 to 48000
        // make 4800, so after 4700 the flush may write 100. SRC has no running total and gets its
        // slack plus 2.
        if (s.soxr)
            bound = int64_t(double(s.inFrames) / (double(s.inRate) / double(s.outRate)) + 0.5) -
                    s.outFrames;
        else
            bound = int64_t(s.slack()) + 2;
    }
    const int64_t capacity = std::max<int64_t>(bound, 0) * s.frameBytes();
    std::unique_ptr<uint8_t[]> output(new uint8_t[size_t(std::max<int64_t>(capacity, 1))]);
    uint32_t written = 7;
    (in.byte() & 1 ? SRC2_flush : SRC_flush)(s.h, output.get(), &written);
    check(int64_t(written) <= capacity);
    // A flush ends the SRC2 stream, so both counts restart together; a stale outFrames would
    // shrink the next bound.
    if (s.soxr)
        s.inFrames = s.outFrames = 0;
    else if (!s.inert)
        s.outFrames += written / s.frameBytes();
}

struct Srcm {
    VtSrcm* h = nullptr;
    uint32_t channels = 0;
};

void createSrcm(Srcm& m, fuzz::Input& in) {
    DeleteSRCM(m.h);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto rate = [&] {
        return in.choose<uint32_t>({44100, 48000, 16000, 8000, 96000, 192000, 1, 0},
                                   [&] { return in.u32() % 6000000; });
    };
    const uint32_t inRate = rate(), outRate = rate();
    // Kept even if NewSRCM returns null, since processSrcm sizes its buffers from it.
    m.channels = in.byte() % 9;
    const double phase = in.choose<double>({50.0, 0.0, 25.0, 100.0, 101.0, -1.0, nan, inf},
                                           [&] { return in.f64(); });
    const double bandwidth = in.choose<double>({95.0, 90.0, 99.0, 99.7, 100.0, 50.0, nan, -inf},
                                               [&] { return in.f64(); });
    const uint8_t flags = in.byte();
    m.h = NewSRCM(inRate, outRate, m.channels, phase, bandwidth, flags & 1, (flags >> 1) & 1);
}

void processSrcm(Srcm& m, fuzz::Input& in, int64_t& budget, bool planar) {
    const uint32_t frames = uint32_t(std::min<int64_t>(in.u16() % 8192, budget));
    budget -= frames;
    // Chosen independently of the input length, so the output may be too small for the block or
    // have no room at all.
    const uint32_t capacity = in.u16() % 8192;
    const uint8_t flags = in.byte();
    // With 0 channels the buffers are still made for one, so the pointer arrays are never empty.
    const size_t C = std::max<uint32_t>(m.channels, 1);
    uint32_t inDone = 0, outDone = 0;
    int32_t r;
    if (!planar) {
        // The extra element keeps data() valid when frames or capacity is 0.
        std::vector<float> input(C * frames + 1, 0.25f), output(C * capacity + 1);
        r = SRCM_process(m.h, flags & 1 ? nullptr : input.data(), output.data(), frames, capacity,
                         flags & 2 ? nullptr : &inDone, &outDone);
    } else {
        std::vector<std::vector<float>> ins(C, std::vector<float>(frames, -0.25f)),
            outs(C, std::vector<float>(capacity));
        std::vector<const float*> inPtrs(C);
        std::vector<float*> outPtrs(C);
        for (size_t c = 0; c < C; ++c) {
            inPtrs[c] = ins[c].data();
            outPtrs[c] = outs[c].data();
        }
        r = SRCM_process_planar(m.h, flags & 1 ? nullptr : inPtrs.data(), outPtrs.data(), frames,
                                capacity, flags & 2 ? nullptr : &inDone, &outDone);
    }
    // A null handle is passed on purpose and may answer with its own status. When the inDone
    // pointer was withheld, inDone stays 0 and its check holds trivially.
    check(r == VT_SRCM_OK || r == VT_SRCM_NULL_HANDLE);
    check(inDone <= frames && outDone <= capacity);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    Src s;
    Srcm m;
    int64_t bytes = kByteBudget, frames = kFrameBudget;
    for (int op = 0; op < kMaxOps && !in.done(); ++op) {
        switch (in.byte() % 12) {
        case 0:
            create(s, in, false);
            break;
        case 1:
            create(s, in, true);
            break;
        case 2:
            process(s, in, bytes);
            break;
        case 3:
            flush(s, in);
            break;
        case 4:
            // Takes whatever handle is there: null, or one from NewSRC as well as NewSRC2.
            SRC2_normalize(s.h, in.choose<double>({1.0, 0.5, 4.0, -1.0}, [&] { return in.f64(); }),
                           in.byte() & 1);
            break;
        case 5:
            // Init and close are not paired and may come while a converter is alive.
            init_SRCM();
            break;
        case 6:
            close_SRCM();
            break;
        case 7:
            createSrcm(m, in);
            break;
        case 8:
            processSrcm(m, in, frames, false);
            break;
        case 9:
            processSrcm(m, in, frames, true);
            break;
        case 10:
            check(SRCM_flush(m.h) == (m.h ? VT_SRCM_OK : VT_SRCM_NULL_HANDLE));
            break;
        case 11:
            if (in.byte() & 1) {
                remove(s);
            } else {
                DeleteSRCM(m.h);
                // Drops the deleted pointer, which the final DeleteSRCM would otherwise free
                // again.
                m = Srcm{};
            }
            break;
        }
    }
    remove(s);
    DeleteSRCM(m.h);
    return 0;
}
