// A libsoxr converter for one rate pair and channel count, with the call contract of the SRCM
// family: held output is handed out first, input is taken only while output room is left, and a
// flush pads with silence up to the output count the input justifies.
#pragma once

#include <cstdint>

#include "frame/aligned_buffer.h"

namespace velotone {

// Process-wide: creation of an SrcmHandle succeeds only while srcmReady is set.
void initSrcm() noexcept;  // sets srcmReady, records SSE3
void closeSrcm() noexcept; // clears srcmReady
bool srcmReady() noexcept;
bool srcmSse3() noexcept;

class SrcmHandle {
  public:
    static constexpr double kMaxRatio = 5644.8;
    static constexpr uint32_t kInputLimit = 1048576;
    static constexpr uint32_t kFlushChunk = 1024;
    // Result of a call during which memory ran out; its counts still say what was done.
    static constexpr int kOutOfMemory = 3;

    SrcmHandle(uint32_t inRate, uint32_t outRate, uint32_t channels, double phaseResponse,
               double bandwidth, uint32_t allowAliasing, uint32_t lowPrecision);
    ~SrcmHandle();
    SrcmHandle(const SrcmHandle&) = delete;
    SrcmHandle& operator=(const SrcmHandle&) = delete;

    // Interleaved. A null input gives no new input. inDone may be null.
    int process(const float* input, float* output, uint32_t inFrames, uint32_t outCapacity,
                uint32_t* inDone, uint32_t* outDone);
    // One buffer per channel.
    int processPlanar(const float* const* input, float* const* output, uint32_t inFrames,
                      uint32_t outCapacity, uint32_t* inDone, uint32_t* outDone);
    int flush();

    // 0 for a handle that produces nothing (ratio out of range or settings rejected).
    uint32_t channels() const noexcept { return channels_; }
    double ioRatio() const noexcept { return ioRatio_; }
    uint32_t inputLimit() const noexcept { return inputLimit_; }
    double passbandEnd() const noexcept { return passbandEnd_; }
    bool doublePrecision() const noexcept { return doublePrecision_; }
    bool vectorised() const noexcept { return vectorised_; }
    uint64_t heldFrames() const noexcept { return heldCount_; }

  private:
    // Runs frames of interleaved input through the engine; all its output joins the held frames.
    // Returns the frames taken; ok becomes false when memory for the output ran out.
    uint64_t run(const float* interleaved, uint64_t frames, bool& ok) noexcept;
    float* reserveHeld(uint64_t frames);
    template <class Write> uint32_t deliver(uint32_t room, Write&& write);
    template <class Take, class Write>
    int processWith(bool haveInput, uint32_t inFrames, uint32_t outCapacity, uint32_t* inDone,
                    uint32_t* outDone, Take&& take, Write&& write);

    void* engine_ = nullptr; // soxr_t
    uint32_t channels_ = 0;
    double ioRatio_ = 0.0;
    uint32_t inputLimit_ = kInputLimit;
    double passbandEnd_ = 0.0;
    bool doublePrecision_ = false;
    bool vectorised_ = false;
    uint64_t framesIn_ = 0, framesOut_ = 0; // since the stream began or the last flush
    AlignedBuffer<float> held_;             // output produced, not yet handed out
    uint64_t heldStart_ = 0, heldCount_ = 0;
    AlignedBuffer<float> planarIn_; // interleaved copy of planar input
    AlignedBuffer<float> silence_;
};

} // namespace velotone
