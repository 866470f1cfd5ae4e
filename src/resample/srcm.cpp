#include "resample/srcm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include <soxr.h>

#include "frame/cpu_features.h"

namespace velotone {

namespace {
// Unsynchronised by contract; atomics only keep a racing host from undefined behaviour.
std::atomic<bool> gReady{false};
std::atomic<bool> gSse3{false};

soxr_t engineOf(void* p) noexcept {
    return static_cast<soxr_t>(p);
}
} // namespace

void initSrcm() noexcept {
    gSse3.store(queryCpuFeatures().sse3, std::memory_order_relaxed);
    gReady.store(true, std::memory_order_relaxed);
}
void closeSrcm() noexcept {
    gReady.store(false, std::memory_order_relaxed);
}
bool srcmReady() noexcept {
    return gReady.load(std::memory_order_relaxed);
}
bool srcmSse3() noexcept {
    return gSse3.load(std::memory_order_relaxed);
}

SrcmHandle::SrcmHandle(uint32_t inRate, uint32_t outRate, uint32_t channels, double phaseResponse,
                       double bandwidth, uint32_t allowAliasing, uint32_t lowPrecision) {
    ioRatio_ = double(inRate) / double(outRate);
    // libsoxr takes NaN settings into a huge allocation and a crash; it refuses other bad values.
    if (!std::isfinite(phaseResponse) || !std::isfinite(bandwidth))
        return;
    // Written so that 0 / 0 (no ratio at all) is out of range too.
    if (!(ioRatio_ <= kMaxRatio && ioRatio_ >= 0.00017715419501133787))
        return;
    if (ioRatio_ < 1.0)
        inputLimit_ = uint32_t(ioRatio_ * double(kInputLimit));

    const double bits = lowPrecision == 0 ? 28.0 : 20.0;
    const double a = bits * 6.020599913279624; // rejection in dB
    passbandEnd_ = 100.0 - (100.0 - bandwidth) / ((1.6e-6 * a - 0.00075) * a + 0.646);
    doublePrecision_ = lowPrecision == 0;
    // libsoxr picks its own vector engine; the flag records what the processor offers.
    vectorised_ = doublePrecision_ && srcmSse3();
    if (channels == 0)
        return;

    soxr_quality_spec_t q = soxr_quality_spec(doublePrecision_ ? SOXR_28_BITQ : SOXR_20_BITQ, 0);
    q.precision = bits;
    q.phase_response = phaseResponse;
    q.passband_end = passbandEnd_ / 100.0;
    q.stopband_begin = allowAliasing != 0 ? bandwidth / 100.0 : 1.0;
    // Keep the recipe's own flags (the -3 dB point is maintained); no high-precision clock.
    q.flags &= ~(3ul | SOXR_HI_PREC_CLOCK | SOXR_VR);
    q.flags |=
        doublePrecision_ ? (SOXR_ROLLOFF_SMALL | SOXR_DOUBLE_PRECISION) : SOXR_ROLLOFF_MEDIUM;
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    rt.coef_size_kbytes = 400;
    rt.flags = SOXR_COEF_INTERP_AUTO;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);

    silence_ = AlignedBuffer<float>(size_t(kFlushChunk) * channels);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(double(inRate), double(outRate), channels, &err, &io, &q, &rt);
    if (err != nullptr || s == nullptr) {
        if (s != nullptr)
            soxr_delete(s);
        return; // settings rejected: a handle that produces nothing
    }
    engine_ = s;
    channels_ = channels;
}

SrcmHandle::~SrcmHandle() {
    if (engine_ != nullptr)
        soxr_delete(engineOf(engine_));
}

float* SrcmHandle::reserveHeld(uint64_t frames) {
    const size_t C = channels_;
    if (heldStart_ > 0) {
        if (heldCount_ > 0)
            std::memmove(held_.data(), held_.data() + heldStart_ * C,
                         size_t(heldCount_) * C * sizeof(float));
        heldStart_ = 0;
    }
    const size_t need = size_t(heldCount_ + frames) * C;
    if (need > held_.size()) {
        size_t cap = held_.size() == 0 ? 1 : held_.size();
        while (cap < need)
            cap *= 2;
        held_.growTo(cap);
    }
    return held_.data() + size_t(heldCount_) * C;
}

uint64_t SrcmHandle::run(const float* in, uint64_t frames, bool& ok) noexcept {
    const uint64_t C = channels_;
    uint64_t consumed = 0;
    ok = true;
    for (int stalls = 0; stalls < 4;) {
        // Room for what the remaining input can produce, so the engine keeps no output back.
        const uint64_t room =
            std::max<uint64_t>(4096, uint64_t(double(frames - consumed) / ioRatio_) + 256);
        float* dst = nullptr;
        try {
            dst = reserveHeld(room);
        } catch (...) {
            ok = false; // the input not yet taken stays with the caller
            break;
        }
        size_t idone = 0, odone = 0;
        // A valid pointer with no frames means "no new input"; a null one would end the stream.
        const soxr_error_t err =
            soxr_process(engineOf(engine_), in + consumed * C, size_t(frames - consumed), &idone,
                         dst, size_t(room), &odone);
        heldCount_ += odone;
        framesOut_ += odone;
        consumed += idone;
        if (err != nullptr)
            break;
        if (consumed == frames && odone == 0)
            break;
        stalls = (idone == 0 && odone == 0) ? stalls + 1 : 0;
    }
    framesIn_ += consumed;
    return consumed;
}

template <class Write> uint32_t SrcmHandle::deliver(uint32_t room, Write&& write) {
    const uint32_t n = uint32_t(std::min<uint64_t>(heldCount_, room));
    if (n == 0)
        return 0;
    write(held_.data() + size_t(heldStart_) * channels_, n);
    heldStart_ += n;
    heldCount_ -= n;
    if (heldCount_ == 0)
        heldStart_ = 0;
    return n;
}

template <class Take, class Write>
int SrcmHandle::processWith(bool haveInput, uint32_t inFrames, uint32_t outCapacity,
                            uint32_t* inDone, uint32_t* outDone, Take&& take, Write&& write) {
    if (inDone != nullptr)
        *inDone = 0;
    if (outDone != nullptr)
        *outDone = 0;
    if (channels_ == 0)
        return 0;
    // Take the input (a planar copy may need memory) before anything changes.
    const bool takeInput = haveInput && heldCount_ < outCapacity;
    const uint32_t frames = takeInput ? std::min(inFrames, inputLimit_) : 0;
    const float* src = takeInput ? take(frames) : nullptr;
    uint32_t written =
        deliver(outCapacity, [&](const float* from, uint32_t n) { write(from, 0u, n); });
    int status = 0;
    if (takeInput) {
        bool ok = true;
        const uint64_t taken = run(src, frames, ok);
        if (!ok)
            status = kOutOfMemory;
        if (inDone != nullptr)
            *inDone = uint32_t(taken);
        const uint32_t at = written;
        written += deliver(outCapacity - written,
                           [&](const float* from, uint32_t n) { write(from, at, n); });
    }
    if (outDone != nullptr)
        *outDone = written;
    return status;
}

int SrcmHandle::process(const float* input, float* output, uint32_t inFrames, uint32_t outCapacity,
                        uint32_t* inDone, uint32_t* outDone) {
    const size_t C = channels_;
    return processWith(
        input != nullptr, inFrames, outCapacity, inDone, outDone, [&](uint32_t) { return input; },
        [&](const float* src, uint32_t at, uint32_t n) {
            std::memcpy(output + size_t(at) * C, src, size_t(n) * C * sizeof(float));
        });
}

int SrcmHandle::processPlanar(const float* const* input, float* const* output, uint32_t inFrames,
                              uint32_t outCapacity, uint32_t* inDone, uint32_t* outDone) {
    const size_t C = channels_;
    return processWith(
        input != nullptr, inFrames, outCapacity, inDone, outDone,
        [&](uint32_t frames) -> const float* {
            // Never an empty buffer's null pointer: libsoxr reads that as the end of input.
            if (planarIn_.size() < std::max<size_t>(frames, 1) * C)
                planarIn_.growTo(std::max<size_t>(frames, 1) * C);
            float* dst = planarIn_.data();
            for (size_t c = 0; c < C; ++c)
                for (size_t i = 0; i < frames; ++i)
                    dst[i * C + c] = input[c][i];
            return dst;
        },
        [&](const float* src, uint32_t at, uint32_t n) {
            for (size_t c = 0; c < C; ++c)
                for (size_t i = 0; i < n; ++i)
                    output[c][at + i] = src[i * C + c];
        });
}

int SrcmHandle::flush() {
    if (channels_ == 0)
        return 0;
    const uint64_t expected = uint64_t(double(framesIn_) / ioRatio_ + 0.5);
    int status = 0;
    // Silence until the engine has produced the whole expected output (bounded in case it stalls).
    for (int chunks = 0; framesOut_ < expected && chunks < (1 << 20); ++chunks) {
        const uint64_t before = framesOut_;
        bool ok = true;
        run(silence_.data(), kFlushChunk, ok);
        if (!ok) {
            status = kOutOfMemory; // the tail comes out short
            break;
        }
        if (framesOut_ == before && chunks > (1 << 16))
            break;
    }
    if (framesOut_ > expected) {
        const uint64_t cut = std::min(framesOut_ - expected, heldCount_);
        heldCount_ -= cut;
        if (heldCount_ == 0)
            heldStart_ = 0;
    }
    // The next stream starts from a clean engine, so its count and its flush are exact too.
    soxr_clear(engineOf(engine_));
    framesIn_ = framesOut_ = 0;
    return status;
}
} // namespace velotone
