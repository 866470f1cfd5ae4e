#include "stretch/tension/tension_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "stretch/tension/tension_math.h"

namespace velotone {

namespace {

constexpr float kCurveX[TensionDsp::kCurveCount] = {0.5f,  0.7f, 0.85f, 0.9f, 0.95f, 1.0f, 1.05f,
                                                    1.15f, 1.2f, 1.33f, 1.5f, 1.75f, 2.0f};
constexpr float kCurveY[TensionDsp::kCurveCount] = {1.1f,  0.65f, 0.33f, 0.19f, 0.15f, 0.0f, 0.15f,
                                                    0.27f, 0.32f, 0.41f, 0.49f, 0.7f,  0.71f};

double clampTo(double v, double lo, double hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}
bool flagOf(double v) {
    return std::trunc(v) != 0.0;
}

} // namespace

TensionDsp::TensionDsp(int32_t channels, float sampleRate, int32_t mode, int32_t quality,
                       TensionReadCallback read, void* readUser) noexcept
    : layout_(bandLayout(mode, quality, sampleRate)), read_(read), channels_(channels),
      readUser_(readUser) {
    initResult_ = initialise();
    flush(true);
}

TensionDsp::~TensionDsp() {
    event_ = nullptr;
    eventUser_ = nullptr;
    initialised_ = false;
}

int32_t TensionDsp::initialise() noexcept {
    if (initialised_)
        return kTwice;
    smoothedRatio_ = 1.0f;
    referenceA4_ = 440.0;
    correctionSmoothing_ = 0.0f;
    pitchCorrection_ = formantFollow_ = false;
    targetFrequency_ = -1.0f;
    event_ = nullptr;
    eventUser_ = nullptr;
    outputScale_ = layout_.outputScale;
    timeDomain_ = layout_.timeDomain;
    for (int32_t b = 0; b < layout_.bandCount; ++b)
        bandPeriod_[b] = -1.0f;
    // The window tables cover 256 ... 8192 points only; such objects stay inert.
    if (channels_ < 1 || !layout_.usable())
        return kBadCall;

    try {
        const auto channels = static_cast<size_t>(channels_);
        const auto length = static_cast<size_t>(layout_.historyLength);
        analysis_ = std::make_unique<BandAnalysis>(layout_.sampleRate, layout_.size0);
        monoSum_ = AlignedBuffer<float, 32>(length);
        frames_ = AlignedBuffer<float, 32>(channels * length);
        dryFrames_ = AlignedBuffer<float, 32>(channels * length);
        blockOut_ = AlignedBuffer<float, 32>(channels * length);
        framePtrs_.resize(channels);
        dryPtrs_.resize(channels);
        blockOutPtrs_.resize(channels);
        for (size_t c = 0; c < channels; ++c) {
            framePtrs_[c] = frames_.data() + c * length;
            dryPtrs_[c] = dryFrames_.data() + c * length;
            blockOutPtrs_[c] = blockOut_.data() + c * length;
        }
        resamplers_.reset(new OutputResampler[channels]);
        input_ = std::make_unique<InputHistory>(channels_, layout_.sampleRate);
        if (read_ == nullptr)
            return kBadCall;
        input_->setReadCallback(&TensionDsp::readThunk);
        bands_.reserve(channels * static_cast<size_t>(layout_.bandCount));
        for (int32_t c = 0; c < channels_; ++c)
            for (int32_t b = 0; b < layout_.bandCount; ++b)
                bands_.push_back(std::make_unique<BandProcessor>(
                    layout_.sampleRate, layout_.fftSize[b], layout_.vocoder, timeDomain_));
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (...) {
        return kBadCall;
    }
    for (int32_t i = 0; i < kNoteCount; ++i)
        noteTable_[i] = 13.75f * std::pow(2.0f, static_cast<float>(i) * 0.0833333358f);
    noteCount_ = kNoteCount;
    std::copy(std::begin(kCurveX), std::end(kCurveX), curveX_.begin());
    std::copy(std::begin(kCurveY), std::end(kCurveY), curveY_.begin());
    initialised_ = true;
    return kOk;
}

void TensionDsp::recomputeOffsets() noexcept {
    const double r = std::max(pitch_ * duration_, 0.03);
    const auto rf = static_cast<float>(r);
    double y = curveY_[kCurveCount - 1];
    if (rf < curveX_[0]) {
        y = curveY_[0];
    } else if (!(rf >= curveX_[kCurveCount - 1])) {
        for (int32_t i = 1; i < kCurveCount; ++i) {
            if (curveX_[i - 1] <= rf && rf < curveX_[i]) {
                const float t = (rf - curveX_[i - 1]) / (curveX_[i] - curveX_[i - 1]);
                y = static_cast<double>(curveY_[i - 1]) * (1.0 - static_cast<double>(t)) +
                    static_cast<double>(curveY_[i]) * static_cast<double>(t);
                break;
            }
        }
    }
    const int32_t half0 = layout_.size0 / 2;
    for (int32_t b = 0; b < layout_.bandCount; ++b) {
        const int32_t half = layout_.fftSize[b] / 2;
        const int32_t d = r < 1.0 ? half - half0 : half0 - half;
        bandOffset_[b] = static_cast<int32_t>(d * y);
    }
    if (layout_.bandCount == 1)
        bandOffset_[0] = 0;
    int32_t lo = 999999, hi = 0;
    for (int32_t b = 0; b < layout_.bandCount; ++b) {
        lo = std::min(lo, bandOffset_[b]);
        hi = std::max(hi, bandOffset_[b]);
    }
    const int32_t s = r < 1.0 ? -1 : 1;
    for (int32_t b = 0; b < layout_.bandCount; ++b)
        bandOffset_[b] -= static_cast<int32_t>(s * 512 * y) + lo + hi;
}

int32_t TensionDsp::setCodes(int32_t id, double value) noexcept {
    const bool single = layout_.bandCount <= 1;
    switch (id) {
    case kPitch:
    case kDuration:
    case kFormant: {
        // A NaN would reach the integer read positions; it is refused and changes nothing.
        if (std::isnan(value))
            return kBadCall;
        const double v = clampTo(value, 0.1, 10.0);
        double& slot = id == kPitch ? pitch_ : (id == kDuration ? duration_ : formant_);
        if (id != kFormant && v != slot && !fadingIn_)
            incrementalIdeal_ = true;
        slot = v;
        return kOk;
    }
    case kTimeDomain: {
        if (layout_.vocoder)
            return kOk;
        const bool flag = flagOf(value);
        if (flag != timeDomain_) {
            outputScale_ = flag ? outputScale_ * 0.5f : outputScale_ * 2.0f;
            timeDomain_ = flag;
            for (auto& band : bands_)
                band->setTimeDomain(flag);
        }
        return kOk;
    }
    case kReadAhead:
        if (std::isnan(value))
            return kBadCall;
        input_->setReadAhead(value);
        return kOk;
    case 105:
    case 106:
    case 107:
        return kUnsupported;
    case kPitchCorrection:
        pitchCorrection_ = flagOf(value);
        return single ? kOk : kBadCall;
    case kGainDb:
        if (std::isnan(value))
            return kBadCall;
        outputGain_ = static_cast<float>(std::pow(10.0, clampTo(value, -90.0, 24.0) * 0.05));
        return kOk;
    case kReferenceA4:
        if (std::isnan(value))
            return kBadCall;
        referenceA4_ = clampTo(value, 400.0, 500.0);
        return pitchCorrection_ && single ? kOk : kUnsupported;
    case kCorrectionSmoothing:
        if (std::isnan(value))
            return kBadCall;
        correctionSmoothing_ =
            static_cast<float>(clampTo(value, 0.0, 20.0) * static_cast<double>(layout_.rateScale));
        return pitchCorrection_ && single ? kOk : kUnsupported;
    case kFormantFollow:
        formantFollow_ = flagOf(value);
        return single ? kOk : kBadCall;
    case kTargetFrequency:
        targetFrequency_ = static_cast<float>(value);
        return pitchCorrection_ && single ? kOk : kUnsupported;
    default:
        return kBadCall;
    }
}

int32_t TensionDsp::set(int32_t id, double value) noexcept {
    if (!initialised_)
        return kNoObject;
    const int32_t code = setCodes(id, value);
    recomputeOffsets();
    return code;
}

void TensionDsp::setEvent(TensionPositionCallback cb, void* user) noexcept {
    if (releasePending_)
        return;
    event_ = cb;
    eventUser_ = user;
}

void TensionDsp::setPostproc(TensionPositionCallback cb, void* user) noexcept {
    if (releasePending_)
        return;
    postproc_ = cb;
    postprocUser_ = user;
}

void TensionDsp::flush(bool full) noexcept {
    if (!initialised_)
        return;
    for (int32_t b = 0; b < layout_.bandCount; ++b)
        bandPeriod_[b] = -1.0f;
    std::copy(std::begin(kCurveX), std::end(kCurveX), curveX_.begin());
    std::copy(std::begin(kCurveY), std::end(kCurveY), curveY_.begin());
    blockAvailable_ = blockReadIndex_ = 0;
    for (int32_t b = 0; b < layout_.bandCount; ++b) {
        readPos_[b] = prevReadPos_[b] = 0;
        position_[b] = idealPosition_[b] = 0.0;
        if (full)
            for (int32_t c = 0; c < channels_; ++c)
                band(c, b)->reset();
    }
    totalOut_ = 0;
    if (full) {
        fadingIn_ = true;
        blockCounter_ = 0;
        fractionCarry_ = 0.0;
    }
    input_->reset();
}

bool TensionDsp::requestRelease() noexcept {
    if (!inProcess_)
        return true;
    // Called from a callback of the running process call: nothing may call the host again.
    releasePending_ = true;
    event_ = postproc_ = nullptr;
    eventUser_ = postprocUser_ = nullptr;
    return false;
}

int32_t TensionDsp::readThunk(float* interleaved, int32_t frames, void* self) {
    auto* t = static_cast<TensionDsp*>(self);
    // Once the host has released the object it is not called again: the input simply ends.
    if (t->releasePending_)
        return 0;
    return t->read_(interleaved, frames, t->readUser_);
}

int32_t TensionDsp::readPosition() const noexcept {
    int32_t sum = 0;
    for (int32_t b = 0; b < layout_.bandCount; ++b)
        sum += readPos_[b] + bandOffset_[b];
    return layout_.bandCount > 0 ? sum / layout_.bandCount : 0;
}

int32_t TensionDsp::process(float* out, int32_t frames) noexcept {
    if (!initialised_)
        return 0;
    if (inProcess_)
        return kBadCall;
    if (frames == 0 || out == nullptr)
        return kBadCall;
    if (frames < 0)
        return frames;
    struct Scope {
        bool& flag;
        explicit Scope(bool& f) : flag(f) { flag = true; }
        ~Scope() { flag = false; }
    } scope(inProcess_);
    const auto channels = static_cast<size_t>(channels_);
    std::memset(out, 0, sizeof(float) * channels * static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
        if (blockReadIndex_ >= blockAvailable_) {
            if (event_ != nullptr)
                event_(readPosition(), eventUser_);
            if (releasePending_)
                return 0;
            blockReadIndex_ = 0;
            blockAvailable_ = processBlock();
            if (releasePending_)
                return 0;
            if (postproc_ != nullptr)
                postproc_(readPosition(), postprocUser_);
            if (releasePending_)
                return 0;
        }
        if (blockAvailable_ == 0)
            return 0;
        float* o = out + static_cast<size_t>(i) * channels;
        for (size_t c = 0; c < channels; ++c)
            o[c] = blockOutPtrs_[c][blockReadIndex_] * outputGain_;
        blockReadIndex_ += 1;
    }
    return frames;
}

void TensionDsp::correctPitch() noexcept {
    const float f0 = layout_.sampleRate / lastPeriod_[0];
    const double tune = referenceA4_ * 0.0022727272727272726;
    double ratio = 1.0;
    if (targetFrequency_ > 0.0f && targetFrequency_ <= layout_.sampleRate * 0.5f) {
        ratio = static_cast<double>(targetFrequency_) * tune / static_cast<double>(f0);
    } else {
        float best = 99999.0f;
        int32_t idx = -1;
        for (int32_t i = 0; i < noteCount_; ++i) {
            const float distance = std::fabs(noteTable_[i] - f0);
            if (!(distance < best))
                break;
            idx = i;
            best = distance;
        }
        const double target =
            idx > 0 ? static_cast<double>(noteTable_[idx]) * tune : static_cast<double>(f0);
        ratio = target > 0.0 ? target / static_cast<double>(f0) : 1.0;
    }
    if (lastPeriod_[0] <= 1.0f)
        ratio = 1.0;
    const double s = (static_cast<double>(smoothedRatio_ * correctionSmoothing_) + ratio) /
                     (static_cast<double>(correctionSmoothing_) + 1.0);
    smoothedRatio_ = static_cast<float>(s);
    set(kPitch, s);
    if (formantFollow_)
        set(kFormant, 1.0 / static_cast<double>(smoothedRatio_));
}

int32_t TensionDsp::processBlock() noexcept {
    if (!initialised_)
        return 0;
    busy_ = true;
    // Fixed for the whole block, even if a callback changes the parameters meanwhile.
    BlockSettings block;
    block.r = std::max(duration_ * pitch_, 0.03);
    block.formantActive = std::fabs(1.0 - formant_) > 0.001;
    block.formant = static_cast<float>(formant_);
    block.search.autocorrelation = layout_.bandCount == 1 && pitchCorrection_;
    block.search.decimateSearch = layout_.decimateSearch;
    block.search.sizeMin = layout_.sizeMin;
    clearBlock();
    if (fadingIn_)
        fetchDryInput();
    bool inputLeft = true;
    for (int32_t b = 0; b < layout_.bandCount; ++b)
        inputLeft &= processBand(b, block);
    if (pitchCorrection_)
        correctPitch();
    updateIdealPositions(block.r);
    if (fadingIn_)
        fadeIn();
    const int32_t count = resampleByPitch();
    blockCounter_ += 1;
    fadingIn_ = smoothedRatio_ * layout_.overlap > static_cast<float>(blockCounter_);
    busy_ = false;
    return inputLeft ? count : 0;
}

void TensionDsp::clearBlock() noexcept {
    const auto blockBytes = sizeof(float) * static_cast<size_t>(layout_.blockLength);
    for (int32_t c = 0; c < channels_; ++c)
        std::memset(blockOutPtrs_[c], 0, blockBytes);
}

void TensionDsp::fetchDryInput() noexcept {
    const auto at =
        static_cast<int32_t>(static_cast<float>(blockCounter_ * layout_.size0) / layout_.overlap);
    input_->fetch(dryPtrs_.data(), layout_.size0, at, this);
}

bool TensionDsp::processBand(int32_t b, const BlockSettings& block) noexcept {
    const float gain = outputScale_ * layout_.olaFactor[b];
    bandPeriod_[b] = -1.0f;
    float P = 1.0f;
    bool inputLeft = true;
    int32_t outOffset = 0;
    for (int32_t rep = 0; rep < layout_.repeats[b]; ++rep) {
        inputLeft &= readBandFrames(b, block);
        // The vocoder keeps the period its analysis gave for the previous frame.
        if (!layout_.vocoder)
            P = analysis_->estimatePeriod(layout_.fftSize[b], monoSum_.data(),
                                          layout_.useHint ? bandPeriod_[b] : -1.0f, block.search);
        if (P <= 0.0f)
            P = 1.0f;
        bandPeriod_[b] = P;
        lastPeriod_[b] = P;
        P = synthesiseHop(b, outOffset, gain, P);
        prevReadPos_[b] = readPos_[b];
        outOffset += layout_.hop[b];
        advanceReadPosition(b, block.r, P);
    }
    return inputLeft;
}

bool TensionDsp::readBandFrames(int32_t b, const BlockSettings& block) noexcept {
    const int32_t n = layout_.fftSize[b];
    const int32_t got =
        input_->fetch(framePtrs_.data(), n, std::max(0, readPos_[b] + bandOffset_[b]), this);
    float* mono = monoSum_.data();
    for (int32_t c = 0; c < channels_; ++c) {
        float* frame = framePtrs_[c];
        if (layout_.bandCount > 1 || block.formantActive)
            analysis_->bandLimit(frame, n, layout_.size0, layout_.edgeHz[b + 1], layout_.edgeHz[b],
                                 layout_.sampleRate, fadingIn_, block.formantActive, block.formant);
        if (layout_.vocoder)
            continue;
        // The channel sum starts from +0, so the first channel is added to 0.0f rather than
        // copied (that turns -0 into +0, as the sum from a cleared buffer does).
        if (c == 0)
            for (int32_t i = 0; i < n; ++i)
                mono[i] = 0.0f + frame[i];
        else
            for (int32_t i = 0; i < n; ++i)
                mono[i] += frame[i];
    }
    return got > 0;
}

float TensionDsp::synthesiseHop(int32_t b, int32_t outOffset, float gain, float P) noexcept {
    const int32_t hop = layout_.hop[b];
    const int32_t analysisHop = readPos_[b] - prevReadPos_[b];
    for (int32_t c = 0; c < channels_; ++c) {
        float* frame = framePtrs_[c];
        BandProcessor& proc = *band(c, b);
        const double q = proc.analyse(frame, analysisHop);
        proc.synthesise(frame, hop, pitch_, duration_);
        float* o = blockOutPtrs_[c] + outOffset;
        for (int32_t i = 0; i < hop; ++i)
            o[i] += frame[i] * gain;
        // The vocoder's period is the last channel's, folded below 300 samples at 44.1 kHz.
        if (layout_.vocoder) {
            P = static_cast<float>(std::fabs(q));
            while (P > 300.0f * layout_.rateScale)
                P *= 0.5f;
        }
    }
    return P;
}

void TensionDsp::advanceReadPosition(int32_t b, double r, float P) noexcept {
    // Move by one hop, then back or forth by whole periods towards the ideal position.
    const int32_t hop = layout_.hop[b];
    idealPosition_[b] += hop / r;
    const double natural = position_[b] + hop;
    const double periods = std::trunc((natural - idealPosition_[b]) / static_cast<double>(P));
    position_[b] = natural - periods * static_cast<double>(P);
    readPos_[b] = static_cast<int32_t>(position_[b]);
}

void TensionDsp::updateIdealPositions(double r) noexcept {
    if (incrementalIdeal_) {
        for (int32_t b = 1; b < layout_.bandCount; ++b)
            idealPosition_[b] = idealPosition_[0];
    } else {
        totalOut_ += layout_.blockLength;
        for (int32_t b = 0; b < layout_.bandCount; ++b)
            idealPosition_[b] = totalOut_ / r;
    }
}

void TensionDsp::fadeIn() noexcept {
    const float base = static_cast<float>(blockCounter_ * layout_.size0) / layout_.overlap;
    const float span = static_cast<float>(layout_.size0) * smoothedRatio_;
    for (int32_t c = 0; c < channels_; ++c) {
        float* o = blockOutPtrs_[c];
        const float* dry = dryPtrs_[c];
        for (int32_t i = 0; i < layout_.blockLength; ++i) {
            const float w = (static_cast<float>(i) + base) / span;
            o[i] = (1.0f - w) * dry[i] + w * o[i];
        }
    }
}

int32_t TensionDsp::resampleByPitch() noexcept {
    const int32_t blockLength = layout_.blockLength;
    int32_t count = blockLength;
    if (layout_.vocoder) {
        // Linear interpolation to the block's share of the output, the fraction carried on.
        const double total = fractionCarry_ + blockLength / pitch_;
        count = static_cast<int32_t>(total);
        fractionCarry_ = total - count;
        if (count != blockLength) {
            for (int32_t c = 0; c < channels_; ++c) {
                linearResample(blockOutPtrs_[c], blockLength, framePtrs_[c], count);
                std::memcpy(blockOutPtrs_[c], framePtrs_[c],
                            sizeof(float) * static_cast<size_t>(count));
            }
        }
        return count;
    }
    for (int32_t c = 0; c < channels_; ++c) {
        count =
            resamplers_[c].resample(blockOutPtrs_[c], blockLength, framePtrs_[c], pitch_ * 500.0);
        std::memcpy(blockOutPtrs_[c], framePtrs_[c], sizeof(float) * static_cast<size_t>(count));
    }
    return count;
}

} // namespace velotone
