// Exported tempo/pitch/rate processor. DeleteDSP is the shared deleting entry
// (frame/polymorphic_api).
#include "velotone/velotone.h"

#include "frame/c_api.h"
#include "stretch/dsp.h"

using namespace velotone;

// The macros repeat the class limits for C callers. A change on one side alone stops the build
// here, so the published range cannot drift from the one the processor enforces.
static_assert(Dsp::kMinSampleRate == VT_DSP_MIN_SAMPLERATE &&
              Dsp::kMinPercent == float(VT_DSP_MIN_PERCENT) &&
              Dsp::kMaxPercent == float(VT_DSP_MAX_PERCENT) &&
              Dsp::kMaxSemitones == float(VT_DSP_MAX_SEMITONES));

extern "C" {

VT_API VtDSP* NewDSP(void) {
    return capi::create<VtDSP, Dsp>();
}

VT_API void DSP_init(VtDSP* h, int32_t sampleRate, int32_t channels, float tempoPercent,
                     float pitchSemitones, float ratePercent, bool quickSeek, bool antiAlias) {
    capi::call<Dsp>(h, [&](Dsp& d) {
        d.init(sampleRate, channels, tempoPercent, pitchSemitones, ratePercent, quickSeek,
               antiAlias);
    });
}

VT_API void DSP_tempo(VtDSP* h, float tempoPercent) {
    capi::call<Dsp>(h, [&](Dsp& d) { d.setTempo(tempoPercent); });
}

VT_API void DSP_pitch(VtDSP* h, float pitchSemitones) {
    capi::call<Dsp>(h, [&](Dsp& d) { d.setPitch(pitchSemitones); });
}

VT_API void DSP_speed(VtDSP* h, float ratePercent) {
    capi::call<Dsp>(h, [&](Dsp& d) { d.setRate(ratePercent); });
}

// frames counts one value per channel: 256 frames of stereo read 512 interleaved floats from
// samples.
VT_API void DSP_putsamples(VtDSP* h, const float* samples, int32_t frames) {
    capi::call<Dsp>(h, [&](Dsp& d) { d.putSamples(samples, frames); });
}

// Returns the frames written, which may be fewer than maxFrames; out needs room for maxFrames
// times the channel count.
VT_API int32_t DSP_getsamples(VtDSP* h, float* out, int32_t maxFrames) {
    return capi::callOr<Dsp>(h, int32_t(0), [&](Dsp& d) { return d.getSamples(out, maxFrames); });
}

// The flushed tail stays readable through DSP_getsamples until DSP_clear or a change of channel
// count drops it.
VT_API void DSP_flush(VtDSP* h) {
    capi::call<Dsp>(h, [](Dsp& d) { d.flush(); });
}

VT_API void DSP_clear(VtDSP* h) {
    capi::call<Dsp>(h, [](Dsp& d) { d.clear(); });
}

} // extern "C"
