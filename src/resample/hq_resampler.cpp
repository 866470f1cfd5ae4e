#include "resample/hq_resampler.h"

#include <new>

namespace velotone {

HqResampler::HqResampler(uint32_t inRate, uint32_t outRate, uint32_t channels,
                         uint32_t lowPrecision)
    : channels_(channels) {
    initSrcm();
    engine_ = std::make_unique<SrcmHandle>(inRate, outRate, channels, 50.0, 95.0, 0u, lowPrecision);
    outputBuffer_ = AlignedBuffer<float>(kInitialSamples);
}

HqResampler::~HqResampler() {
    closeSrcm();
}

// Room for one more engine call; the buffer doubles when a call produces more than it holds.
float* HqResampler::room() {
    const size_t need = size_t(outputCount_) + size_t(kFramesPerCall) * channels_;
    if (need > outputBuffer_.size()) {
        size_t cap = outputBuffer_.size();
        while (cap < need)
            cap *= 2;
        outputBuffer_.growTo(cap);
    }
    return outputBuffer_.data() + outputCount_;
}

void HqResampler::put(const float* samples, uint32_t count) {
    outputCount_ = 0;
    if (channels_ == 0)
        return;
    uint32_t frames = count / channels_;
    // Until all input is taken and the engine has nothing more: no backlog between calls.
    for (;;) {
        uint32_t inDone = 0, outDone = 0;
        if (engine_->process(samples, room(), frames, kFramesPerCall, &inDone, &outDone) ==
            SrcmHandle::kOutOfMemory)
            throw std::bad_alloc(); // the call writes nothing, as when our own buffers cannot grow
        outputCount_ += channels_ * outDone;
        samples += size_t(channels_) * inDone;
        frames -= inDone;
        if (frames == 0 && outDone == 0)
            break;
        if (inDone == 0 && outDone == 0)
            break; // an engine without channels drops its input
    }
}

void HqResampler::flush() {
    engine_->flush();
    outputCount_ = 0;
    for (;;) {
        uint32_t outDone = 0;
        engine_->process(nullptr, room(), 0, kFramesPerCall, nullptr, &outDone);
        if (outDone == 0)
            break;
        outputCount_ += channels_ * outDone;
    }
}

} // namespace velotone
