// The TensionDSP engine: multi-band time-stretch and pitch-shift of a multichannel float stream
// pulled through a host read callback, with optional formant shift and pitch correction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "frame/aligned_buffer.h"
#include "stretch/tension/band_analysis.h"
#include "stretch/tension/band_layout.h"
#include "stretch/tension/band_processor.h"
#include "stretch/tension/input_history.h"
#include "stretch/tension/output_resampler.h"
#include "velotone/velotone.h"

namespace velotone {

class TensionDsp {
  public:
    static constexpr int32_t kMaxBands = BandLayout::kMaxBands;
    static constexpr int32_t kNoteCount = 160;

    // What set() stores: clamped and converted values, and the switches.
    struct Parameters {
        double pitch = 1.0;
        double duration = 1.0;
        double formant = 1.0;
        double referenceA4 = 440.0;       // tuning of the pitch correction
        float correctionSmoothing = 0.0f; // already multiplied by rateScale
        float targetFrequency = -1.0f;    // fixed correction target in Hz; <= 0: nearest note
        float outputGain = 1.0f;          // linear
        float outputScale = 0.6f;         // gain of every band before summing
        bool timeDomain = true;           // overlap-add path; false: phase vocoder
        bool pitchCorrection = false;
        bool formantFollow = false;
    };

    // Where one band reads the input.
    struct BandState {
        int32_t offset = 0;  // read-position offset from the stretch curve
        int32_t readPos = 0; // integer read position
        int32_t prevReadPos = 0;
        double position = 0.0;      // actual input position
        double idealPosition = 0.0; // where the stretch ratio would put it
        float period = -1.0f;       // found for the current block; -1: none yet
        float lastPeriod = 0.0f;    // last positive period
    };

    // Progress of the stream from block to block.
    struct StreamState {
        int32_t blockCounter = 0; // blocks since the last full flush
        int32_t totalOut = 0;     // stretched samples since the last flush
        int32_t blockAvailable = 0;
        int32_t blockReadIndex = 0;
        float smoothedRatio = 1.0f;    // pitch-correction ratio
        double fractionCarry = 0.0;    // mode 200 output-length remainder
        bool fadingIn = true;          // the output is still crossfaded from the dry input
        bool incrementalIdeal = false; // pitch or duration changed after the fade-in, for good
    };

    // Never throws: when initialisation fails the object is inert (initialised() is false), which
    // happens for a null read callback, channels < 1, a layout that is not usable(), or memory
    // running out.
    TensionDsp(int32_t channels, float sampleRate, int32_t mode, int32_t quality,
               TensionReadCallback read, void* readUser) noexcept;
    ~TensionDsp();
    TensionDsp(const TensionDsp&) = delete;
    TensionDsp& operator=(const TensionDsp&) = delete;

    // A VT_TENSION_* result code (VT_TENSION_NO_OBJECT when not initialised); recomputes
    // the band offsets after every call.
    int32_t set(int32_t id, double value) noexcept;
    void setEvent(TensionPositionCallback cb, void* user) noexcept;
    void setPostproc(TensionPositionCallback cb, void* user) noexcept;

    // Back to the start of the stream; full also restarts the fade-in and the band processors.
    void flush(bool full) noexcept;

    // Pull loop: frames delivered, 0 at the end of the stream or when inert, VT_TENSION_BAD_CALL
    // for a bad call (or a call from inside one of this object's callbacks), frames itself when
    // negative.
    int32_t process(float* out, int32_t frames) noexcept;

    // One block into blockOut; its length, or 0 at the end of the input or when inert.
    int32_t processBlock() noexcept;

    // The C layer's process and delete, for an object made with new. A release asked for from
    // inside one of the object's callbacks only marks it, and no callback is called any more;
    // the running process call deletes it as it returns.
    static int32_t processOwned(TensionDsp* t, float* out, int32_t frames) noexcept;
    static void release(TensionDsp* t) noexcept; // null: nothing

    bool initialised() const noexcept { return initialised_; }
    bool busy() const noexcept { return busy_; } // processBlock runs
    const BandLayout& layout() const noexcept { return layout_; }
    const Parameters& parameters() const noexcept { return params_; }
    const StreamState& stream() const noexcept { return stream_; }
    const BandState& bandState(int32_t b) const noexcept { return bandStates_[b]; }
    const float* blockOut(int32_t c) const noexcept { return blockOut_[c]; }
    const InputHistory& input() const noexcept { return *input_; }
    const BandProcessor& processor(int32_t c, int32_t b) const noexcept {
        return *processors_[index(c, b)];
    }

  private:
    // The read callback and the two notifications, with their user values.
    struct HostCallbacks {
        TensionReadCallback read = nullptr;
        void* readUser = nullptr;
        TensionPositionCallback event = nullptr;
        void* eventUser = nullptr;
        TensionPositionCallback postproc = nullptr;
        void* postprocUser = nullptr;
    };

    // One 32-byte aligned buffer of `length` floats per channel.
    class ChannelBuffers {
      public:
        void allocate(size_t channels, size_t length);
        float* operator[](int32_t c) const noexcept { return channels_[static_cast<size_t>(c)]; }
        float* const* data() const noexcept { return channels_.data(); }

      private:
        AlignedBuffer<float, 32> storage_;
        std::vector<float*> channels_;
    };

    // What one block computes with, taken when it starts.
    struct BlockSettings {
        double r = 1.0; // stretch ratio: input advances 1 / r samples per output sample
        bool formantActive = false;
        float formant = 1.0f;
        PeriodSearch search;
    };

    // The input window calls the host through this, with the object as its user value.
    static int32_t readThunk(float* interleaved, int32_t frames, void* self);
    // Leaves the object inert (initialised_ false) when it cannot work.
    void initialise() noexcept;
    void recomputeOffsets() noexcept;
    int32_t setCodes(int32_t id, double value) noexcept;
    // The input position reported to the two notifications: the bands' mean read position.
    int32_t readPosition() const noexcept;
    size_t index(int32_t c, int32_t b) const noexcept {
        return static_cast<size_t>(c * layout_.bandCount + b);
    }

    // The stages of processBlock, in order. processBand and readBandFrames return false when
    // the input ended.
    void clearBlock() noexcept;
    void fetchDryInput() noexcept;
    bool processBand(int32_t b, const BlockSettings& block) noexcept;
    bool readBandFrames(int32_t b, const BlockSettings& block) noexcept;
    float synthesiseHop(int32_t b, int32_t outOffset, float gain, float P) noexcept;
    void advanceReadPosition(BandState& band, int32_t hop, double r, float P) noexcept;
    void correctPitch() noexcept;
    void updateIdealPositions(double r) noexcept;
    void fadeIn() noexcept;
    int32_t resampleByPitch() noexcept;

    const BandLayout layout_;
    const int32_t channels_;
    HostCallbacks host_;
    Parameters params_;
    StreamState stream_;
    std::array<BandState, kMaxBands> bandStates_{};
    std::array<float, kNoteCount> noteTable_{};

    // Made at creation; the blocks allocate nothing.
    std::unique_ptr<InputHistory> input_;
    std::unique_ptr<BandAnalysis> analysis_; // band filter, period search and their work areas
    std::vector<std::unique_ptr<BandProcessor>> processors_; // channel c, band b at index(c, b)
    std::unique_ptr<OutputResampler[]> resamplers_;          // one per channel
    ChannelBuffers frames_;                                  // the current band frame
    ChannelBuffers dryFrames_;                               // dry input for the fade-in
    ChannelBuffers blockOut_;                                // the output block
    AlignedBuffer<float, 32> monoSum_; // channel sum of the current band frame

    bool initialised_ = false;
    bool busy_ = false;
    bool inProcess_ = false;      // a process call runs; its callbacks may call back in
    bool releasePending_ = false; // released from inside a callback of that call
};

// Equal-tempered note frequencies from 13.75 Hz in semitone steps, in float: the targets of the
// pitch correction.
std::array<float, TensionDsp::kNoteCount> equalTemperedNotes() noexcept;

} // namespace velotone
