/*
 * Turns a byte buffer of samples in one format, channel count and rate into another, with all the
 * work done on floats in work_. process() converts to float, averages sample pairs when there are
 * fewer output channels, and passes the run through the resampler when the rates differ. finish()
 * then duplicates channels, applies the gain and converts to the output format. flush() sends the
 * resampler's remaining output through the same finish(). Both public constructors delegate to the
 * private one and then add a resampler only for differing rates. An inert handle leaves both calls
 * before any sample is touched.
 */
#include "resample/src_handle.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "resample/hq_resampler.h"
#include "resample/rational_resampler.h"

namespace velotone {

namespace {

// The converters count in int32; longer runs go in pieces that keep the 16-byte alignment. Every
// run an int32 count can express is one piece: where the vector converter's head, body and tail
// fall depends on the run, so splitting it earlier would change the rounding of a few samples.
constexpr uint64_t kChunk = uint64_t(INT32_MAX) / 16 * 16;

void toFloatRun(const SampleConverters& cv, const void* src, float* dst, int8_t format,
                uint32_t bytesPer, uint64_t n) noexcept {
    for (uint64_t done = 0; done < n; done += kChunk) {
        const uint64_t part = std::min(kChunk, n - done);
        // The source moves on in bytes and the destination in floats, so only the source offset is
        // scaled by bytesPer.
        cv.toFloat(static_cast<const uint8_t*>(src) + done * bytesPer, dst + done, format,
                   int32_t(part));
    }
}

void fromFloatRun(const SampleConverters& cv, const float* src, void* dst, int8_t format,
                  uint32_t bytesPer, uint64_t n) noexcept {
    for (uint64_t done = 0; done < n; done += kChunk) {
        const uint64_t part = std::min(kChunk, n - done);
        cv.fromFloat(src + done, static_cast<uint8_t*>(dst) + done * bytesPer, format,
                     int32_t(part));
    }
}

} // namespace

// The first size of work_, 0x80000 / 4 = 131072 floats, has to agree with the initial
// capacityBytes_, or reserveWork() would skip a growth that is needed.
SrcHandle::SrcHandle(int32_t inRate, int32_t outRate, int32_t inChannels, int32_t outChannels,
                     int32_t inFormat, int32_t outFormat, CpuFeatures cpu)
    : work_(0x80000 / sizeof(float)), inChannels_(inChannels), outChannels_(outChannels),
      inFormat_(uint32_t(inFormat)), outFormat_(uint32_t(outFormat)), inRate_(inRate),
      outRate_(outRate), inBytes_(uint32_t(bytesPerSample(int8_t(inFormat)))),
      outBytes_(uint32_t(bytesPerSample(int8_t(outFormat)))),
      conv_(selectSampleConverters(cpu.sse2)) {
    // The resampler sits after the averaging and before the duplication, so it sees the smaller
    // channel count: 2 in and 1 out gives 1, and so does 1 in and 2 out.
    if (inRate != outRate)
        channels_ = std::min(inChannels, outChannels);
    // A sample size of 0 must make the handle inert, because process() divides by inBytes_.
    inert_ = inRate < 1 || outRate < 1 || inChannels < 1 || outChannels < 1 || inBytes_ == 0 ||
             outBytes_ == 0;
}

SrcHandle::SrcHandle(int32_t inRate, int32_t outRate, int32_t inChannels, int32_t outChannels,
                     int32_t inFormat, int32_t outFormat, int32_t attenuationDb,
                     int32_t maxTransitionHz, int32_t baseLength, CpuFeatures cpu)
    : SrcHandle(inRate, outRate, inChannels, outChannels, inFormat, outFormat, cpu) {
    if (inRate != outRate)
        resampler_ = makeRationalResampler(inRate, outRate, channels_, attenuationDb,
                                           maxTransitionHz, baseLength, cpu);
    if (inRate != outRate && !resampler_)
        inert_ = true; // unsupported ratio, unusable settings or a plan beyond the size limits
}

SrcHandle::SrcHandle(HighQuality, int32_t inRate, int32_t outRate, int32_t inChannels,
                     int32_t outChannels, int32_t inFormat, int32_t outFormat, int32_t lowPrecision,
                     CpuFeatures cpu)
    : SrcHandle(inRate, outRate, inChannels, outChannels, inFormat, outFormat, cpu) {
    // A channel count below 1 becomes 0 here, since the cast would turn a negative one into a huge
    // count. Such a handle is already inert.
    if (inRate != outRate)
        resampler_ = std::make_unique<HqResampler>(uint32_t(inRate), uint32_t(outRate),
                                                   channels_ > 0 ? uint32_t(channels_) : 0u,
                                                   uint32_t(lowPrecision));
}

// Only ever grows. The storage may move, so a pointer from work_.data() must be fetched again
// after each call.
void SrcHandle::reserveWork(uint64_t bytes) {
    if (bytes <= capacityBytes_)
        return;
    work_.growTo(size_t((bytes + sizeof(float) - 1) / sizeof(float)));
    capacityBytes_ = bytes;
}

void SrcHandle::process(const void* input, uint32_t inputBytes, void* output,
                        uint32_t* outputBytes) {
    uint32_t ignored = 0;
    if (outputBytes == nullptr)
        outputBytes = &ignored;
    *outputBytes = 0;
    if (inert_ || input == nullptr)
        return;
    // n counts samples over all channels, not frames, and an incomplete last sample is dropped: 10
    // bytes of a 4-byte format give 2.
    uint64_t n = inputBytes / inBytes_;
    reserveWork(n * 8);
    toFloatRun(conv_, input, work_.data(), int8_t(inFormat_), inBytes_, n);
    float* w = work_.data();
    if (outChannels_ < inChannels_) {
        n = n / 2;
        // Works in place because the write index i never passes the read index 2 * i. Samples 0.2
        // and 0.6 become 0.4.
        for (uint64_t i = 0; i < n; ++i)
            w[i] = (w[2 * i + 1] + w[2 * i]) * 0.5f;
    }
    if (inRate_ != outRate_) {
        resampler_->put(w, uint32_t(n));
        n = resampler_->outputCount();
        reserveWork(n * 4);
        if (n)
            std::memcpy(work_.data(), resampler_->outputData(), size_t(n) * sizeof(float));
        // Cleared only after the copy, so that the next call does not deliver the same output
        // again.
        resampler_->clearOutput();
    }
    finish(n, output, outputBytes);
}

void SrcHandle::flush(void* output, uint32_t* outputBytes) {
    uint32_t ignored = 0;
    if (outputBytes == nullptr)
        outputBytes = &ignored;
    *outputBytes = 0;
    // With equal rates nothing is held back between calls, so there is no tail to write.
    if (inert_ || inRate_ == outRate_ || !resampler_)
        return;
    resampler_->flush();
    const uint64_t n = resampler_->outputCount();
    reserveWork(n * 4);
    if (n)
        std::memcpy(work_.data(), resampler_->outputData(), size_t(n) * sizeof(float));
    resampler_->clearOutput();
    finish(n, output, outputBytes);
}

// Channel duplication, gain and clipping, and the conversion to the output format.
void SrcHandle::finish(uint64_t n, void* output, uint32_t* outputBytes) {
    if (outChannels_ > inChannels_) {
        reserveWork(n * 8);
        float* w = work_.data();
        // Runs from the end so that each sample is read before its place is overwritten. With n =
        // 2, w[1] goes to places 2 and 3 first, then w[0] to 0 and 1.
        for (uint64_t i = n; i-- > 0;)
            w[2 * i + 1] = w[2 * i] = w[i];
        n = 2 * n;
    }
    // The resampler has already taken its input by now, so a call without an output buffer still
    // advances the stream and reports 0 bytes.
    if (n == 0 || output == nullptr)
        return;
    float* w = work_.data();
    // The limit to -1..1 belongs to the gain step: 0.8 with a gain of 1.5 is cut from 1.2 to 1.
    // With the gain off, samples reach the converter unlimited.
    if (gainEnabled_) {
        for (uint64_t i = 0; i < n; ++i) {
            float v = float(double(w[i]) * gain_);
            if (v > 1.0f)
                v = 1.0f;
            if (v < -1.0f)
                v = -1.0f;
            w[i] = v;
        }
    }
    *outputBytes = uint32_t(uint64_t(outBytes_) * n);
    fromFloatRun(conv_, w, output, int8_t(outFormat_), outBytes_, n);
}

} // namespace velotone
