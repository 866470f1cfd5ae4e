// Exported Biquad functions: thin shims over Biquad through the one C-boundary guard.
#include "velotone/velotone.h"

#include "filters/biquad.h"
#include "frame/c_api.h"

using namespace velotone;

// Biquad::set takes the header's type codes unchanged.
static_assert(int32_t(Biquad::LowPass) == VT_BIQUAD_LOWPASS &&
              int32_t(Biquad::HighPass) == VT_BIQUAD_HIGHPASS &&
              int32_t(Biquad::BandPass) == VT_BIQUAD_BANDPASS &&
              int32_t(Biquad::Notch) == VT_BIQUAD_NOTCH &&
              int32_t(Biquad::Peaking) == VT_BIQUAD_PEAKING &&
              int32_t(Biquad::LowShelf) == VT_BIQUAD_LOWSHELF &&
              int32_t(Biquad::HighShelf) == VT_BIQUAD_HIGHSHELF);
// Biquad::accepts() tests against kMaxChannels, so the limit published to C callers must be the
// same number.
static_assert(Biquad::kMaxChannels == VT_BIQUAD_MAX_CHANNELS);

extern "C" {

// The count is tested first, so a bad one gives a null handle without the constructor throwing.
VT_API VtBiquad* NewBiquad(int32_t channels) {
    if (!Biquad::accepts(channels))
        return nullptr;
    return capi::create<VtBiquad, Biquad>(channels);
}

// The frequency is relative to the sample rate: 1 kHz at 48 kHz is about 0.0208.
VT_API void Biquad_set(VtBiquad* h, int32_t type, double frequency, double q, double gainDb) {
    capi::call<Biquad>(h, [&](Biquad& b) { b.set(type, frequency, q, gainDb); });
}

// channelBuffers needs one pointer per channel; zero or negative frames do nothing.
VT_API void Biquad_process(VtBiquad* h, float* const* channelBuffers, int32_t frames) {
    capi::call<Biquad>(h, [&](Biquad& b) { b.process(channelBuffers, frames); });
}

// The buffer holds frames * channels floats and is overwritten.
VT_API void Biquad_processinterleaved(VtBiquad* h, float* buffer, int32_t frames) {
    capi::call<Biquad>(h, [&](Biquad& b) { b.processInterleaved(buffer, frames); });
}

VT_API void Biquad_flush(VtBiquad* h) {
    capi::call<Biquad>(h, [](Biquad& b) { b.flush(); });
}

// The fallback 0 cannot be mistaken for a real count, which is at least 1.
VT_API int32_t Biquad_getchannels(VtBiquad* h) {
    return capi::callOr<Biquad>(h, int32_t{0}, [](Biquad& b) { return b.channels(); });
}

VT_API void DeleteBiquad(VtBiquad* h) {
    capi::destroy<Biquad>(h);
}

} // extern "C"
