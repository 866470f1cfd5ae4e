// Beat tracker behind the BPM2 handle: the first channel cut into half-overlapping blocks, one
// onset value per block, beats tracked over the whole piece and one tempo in the host's range.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/beat/beat_tracking.h"
#include "analysis/beat/onset_function.h"
#include "frame/aligned_buffer.h"
#include "frame/polymorphic.h"

namespace velotone {

class BeatAnalyser {
  public:
    explicit BeatAnalyser(int32_t sampleRate) noexcept;
    BeatAnalyser(const BeatAnalyser&) = delete;
    BeatAnalyser& operator=(const BeatAnalyser&) = delete;

    // Discards any state; false (unconfigured) for channels outside 1 .. 6 or sizes other than
    // the ones this rate asks for. Throws std::bad_alloc, leaving it unconfigured.
    bool configure(int32_t channels, uint32_t stepSize, uint32_t blockSize,
                   const CpuFeatures& cpu = queryCpuFeatures());
    bool configured() const noexcept { return state_ != nullptr; }
    // Appends the onset value of blockSize samples; nothing when unconfigured. Only the growth
    // of the onset list past its reserve can throw, before anything changes.
    void pushBlock(const float* block);
    // Beats of everything pushed; empty when unconfigured, without energy or under two windows.
    std::vector<BeatEvent> collectBeats() const;

    int32_t sampleRate() const noexcept { return sampleRate_; }
    const std::vector<double>& onsetValues() const noexcept;

  private:
    struct State {
        uint32_t stepSize, frameLength;
        OnsetFunction onset;
        std::vector<double> onsetValues;
        State(uint32_t step, uint32_t length, const CpuFeatures& cpu)
            : stepSize(step), frameLength(length), onset(length, cpu) {}
    };
    int32_t sampleRate_;
    std::unique_ptr<State> state_;
};

class Bpm2Detector final : public PolymorphicObject {
  public:
    // Always constructs (std::bad_alloc aside); channels outside 1 .. 6 or a rate of 0 or less
    // leave the analyser unconfigured, and the value is then 0.
    Bpm2Detector(int32_t channels, int32_t sampleRate, const CpuFeatures& cpu = queryCpuFeatures());

    // Interleaved frames; only the first channel is analysed. Ignored once the value was taken.
    void write(const float* samples, int32_t frames);
    // Beats per minute folded by octaves into [minBpm, maxBpm]; 0 when no tempo was found. Ends
    // the analysis: later calls repeat the first result.
    float value(int32_t minBpm, int32_t maxBpm);
    // Analyses the partial block, zero-padded, when one is held.
    void flush();

    uint32_t stepSize() const noexcept { return stepSize_; }
    uint32_t blockSize() const noexcept { return blockSize_; }
    const BeatAnalyser& analyser() const noexcept { return analyser_; }
    const std::vector<BeatEvent>& beats() const noexcept { return beats_; }

  private:
    void pushAndShift();

    BeatAnalyser analyser_;
    int32_t sampleRate_, channels_;
    uint32_t blockSize_, stepSize_;
    uint32_t fill_ = 0;
    std::vector<BeatEvent> beats_;
    AlignedBuffer<float, 64> block_;
    bool finished_ = false;
    float result_ = 0.0f;
};

} // namespace velotone
