#include "analysis/beat/bpm2_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velotone {

namespace {
const std::vector<double> kNoOnsets;
constexpr size_t kOnsetReserve = 50000; // about 9.7 minutes at 44100 Hz
} // namespace

namespace {
// Through single precision and back, as the analyser keeps it; the largest rates round up to
// 2^31, which is held as INT32_MAX.
int32_t singlePrecisionRate(int32_t rate) {
    const float f = float(rate);
    return f >= 2147483648.0f ? INT32_MAX : int32_t(f);
}
} // namespace

BeatAnalyser::BeatAnalyser(int32_t sampleRate) noexcept
    : sampleRate_(singlePrecisionRate(sampleRate)) {}

bool BeatAnalyser::configure(int32_t channels, uint32_t stepSize, uint32_t blockSize,
                             const CpuFeatures& cpu) {
    state_.reset();
    if (channels < 1 || channels > 6)
        return false;
    const uint32_t step = beatStepSize(sampleRate_);
    if (stepSize != step || blockSize != 2 * step)
        return false;
    auto s = std::make_unique<State>(stepSize, blockSize, cpu);
    s->onsetValues.reserve(kOnsetReserve);
    state_ = std::move(s);
    return true;
}

void BeatAnalyser::pushBlock(const float* block) {
    if (!state_)
        return;
    auto& values = state_->onsetValues;
    if (values.size() == values.capacity())
        values.reserve(values.capacity() * 2);
    values.push_back(state_->onset.processFrame(block));
}

const std::vector<double>& BeatAnalyser::onsetValues() const noexcept {
    return state_ ? state_->onsetValues : kNoOnsets;
}

std::vector<BeatEvent> BeatAnalyser::collectBeats() const {
    if (!state_ || state_->onsetValues.size() <= 2)
        return {};
    const std::vector<double> d(state_->onsetValues.begin() + 2, state_->onsetValues.end());
    // Without any energy there is nothing to track; the period weighting alone would invent
    // a tempo.
    if (std::all_of(d.begin(), d.end(), [](double v) { return v == 0.0; }))
        return {};
    const std::vector<double> p = trackPeriods(d);
    if (p.empty())
        return {};
    const std::vector<double> beats = placeBeats(d, p);
    std::vector<BeatEvent> events;
    events.reserve(beats.size());
    for (double beat : beats) {
        const double pos = std::trunc(double(state_->stepSize) * beat);
        const uint32_t frame = pos >= 4294967295.0 ? 4294967295u : uint32_t(pos);
        events.push_back({true, framesToTimestamp(frame, sampleRate_)});
    }
    return events;
}

Bpm2Detector::Bpm2Detector(int32_t channels, int32_t sampleRate, const CpuFeatures& cpu)
    : analyser_(sampleRate), sampleRate_(sampleRate), channels_(channels),
      blockSize_(2 * beatStepSize(sampleRate)), stepSize_(beatStepSize(sampleRate)),
      block_(blockSize_) {
    // A rate of 0 or less is outside the contract: keep the handle inert instead of dividing by
    // it later.
    if (sampleRate > 0)
        analyser_.configure(channels, stepSize_, blockSize_, cpu);
}

void Bpm2Detector::pushAndShift() {
    // The buffer moves on even when the onset list could not grow, so fill stays in bounds.
    struct Shift {
        Bpm2Detector& d;
        ~Shift() {
            const uint32_t keep = d.blockSize_ - d.stepSize_;
            std::memmove(d.block_.data(), d.block_.data() + d.stepSize_, keep * sizeof(float));
            d.fill_ = keep;
        }
    } shift{*this};
    analyser_.pushBlock(block_.data());
}

void Bpm2Detector::write(const float* samples, int32_t frames) {
    // An unconfigured analyser ignores every block, so its input is never read (the channel
    // count may be any value then).
    if (finished_ || frames < 1 || samples == nullptr || !analyser_.configured())
        return;
    const size_t stride = size_t(channels_);
    size_t i = 0;
    const size_t count = size_t(frames);
    while (i < count) {
        const size_t take = std::min<size_t>(blockSize_ - fill_, count - i);
        float* dst = block_.data() + fill_;
        const float* src = samples + i * stride;
        for (size_t k = 0; k < take; ++k)
            dst[k] = src[k * stride];
        fill_ += uint32_t(take);
        i += take;
        if (fill_ == blockSize_)
            pushAndShift();
    }
}

void Bpm2Detector::flush() {
    if (fill_ == 0)
        return;
    std::fill(block_.data() + fill_, block_.data() + blockSize_, 0.0f);
    pushAndShift();
}

float Bpm2Detector::value(int32_t minBpm, int32_t maxBpm) {
    if (finished_)
        return result_;
    finished_ = true; // a failure below leaves the result 0
    flush();
    const std::vector<BeatEvent> events = analyser_.collectBeats();
    beats_.insert(beats_.end(), events.begin(), events.end());
    std::vector<double> positions;
    positions.reserve(beats_.size());
    for (const BeatEvent& e : beats_)
        if (e.hasTimestamp)
            positions.push_back(double(timestampToFrames(e.timestamp, sampleRate_)));
    result_ = float(estimateTempo(positions, sampleRate_, minBpm, maxBpm));
    return result_;
}

} // namespace velotone
