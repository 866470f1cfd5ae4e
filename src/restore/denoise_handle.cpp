/*
 * Wraps up to eight DenoiseChannel objects behind interleaved buffers. process puts the pending
 * parameters in force, deinterleaves each channel through shared scratch buffers and drops the
 * first 2048 output frames; flush pushes zeros through to obtain what the channels still hold.
 * Noise profiles are read from the host's buffer at construction and written back at destruction.
 */
#include "restore/denoise_handle.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace velotone {

namespace {
// In slot order. A sensitivity of 1 keeps transient detection off, since it needs more than 1.
constexpr float kDefaults[kDenoiseParams] = {10.0f, 0.0f, 150.0f, 5.0f, 1.0f, 0.0f,
                                             0.0f,  0.0f, 0.0f,   0.0f, 1.0f};

// Assembling bytes keeps the record independent of the machine's byte order: 00 04 00 00 reads as
// 1024.
uint32_t readU32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void writeU32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
float readF32(const unsigned char* p) {
    const uint32_t bits = readU32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
void writeF32(unsigned char* p, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    writeU32(p, bits);
}
// Rejects NaN and infinities as well as negative values.
bool usable(float v) {
    return std::isfinite(v) && v >= 0.0f;
}
} // namespace

bool NoiseProfileRecord::read(const unsigned char* record, float* powers, float& framesAveraged) {
    if (readU32(record) != kLastBin)
        return false;
    const float count = readF32(record + 4);
    if (!usable(count))
        return false;
    // All powers are checked before the first is stored, so a bad record cannot leave a
    // half-filled profile.
    for (int k = 0; k < DenoiseAnalysis::kBins; ++k)
        if (!usable(readF32(record + 8 + 4 * k)))
            return false;
    for (int k = 0; k < DenoiseAnalysis::kBins; ++k)
        powers[k] = readF32(record + 8 + 4 * k);
    framesAveraged = count;
    return true;
}

void NoiseProfileRecord::write(unsigned char* record, const float* powers, float framesAveraged) {
    writeU32(record, kLastBin);
    writeF32(record + 4, framesAveraged);
    for (int k = 0; k < DenoiseAnalysis::kBins; ++k)
        writeF32(record + 8 + 4 * k, powers[k]);
}

DenoiseHandle::DenoiseHandle(int32_t sampleRate, int32_t channels, void* profileBuffer)
    : profileBuffer_(static_cast<unsigned char*>(profileBuffer)), channels_(channels) {
    // A throw from the constructor means the destructor does not run, so the host's records stay
    // as they were.
    if (channels < 1 || channels > kMaxChannels)
        throw std::invalid_argument("channels");
    if (sampleRate <= 0)
        throw std::invalid_argument("sampleRate");
    std::memcpy(parameters_, kDefaults, sizeof parameters_);
    std::memcpy(pendingParameters_, kDefaults, sizeof pendingParameters_);
    for (int c = 0; c < channels; ++c) {
        // The channels keep the address of parameters_, which holds because the handle cannot be
        // copied.
        channelState_[c] = std::make_unique<DenoiseChannel>(sampleRate, parameters_);
        if (profileBuffer_ == nullptr)
            continue;
        float powers[DenoiseAnalysis::kBins];
        float count = 0.0f;
        if (NoiseProfileRecord::read(profileBuffer_ + c * NoiseProfileRecord::kBytes, powers,
                                     count))
            channelState_[c]->analysis().loadProfile(powers, count);
    }
    scratchIn_ = AlignedBuffer<float>(kInitialScratch);
    scratchOut_ = AlignedBuffer<float>(kInitialScratch);
}

DenoiseHandle::~DenoiseHandle() {
    // The channels still exist here, as members are destroyed after this body.
    saveProfiles();
}

// Writes a record for each channel in use, even if nothing was learned (zero powers, count 0).
// Records beyond channels_ are left alone.
void DenoiseHandle::saveProfiles() noexcept {
    if (profileBuffer_ == nullptr)
        return;
    for (int c = 0; c < channels_; ++c) {
        const DenoiseAnalysis& a = channelState_[c]->analysis();
        NoiseProfileRecord::write(profileBuffer_ + c * NoiseProfileRecord::kBytes, a.noiseProfile(),
                                  a.framesAveraged());
    }
}

void DenoiseHandle::setParam(int32_t index, float value) {
    // The cast turns a negative index into a large one, so one comparison rejects both ends.
    if (static_cast<uint32_t>(index) < kDenoiseParams)
        pendingParameters_[index] = value;
}

float DenoiseHandle::param(int32_t index) const {
    return static_cast<uint32_t>(index) < kDenoiseParams ? pendingParameters_[index] : 0.0f;
}

// Runs the channels one after another through the same scratch. A null input means that scratchIn_
// is already filled. Since a channel's input is copied out before its output is written, and only
// to its own slots, input and output may share a buffer.
void DenoiseHandle::runChannels(int32_t frames, int32_t emit, int32_t skip, const float* input,
                                float* output) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    for (std::size_t c = 0; c < ch; ++c) {
        float* in = scratchIn_.data();
        float* out = scratchOut_.data();
        if (input != nullptr) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i)
                in[i] = input[i * ch + c];
        }
        channelState_[c]->run(in, out, frames);
        for (std::size_t i = 0; i < static_cast<std::size_t>(emit); ++i)
            output[i * ch + c] = out[static_cast<std::size_t>(skip) + i];
    }
}

int32_t DenoiseHandle::process(const float* input, float* output, int32_t frames) {
    if (frames < 0 || (frames > 0 && (input == nullptr || output == nullptr)))
        return 0;
    if (frames > scratchCapacity_) {
        // Grow both before any state changes, so a failed allocation leaves the object as it was.
        AlignedBuffer<float> in(static_cast<std::size_t>(frames));
        AlignedBuffer<float> out(static_cast<std::size_t>(frames));
        scratchIn_ = std::move(in);
        scratchOut_ = std::move(out);
        scratchCapacity_ = frames;
    }
    // Taken once per call, so all channels see the same values even if setParam is called later.
    std::memcpy(parameters_, pendingParameters_, sizeof parameters_);
    // With 2048 frames still to drop, a call of 512 emits nothing and leaves 1536; a call of 3000
    // would skip 2048 and emit 952.
    int32_t emit = frames - latencyRemaining_;
    if (emit < 0) {
        latencyRemaining_ -= frames;
        emit = 0;
    } else {
        latencyRemaining_ = 0;
    }
    runChannels(frames, emit, frames - emit, input, output);
    // Both copies are cleared to make the reset a single event: the pending one would return with
    // the next process, the one in force would act again in flush.
    parameters_[kResetProfile] = 0.0f;
    pendingParameters_[kResetProfile] = 0.0f;
    return emit;
}

int32_t DenoiseHandle::flush(float* output) {
    if (output == nullptr)
        return 0;
    // One frame length of zeros pushes out the delayed samples. If only 500 frames were ever fed,
    // 1548 are still to be skipped and 500 are emitted.
    std::memset(scratchIn_.data(), 0, kFrameSize * sizeof(float));
    const int32_t emit = kFrameSize - latencyRemaining_;
    runChannels(kFrameSize, emit, latencyRemaining_, nullptr, output);
    // From here on process emits from its first frame; call reset before a new stream to drop the
    // lead-in again.
    latencyRemaining_ = 0;
    return emit;
}

} // namespace velotone
