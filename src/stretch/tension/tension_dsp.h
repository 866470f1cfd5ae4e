// The TensionDSP engine: multi-band time-stretch and pitch-shift of a multichannel float stream
// pulled through a host read callback, with optional formant shift and pitch correction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "frame/aligned_buffer.h"
#include "stretch/tension/band_analysis.h"
#include "stretch/tension/band_layout.h"
#include "stretch/tension/band_processor.h"
#include "stretch/tension/input_history.h"
#include "stretch/tension/output_resampler.h"
#include "stretch/tension/tension_types.h"

namespace velotone {

class TensionDsp {
  public:
    static constexpr int32_t kMaxBands = BandLayout::kMaxBands;
    static constexpr int32_t kNoteCount = 160;
    static constexpr int32_t kCurveCount = 13;

    // Modes (band layouts) and qualities; unknown values fall back to 203 and 301.
    enum Mode : int32_t {
        kModeVocoder = 200,
        kModeOneBand = 201,
        kModeThreeBands = 202,
        kModeFourBands = 203,
        kModeSixBands = 204,
        kModeElevenBands = 205
    };
    enum Quality : int32_t {
        kQualityFast = 300,
        kQualityNormal = 301,
        kQualityHigh = 302,
        kQualityBest = 303
    };

    // Parameter ids of set().
    enum Id : int32_t {
        kPitch = 100,
        kDuration = 101,
        kFormant = 102,
        kTimeDomain = 103,
        kReadAhead = 104,
        kPitchCorrection = 108,
        kGainDb = 109,
        kReferenceA4 = 400,
        kCorrectionSmoothing = 401,
        kFormantFollow = 500,
        kTargetFrequency = 501
    };

    // Result codes.
    static constexpr int32_t kOk = 0;
    static constexpr int32_t kBadCall = -1;
    static constexpr int32_t kNoObject = -5;
    static constexpr int32_t kTwice = -6;
    static constexpr int32_t kUnsupported = -7;
    static constexpr int32_t kOutOfMemory = -108;

    // Never throws: when initialisation fails the object is inert (initialised() is false), which
    // happens for a null read callback, channels < 1, a rate that puts a band's FFT size outside
    // 256 ... 8192, or memory running out.
    TensionDsp(int32_t channels, float sampleRate, int32_t mode, int32_t quality,
               TensionReadCallback read, void* readUser) noexcept;
    ~TensionDsp();
    TensionDsp(const TensionDsp&) = delete;
    TensionDsp& operator=(const TensionDsp&) = delete;

    // 0, -1, -5 (not initialised) or -7; recomputes the band offsets after every call.
    int32_t set(int32_t id, double value) noexcept;
    void setEvent(TensionPositionCallback cb, void* user) noexcept;
    void setPostproc(TensionPositionCallback cb, void* user) noexcept;

    // Back to the start of the stream; full also restarts the fade-in and the band processors.
    void flush(bool full) noexcept;

    // Pull loop: frames delivered, 0 at the end of the stream or when inert, -1 for a bad call
    // (or a call from inside one of this object's callbacks), frames itself when negative.
    int32_t process(float* out, int32_t frames) noexcept;

    // One block into blockOut; its length, or 0 at the end of the input or when inert.
    int32_t processBlock() noexcept;

    // Deletion: true when the object may be released now; false while a process call runs (the
    // release then waits for that call to return, and no callback is called any more).
    bool requestRelease() noexcept;
    bool releasePending() const noexcept { return releasePending_; }
    bool inProcess() const noexcept { return inProcess_; }

    // State, for the C layer and for tests.
    bool initialised() const noexcept { return initialised_; }
    int32_t initResult() const noexcept { return initResult_; }
    bool busy() const noexcept { return busy_; }
    int32_t channels() const noexcept { return channels_; }
    float sampleRate() const noexcept { return layout_.sampleRate; }
    float rateScale() const noexcept { return layout_.rateScale; }
    int32_t bandCount() const noexcept { return layout_.bandCount; }
    int32_t fftSize(int32_t b) const noexcept { return layout_.fftSize[b]; }
    float edgeHz(int32_t i) const noexcept { return layout_.edgeHz[i]; }
    int32_t bandOffset(int32_t b) const noexcept { return bandOffset_[b]; }
    int32_t size0() const noexcept { return layout_.size0; }
    int32_t historyLength() const noexcept { return layout_.historyLength; }
    float overlap() const noexcept { return layout_.overlap; }
    float outputScale() const noexcept { return outputScale_; }
    float outputGain() const noexcept { return outputGain_; }
    double pitch() const noexcept { return pitch_; }
    double duration() const noexcept { return duration_; }
    double formant() const noexcept { return formant_; }
    double referenceA4() const noexcept { return referenceA4_; }
    float correctionSmoothing() const noexcept { return correctionSmoothing_; }
    float targetFrequency() const noexcept { return targetFrequency_; }
    bool pitchCorrection() const noexcept { return pitchCorrection_; }
    bool formantFollow() const noexcept { return formantFollow_; }
    bool timeDomain() const noexcept { return timeDomain_; }
    bool uniformHop() const noexcept { return layout_.uniformHop; }
    bool useHint() const noexcept { return layout_.useHint; }
    bool decimateSearch() const noexcept { return layout_.decimateSearch; }
    bool fadingIn() const noexcept { return fadingIn_; }
    bool incrementalIdeal() const noexcept { return incrementalIdeal_; }
    int32_t blockCounter() const noexcept { return blockCounter_; }
    float smoothedRatio() const noexcept { return smoothedRatio_; }
    float lastPeriod(int32_t b) const noexcept { return lastPeriod_[b]; }
    int32_t readPos(int32_t b) const noexcept { return readPos_[b]; }
    double position(int32_t b) const noexcept { return position_[b]; }
    double idealPosition(int32_t b) const noexcept { return idealPosition_[b]; }
    int32_t totalOut() const noexcept { return totalOut_; }
    float noteFrequency(int32_t i) const noexcept { return noteTable_[i]; }
    const float* blockOut(int32_t c) const noexcept { return blockOutPtrs_[c]; }
    InputHistory* input() noexcept { return input_.get(); }
    BandProcessor* band(int32_t c, int32_t b) noexcept {
        return bands_[c * layout_.bandCount + b].get();
    }
    // The input position reported to the two notifications: the bands' mean read position.
    int32_t readPosition() const noexcept;

  private:
    // The input window calls the host through this, with the object as its user value.
    static int32_t readThunk(float* interleaved, int32_t frames, void* self);
    int32_t initialise() noexcept;
    void recomputeOffsets() noexcept;
    int32_t setCodes(int32_t id, double value) noexcept;
    // What one block computes with, taken when it starts.
    struct BlockSettings {
        double r = 1.0; // stretch ratio: input advances 1 / r samples per output sample
        bool formantActive = false;
        float formant = 1.0f;
        PeriodSearch search;
    };
    // The stages of processBlock, in order. processBand and readBandFrames return false when
    // the input ended.
    void clearBlock() noexcept;
    void fetchDryInput() noexcept;
    bool processBand(int32_t b, const BlockSettings& block) noexcept;
    bool readBandFrames(int32_t b, const BlockSettings& block) noexcept;
    float synthesiseHop(int32_t b, int32_t outOffset, float gain, float P) noexcept;
    void advanceReadPosition(int32_t b, double r, float P) noexcept;
    void correctPitch() noexcept;
    void updateIdealPositions(double r) noexcept;
    void fadeIn() noexcept;
    int32_t resampleByPitch() noexcept;

    BandLayout layout_;
    double referenceA4_ = 440.0;
    float correctionSmoothing_ = 0.0f;
    float targetFrequency_ = -1.0f;
    bool pitchCorrection_ = false;
    bool formantFollow_ = false;
    bool initialised_ = false;
    bool busy_ = false;
    double duration_ = 1.0;
    double pitch_ = 1.0;
    double formant_ = 1.0;
    std::array<float, kNoteCount> noteTable_{};
    int32_t noteCount_ = kNoteCount;
    int32_t blockCounter_ = 0;
    std::unique_ptr<OutputResampler[]> resamplers_;
    std::unique_ptr<BandAnalysis> analysis_; // work areas, window tables, low-passes, FFT engine
    AlignedBuffer<float, 32> monoSum_;
    TensionReadCallback read_;
    TensionPositionCallback event_ = nullptr;
    TensionPositionCallback postproc_ = nullptr;
    void* eventUser_ = nullptr;
    void* postprocUser_ = nullptr;
    float outputScale_ = 0.6f;
    AlignedBuffer<float, 32> frames_, dryFrames_, blockOut_; // channel c at c * historyLength
    std::vector<float*> framePtrs_, dryPtrs_, blockOutPtrs_;
    std::array<int32_t, kMaxBands> bandOffset_{};
    bool timeDomain_ = true;
    std::array<float, kCurveCount> curveX_{}, curveY_{};
    std::array<float, kMaxBands> bandPeriod_{};
    std::array<float, kMaxBands> lastPeriod_{};
    float smoothedRatio_ = 1.0f;
    float outputGain_ = 1.0f;
    double fractionCarry_ = 0.0;
    std::unique_ptr<InputHistory> input_;
    std::vector<std::unique_ptr<BandProcessor>> bands_; // channel c, band b at c * bandCount + b
    std::array<int32_t, kMaxBands> readPos_{}, prevReadPos_{};
    int32_t totalOut_ = 0;
    std::array<double, kMaxBands> position_{}, idealPosition_{};
    int32_t blockAvailable_ = 0, blockReadIndex_ = 0;
    int32_t channels_;
    bool fadingIn_ = true;
    bool incrementalIdeal_ = false;
    void* readUser_;
    int32_t initResult_ = kBadCall;
    bool inProcess_ = false;
    bool releasePending_ = false;
};

} // namespace velotone
