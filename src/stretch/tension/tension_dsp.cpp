/*
 * Stretches and pitch-shifts a stream block by block. process() hands out interleaved frames from
 * a finished block and, when that is used up, has processBlock() make the next: the bands read
 * input at their own positions, their hops are overlap-added into one block, and that block is
 * resampled by the pitch. set() changes the parameters and the band offsets, and flush() takes the
 * positions back to the start. Until initialise() has succeeded, these calls do no work. The
 * host's callbacks run inside process(), so inProcess_ and releasePending_ put off a deletion
 * asked for there.
 */
#include "stretch/tension/tension_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "stretch/tension/tension_math.h"

namespace velotone {

namespace {

// Ids between the read-ahead and the pitch-correction switch: accepted, but they set nothing.
constexpr int32_t kFirstReservedId = VT_TENSION_READ_AHEAD + 1;
constexpr int32_t kLastReservedId = VT_TENSION_PITCH_CORRECTION - 1;

// Weight of the band offsets over the stretch ratio.
constexpr int32_t kCurvePoints = 13;
// Has to rise strictly: stretchWeight() looks for the one interval that holds the ratio and
// divides by its width. The weight at ratio 1.0 is 0, which leaves the bands without offsets
// there.
constexpr float kCurveX[kCurvePoints] = {0.5f,  0.7f, 0.85f, 0.9f, 0.95f, 1.0f, 1.05f,
                                         1.15f, 1.2f, 1.33f, 1.5f, 1.75f, 2.0f};
constexpr float kCurveY[kCurvePoints] = {1.1f,  0.65f, 0.33f, 0.19f, 0.15f, 0.0f, 0.15f,
                                         0.27f, 0.32f, 0.41f, 0.49f, 0.7f,  0.71f};

// The curve at rf, held at its ends; between points t in float, the blend in double.
double stretchWeight(float rf) noexcept {
    if (rf < kCurveX[0])
        return static_cast<double>(kCurveY[0]);
    if (!(rf >= kCurveX[kCurvePoints - 1])) {
        for (int32_t i = 1; i < kCurvePoints; ++i) {
            if (kCurveX[i - 1] <= rf && rf < kCurveX[i]) {
                // Ratio 1.1 lies halfway between 1.05 and 1.15, so t is about 0.5 and the weight
                // about 0.15 * 0.5 + 0.27 * 0.5 = 0.21.
                const float t = (rf - kCurveX[i - 1]) / (kCurveX[i] - kCurveX[i - 1]);
                return static_cast<double>(kCurveY[i - 1]) * (1.0 - static_cast<double>(t)) +
                       static_cast<double>(kCurveY[i]) * static_cast<double>(t);
            }
        }
    }
    return static_cast<double>(kCurveY[kCurvePoints - 1]);
}

// A NaN fails both comparisons and comes back unchanged, which is why the callers test for it
// first.
double clampTo(double v, double lo, double hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}
bool flagOf(double v) {
    return std::trunc(v) != 0.0;
}

} // namespace

std::array<float, TensionDsp::kNoteCount> equalTemperedNotes() noexcept {
    std::array<float, TensionDsp::kNoteCount> notes{};
    for (int32_t i = 0; i < TensionDsp::kNoteCount; ++i)
        notes[static_cast<size_t>(i)] =
            13.75f * std::pow(2.0f, static_cast<float>(i) * 0.0833333358f);
    return notes;
}

void TensionDsp::ChannelBuffers::allocate(size_t channels, size_t length) {
    storage_ = AlignedBuffer<float, 32>(channels * length);
    channels_.resize(channels);
    for (size_t c = 0; c < channels; ++c)
        channels_[c] = storage_.data() + c * length;
}

// Cannot throw, so a failed set-up shows as initialised_ staying false. host_ is filled first
// because initialise() checks host_.read; flush(true) then starts the stream with the fade-in on.
TensionDsp::TensionDsp(int32_t channels, float sampleRate, int32_t mode, int32_t quality,
                       TensionReadCallback read, void* readUser) noexcept
    : layout_(bandLayout(mode, quality, sampleRate)), channels_(channels) {
    host_.read = read;
    host_.readUser = readUser;
    initialise();
    flush(true);
}

TensionDsp::~TensionDsp() {
    host_.event = nullptr;
    host_.eventUser = nullptr;
    initialised_ = false;
}

void TensionDsp::initialise() noexcept {
    params_.outputScale = layout_.outputScale;
    params_.timeDomain = layout_.timeDomain;
    // The window tables cover 256 ... 8192 points only; such objects stay inert.
    if (channels_ < 1 || !layout_.usable())
        return;

    try {
        const auto channels = static_cast<size_t>(channels_);
        const auto length = static_cast<size_t>(layout_.historyLength);
        analysis_ = std::make_unique<BandAnalysis>(layout_.sampleRate, layout_.size0);
        monoSum_ = AlignedBuffer<float, 32>(length);
        frames_.allocate(channels, length);
        dryFrames_.allocate(channels, length);
        blockOut_.allocate(channels, length);
        resamplers_.reset(new OutputResampler[channels]);
        input_ = std::make_unique<InputHistory>(channels_, layout_.sampleRate);
        if (host_.read == nullptr)
            return;
        input_->setReadCallback(&TensionDsp::readThunk);
        processors_.reserve(channels * static_cast<size_t>(layout_.bandCount));
        for (int32_t c = 0; c < channels_; ++c)
            for (int32_t b = 0; b < layout_.bandCount; ++b)
                processors_.push_back(std::make_unique<BandProcessor>(
                    layout_.sampleRate, layout_.fftSize[b], layout_.vocoder, params_.timeDomain));
    } catch (...) { // out of memory: the other throws are ruled out above
        return;
    }
    noteTable_ = equalTemperedNotes();
    initialised_ = true;
}

void TensionDsp::recomputeOffsets() noexcept {
    const double r = std::max(params_.pitch * params_.duration, 0.03);
    const double y = stretchWeight(static_cast<float>(r));
    const int32_t bands = layout_.bandCount;
    const int32_t half0 = layout_.size0 / 2;
    for (int32_t b = 0; b < bands; ++b) {
        const int32_t half = layout_.fftSize[b] / 2;
        const int32_t d = r < 1.0 ? half - half0 : half0 - half;
        bandStates_[b].offset = static_cast<int32_t>(d * y);
    }
    if (bands == 1)
        bandStates_[0].offset = 0;
    // Shift so that the extreme offset becomes 0, then every band by -+512 weighted samples.
    int32_t lo = 999999, hi = 0;
    for (int32_t b = 0; b < bands; ++b) {
        lo = std::min(lo, bandStates_[b].offset);
        hi = std::max(hi, bandStates_[b].offset);
    }
    // Take r = 1.1 with a weight of 0.21, size0 4096 and bands of 4096 and 1024 points: the
    // offsets start as 0 and 1536 * 0.21 = 322, lo + hi is 322 and the extra shift 107, which
    // leaves -429 and -107. For r below 1 the signs turn round.
    const int32_t s = r < 1.0 ? -1 : 1;
    for (int32_t b = 0; b < bands; ++b)
        bandStates_[b].offset -= static_cast<int32_t>(s * 512 * y) + lo + hi;
}

// Values are stored even where the code is not VT_TENSION_OK, apart from a refused NaN: a
// reference A4 given while pitch correction is off is kept and takes effect once correction is
// switched on. Reserved and unknown ids change nothing.
int32_t TensionDsp::setCodes(int32_t id, double value) noexcept {
    const bool single = layout_.bandCount <= 1;
    Parameters& p = params_;
    switch (id) {
    case VT_TENSION_PITCH:
    case VT_TENSION_DURATION:
    case VT_TENSION_FORMANT: {
        // A NaN would reach the integer read positions; it is refused and changes nothing.
        if (std::isnan(value))
            return VT_TENSION_BAD_CALL;
        const double v = clampTo(value, 0.1, 10.0);
        double& slot =
            id == VT_TENSION_PITCH ? p.pitch : (id == VT_TENSION_DURATION ? p.duration : p.formant);
        // Past the fade-in, a new ratio rules out taking the ideal position as total output over
        // ratio: after 100000 samples, going from ratio 1 to 2 would throw it from 100000 back to
        // 50000.
        if (id != VT_TENSION_FORMANT && v != slot && !stream_.fadingIn)
            stream_.incrementalIdeal = true;
        slot = v;
        return VT_TENSION_OK;
    }
    case VT_TENSION_TIME_DOMAIN: {
        if (layout_.vocoder)
            return VT_TENSION_OK;
        const bool flag = flagOf(value);
        // Acts on a real change only, since the scale is halved or doubled in place and a repeated
        // call would otherwise compound it.
        if (flag != p.timeDomain) {
            p.outputScale = flag ? p.outputScale * 0.5f : p.outputScale * 2.0f;
            p.timeDomain = flag;
            for (auto& proc : processors_)
                proc->setTimeDomain(flag);
        }
        return VT_TENSION_OK;
    }
    case VT_TENSION_READ_AHEAD:
        if (std::isnan(value))
            return VT_TENSION_BAD_CALL;
        input_->setReadAhead(value);
        return VT_TENSION_OK;
    case VT_TENSION_PITCH_CORRECTION:
        p.pitchCorrection = flagOf(value);
        return single ? VT_TENSION_OK : VT_TENSION_BAD_CALL;
    case VT_TENSION_GAIN_DB:
        if (std::isnan(value))
            return VT_TENSION_BAD_CALL;
        p.outputGain = static_cast<float>(std::pow(10.0, clampTo(value, -90.0, 24.0) * 0.05));
        return VT_TENSION_OK;
    case VT_TENSION_REFERENCE_A4:
        if (std::isnan(value))
            return VT_TENSION_BAD_CALL;
        p.referenceA4 = clampTo(value, 400.0, 500.0);
        return p.pitchCorrection && single ? VT_TENSION_OK : VT_TENSION_UNSUPPORTED;
    case VT_TENSION_CORRECTION_SMOOTHING:
        if (std::isnan(value))
            return VT_TENSION_BAD_CALL;
        p.correctionSmoothing =
            static_cast<float>(clampTo(value, 0.0, 20.0) * static_cast<double>(layout_.rateScale));
        return p.pitchCorrection && single ? VT_TENSION_OK : VT_TENSION_UNSUPPORTED;
    case VT_TENSION_FORMANT_FOLLOW:
        p.formantFollow = flagOf(value);
        return single ? VT_TENSION_OK : VT_TENSION_BAD_CALL;
    case VT_TENSION_TARGET_FREQUENCY:
        p.targetFrequency = static_cast<float>(value);
        return p.pitchCorrection && single ? VT_TENSION_OK : VT_TENSION_UNSUPPORTED;
    default:
        return id >= kFirstReservedId && id <= kLastReservedId ? VT_TENSION_UNSUPPORTED
                                                               : VT_TENSION_BAD_CALL;
    }
}

// correctPitch() comes through here as well, so its corrections are clamped and move the band
// offsets just as the host's changes do.
int32_t TensionDsp::set(int32_t id, double value) noexcept {
    if (!initialised_)
        return VT_TENSION_NO_OBJECT;
    const int32_t code = setCodes(id, value);
    recomputeOffsets();
    return code;
}

void TensionDsp::setEvent(TensionPositionCallback cb, void* user) noexcept {
    if (releasePending_)
        return;
    host_.event = cb;
    host_.eventUser = user;
}

void TensionDsp::setPostproc(TensionPositionCallback cb, void* user) noexcept {
    if (releasePending_)
        return;
    host_.postproc = cb;
    host_.postprocUser = user;
}

// Without full, the processors keep their state and the fade-in and block counter run on. Emptying
// the block makes process() render a new one. The read positions are absolute frame indices in the
// history, so they must return to 0 together with its reset.
void TensionDsp::flush(bool full) noexcept {
    if (!initialised_)
        return;
    stream_.blockAvailable = stream_.blockReadIndex = 0;
    for (int32_t b = 0; b < layout_.bandCount; ++b) {
        BandState& band = bandStates_[b];
        band.period = -1.0f;
        band.readPos = band.prevReadPos = 0;
        band.position = band.idealPosition = 0.0;
        if (full)
            for (int32_t c = 0; c < channels_; ++c)
                processors_[index(c, b)]->reset();
    }
    stream_.totalOut = 0;
    if (full) {
        stream_.fadingIn = true;
        stream_.blockCounter = 0;
        stream_.fractionCarry = 0.0;
    }
    input_->reset();
}

// Static, because the object may be gone before it returns. In the outermost call the guard in
// process() has already cleared inProcess_ when it is tested here.
int32_t TensionDsp::processOwned(TensionDsp* t, float* out, int32_t frames) noexcept {
    const int32_t result = t->process(out, frames);
    // Only the outermost call frees: a nested one (refused) still runs inside a callback.
    if (t->releasePending_ && !t->inProcess_)
        delete t;
    return result;
}

void TensionDsp::release(TensionDsp* t) noexcept {
    if (t == nullptr)
        return;
    if (!t->inProcess_) {
        delete t;
        return;
    }
    // Called from a callback of the running process call: nothing may call the host again.
    t->releasePending_ = true;
    t->host_.event = t->host_.postproc = nullptr;
    t->host_.eventUser = t->host_.postprocUser = nullptr;
}

int32_t TensionDsp::readThunk(float* interleaved, int32_t frames, void* self) {
    auto* t = static_cast<TensionDsp*>(self);
    // Once the host has released the object it is not called again: the input simply ends.
    if (t->releasePending_)
        return 0;
    return t->host_.read(interleaved, frames, t->host_.readUser);
}

// Mean over the bands of where they read. Unlike the reads it is not held at 0, so negative
// offsets can give a negative position at the start.
int32_t TensionDsp::readPosition() const noexcept {
    int32_t sum = 0;
    for (int32_t b = 0; b < layout_.bandCount; ++b)
        sum += bandStates_[b].readPos + bandStates_[b].offset;
    return layout_.bandCount > 0 ? sum / layout_.bandCount : 0;
}

// Returns frames on success, a negative count as it came, and 0 when the object is inert, the
// input has ended or a callback released it. The output is cleared first, so a call that stops
// early leaves silence after the frames already written.
int32_t TensionDsp::process(float* out, int32_t frames) noexcept {
    if (!initialised_)
        return 0;
    if (inProcess_)
        return VT_TENSION_BAD_CALL;
    if (frames == 0 || out == nullptr)
        return VT_TENSION_BAD_CALL;
    if (frames < 0)
        return frames;
    struct Scope {
        bool& flag;
        explicit Scope(bool& f) : flag(f) { flag = true; }
        ~Scope() { flag = false; }
    } scope(inProcess_);
    const auto channels = static_cast<size_t>(channels_);
    std::memset(out, 0, sizeof(float) * channels * static_cast<size_t>(frames));
    StreamState& st = stream_;
    for (int32_t i = 0; i < frames; ++i) {
        if (st.blockReadIndex >= st.blockAvailable) {
            if (host_.event != nullptr)
                host_.event(readPosition(), host_.eventUser);
            // Asked after each step that can run host code. A released object makes no further
            // host calls and goes straight back to processOwned() for deletion.
            if (releasePending_)
                return 0;
            st.blockReadIndex = 0;
            st.blockAvailable = processBlock();
            if (releasePending_)
                return 0;
            if (host_.postproc != nullptr)
                host_.postproc(readPosition(), host_.postprocUser);
            if (releasePending_)
                return 0;
        }
        if (st.blockAvailable == 0)
            return 0;
        float* o = out + static_cast<size_t>(i) * channels;
        for (size_t c = 0; c < channels; ++c)
            o[c] = blockOut_[static_cast<int32_t>(c)][st.blockReadIndex] * params_.outputGain;
        st.blockReadIndex += 1;
    }
    return frames;
}

// The order matters: the bands add into a cleared block, pitch correction uses the period they
// just found, and the resampling at the end already runs at the corrected pitch, while the ideal
// positions still follow the ratio the block began with. The fade-in comes before the resampling,
// while dry and processed samples still share their indices.
int32_t TensionDsp::processBlock() noexcept {
    if (!initialised_)
        return 0;
    busy_ = true;
    // Fixed for the whole block, even if a callback changes the parameters meanwhile.
    BlockSettings block;
    block.r = std::max(params_.duration * params_.pitch, 0.03);
    block.formantActive = std::fabs(1.0 - params_.formant) > 0.001;
    block.formant = static_cast<float>(params_.formant);
    block.search.autocorrelation = layout_.bandCount == 1 && params_.pitchCorrection;
    block.search.decimateSearch = layout_.decimateSearch;
    block.search.sizeMin = layout_.sizeMin;
    clearBlock();
    if (stream_.fadingIn)
        fetchDryInput();
    // The &= below runs the remaining bands even when one has found no input, so their states
    // advance together; the block is then reported as 0 frames.
    bool inputLeft = true;
    for (int32_t b = 0; b < layout_.bandCount; ++b)
        inputLeft &= processBand(b, block);
    if (params_.pitchCorrection)
        correctPitch();
    updateIdealPositions(block.r);
    if (stream_.fadingIn)
        fadeIn();
    const int32_t count = resampleByPitch();
    stream_.blockCounter += 1;
    // With ratio 1 and overlap 4, blocks 0 to 3 are faded, and the flag drops when the counter
    // reaches 4.
    stream_.fadingIn =
        stream_.smoothedRatio * layout_.overlap > static_cast<float>(stream_.blockCounter);
    busy_ = false;
    return inputLeft ? count : 0;
}

void TensionDsp::clearBlock() noexcept {
    const auto blockBytes = sizeof(float) * static_cast<size_t>(layout_.blockLength);
    for (int32_t c = 0; c < channels_; ++c)
        std::memset(blockOut_[c], 0, blockBytes);
}

void TensionDsp::fetchDryInput() noexcept {
    const auto at = static_cast<int32_t>(static_cast<float>(stream_.blockCounter * layout_.size0) /
                                         layout_.overlap);
    input_->fetch(dryFrames_.data(), layout_.size0, at, this);
}

bool TensionDsp::processBand(int32_t b, const BlockSettings& block) noexcept {
    BandState& band = bandStates_[b];
    const int32_t hop = layout_.hop[b];
    const float gain = params_.outputScale * layout_.olaFactor[b];
    band.period = -1.0f;
    float P = 1.0f;
    bool inputLeft = true;
    int32_t outOffset = 0;
    for (int32_t rep = 0; rep < layout_.repeats[b]; ++rep) {
        inputLeft &= readBandFrames(b, block);
        // The vocoder keeps the period its analysis gave for the previous frame.
        if (!layout_.vocoder)
            P = analysis_->estimatePeriod(layout_.fftSize[b], monoSum_.data(),
                                          layout_.useHint ? band.period : -1.0f, block.search);
        // The period becomes a divisor in advanceReadPosition(), so a result of 0 or less is
        // replaced by 1, which correctPitch() in turn takes as no pitch found.
        if (P <= 0.0f)
            P = 1.0f;
        band.period = P;
        band.lastPeriod = P;
        P = synthesiseHop(b, outOffset, gain, P);
        // Has to be saved between synthesis and the move, so that the next frame's analysis hop is
        // the true distance between the two reads.
        band.prevReadPos = band.readPos;
        outOffset += hop;
        advanceReadPosition(band, hop, block.r, P);
    }
    return inputLeft;
}

// Returns false when no frame existed at the position; a partly filled read still counts and ends
// in zeros. Negative offsets make the hold at 0 necessary early in a stream.
bool TensionDsp::readBandFrames(int32_t b, const BlockSettings& block) noexcept {
    const int32_t n = layout_.fftSize[b];
    const BandState& band = bandStates_[b];
    const int32_t got =
        input_->fetch(frames_.data(), n, std::max(0, band.readPos + band.offset), this);
    float* mono = monoSum_.data();
    for (int32_t c = 0; c < channels_; ++c) {
        float* frame = frames_[c];
        if (layout_.bandCount > 1 || block.formantActive)
            analysis_->bandLimit(frame, n, layout_.size0, layout_.edgeHz[b + 1], layout_.edgeHz[b],
                                 layout_.sampleRate, stream_.fadingIn, block.formantActive,
                                 block.formant);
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

// Each channel's frame is analysed and resynthesised in place, after which its first hop samples
// are added to the block. The analysis hop is negative when the read position went back by
// periods. Without the vocoder P is returned as given.
float TensionDsp::synthesiseHop(int32_t b, int32_t outOffset, float gain, float P) noexcept {
    const int32_t hop = layout_.hop[b];
    const int32_t analysisHop = bandStates_[b].readPos - bandStates_[b].prevReadPos;
    for (int32_t c = 0; c < channels_; ++c) {
        float* frame = frames_[c];
        BandProcessor& proc = *processors_[index(c, b)];
        const double q = proc.analyse(frame, analysisHop);
        proc.synthesise(frame, hop, params_.pitch, params_.duration);
        float* o = blockOut_[c] + outOffset;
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

void TensionDsp::advanceReadPosition(BandState& band, int32_t hop, double r, float P) noexcept {
    // Move by one hop, then back or forth by whole periods towards the ideal position.
    band.idealPosition += hop / r;
    const double natural = band.position + hop;
    // With hop 512, r = 2 and a period of 100, starting from 0: the ideal is 256, the natural
    // position 512, and the distance of 256 holds 2 whole periods, so the band goes to 312. It
    // thus stays less than one period from the ideal, while moving by whole periods keeps the
    // waveform in step.
    const double periods = std::trunc((natural - band.idealPosition) / static_cast<double>(P));
    band.position = natural - periods * static_cast<double>(P);
    band.readPos = static_cast<int32_t>(band.position);
}

// A detected 430 Hz at A4 = 440 lies nearest to 440, giving a ratio of 1.023; with smoothing 3 and
// a previous ratio of 1 the pitch becomes (3 + 1.023) / 4 = 1.006. The notes are compared untuned,
// and the reference scales just the target.
void TensionDsp::correctPitch() noexcept {
    const Parameters& p = params_;
    const float f0 = layout_.sampleRate / bandStates_[0].lastPeriod;
    const double tune = p.referenceA4 * 0.0022727272727272726;
    double ratio = 1.0;
    if (p.targetFrequency > 0.0f && p.targetFrequency <= layout_.sampleRate * 0.5f) {
        ratio = static_cast<double>(p.targetFrequency) * tune / static_cast<double>(f0);
    } else {
        // The notes rise, so the distance falls until the nearest one and rises after it.
        float best = 99999.0f;
        int32_t idx = -1;
        for (int32_t i = 0; i < kNoteCount; ++i) {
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
    // Without a period f0 means nothing; a ratio of 1 lets the smoothed value glide back to no
    // correction.
    if (bandStates_[0].lastPeriod <= 1.0f)
        ratio = 1.0;
    float& smoothed = stream_.smoothedRatio;
    const double s = (static_cast<double>(smoothed * p.correctionSmoothing) + ratio) /
                     (static_cast<double>(p.correctionSmoothing) + 1.0);
    smoothed = static_cast<float>(s);
    set(VT_TENSION_PITCH, s);
    if (p.formantFollow)
        set(VT_TENSION_FORMANT, 1.0 / static_cast<double>(smoothed));
}

// At a steady ratio the ideal comes afresh from the total output, which replaces the sum of hops
// built up in advanceReadPosition() and its rounding. In incremental mode that sum stays, and the
// other bands take band 0's value so that they cannot drift apart.
void TensionDsp::updateIdealPositions(double r) noexcept {
    if (stream_.incrementalIdeal) {
        for (int32_t b = 1; b < layout_.bandCount; ++b)
            bandStates_[b].idealPosition = bandStates_[0].idealPosition;
    } else {
        stream_.totalOut += layout_.blockLength;
        for (int32_t b = 0; b < layout_.bandCount; ++b)
            bandStates_[b].idealPosition = stream_.totalOut / r;
    }
}

// With size0 4096, overlap 4 and ratio 1, block 2 has base 2048 and span 4096 and so starts at w =
// 0.5, half dry and half processed. The dry frames must be those fetched for this same block, so
// blockCounter moves on afterwards.
void TensionDsp::fadeIn() noexcept {
    const float base = static_cast<float>(stream_.blockCounter * layout_.size0) / layout_.overlap;
    const float span = static_cast<float>(layout_.size0) * stream_.smoothedRatio;
    for (int32_t c = 0; c < channels_; ++c) {
        float* o = blockOut_[c];
        const float* dry = dryFrames_[c];
        for (int32_t i = 0; i < layout_.blockLength; ++i) {
            const float w = (static_cast<float>(i) + base) / span;
            o[i] = (1.0f - w) * dry[i] + w * o[i];
        }
    }
}

// frames_ serves as scratch space here, since its input has been used by now. It has to hold the
// longest result, about ten times the block length at pitch 0.1.
int32_t TensionDsp::resampleByPitch() noexcept {
    const int32_t blockLength = layout_.blockLength;
    const double pitch = params_.pitch;
    int32_t count = blockLength;
    if (layout_.vocoder) {
        // Linear interpolation to the block's share of the output, the fraction carried on.
        const double total = stream_.fractionCarry + blockLength / pitch;
        // For a block of 1024 at pitch 1.5 the share is 682.67: the first block gives 682, and
        // with 0.67 carried the next has 683.33 and gives 683.
        count = static_cast<int32_t>(total);
        stream_.fractionCarry = total - count;
        if (count != blockLength) {
            for (int32_t c = 0; c < channels_; ++c) {
                linearResample(blockOut_[c], blockLength, frames_[c], count);
                std::memcpy(blockOut_[c], frames_[c], sizeof(float) * static_cast<size_t>(count));
            }
        }
        return count;
    }
    for (int32_t c = 0; c < channels_; ++c) {
        // The step counts 500 per input sample, so pitch 2 gives 1000 and one output for two
        // inputs. The channels get the same lengths and steps, so their phases agree and the last
        // count holds for all.
        count = resamplers_[static_cast<size_t>(c)].resample(blockOut_[c], blockLength, frames_[c],
                                                             pitch * 500.0);
        std::memcpy(blockOut_[c], frames_[c], sizeof(float) * static_cast<size_t>(count));
    }
    return count;
}

} // namespace velotone
