// Exported ReplayGain meter. DeleteLoudness is the shared deleting entry (frame/polymorphic_api).
#include "velotone/velotone.h"

#include "frame/c_api.h"
#include "loudness/replay_gain.h"

using namespace velotone;

extern "C" {

// Unsupported channel counts or rates do not fail in the constructor; the meter then refuses every
// write and has no result.
VT_API VtLoudness* NewLoudness(int32_t channels, int32_t sampleRate) {
    return capi::create<VtLoudness, ReplayGain>(channels, sampleRate);
}

VT_API bool Loudness_write(VtLoudness* h, const float* samples, uint32_t count) {
    return capi::callOr<ReplayGain>(h, false,
                                    [&](ReplayGain& m) { return m.write(samples, count); });
}

// Reading ends the title: value() also clears the meter, so a second call with no writes between
// gives VT_LOUDNESS_NO_RESULT.
VT_API float Loudness_value(VtLoudness* h) {
    return capi::callOr<ReplayGain>(h, VT_LOUDNESS_NO_RESULT,
                                    [](ReplayGain& m) { return m.value(); });
}

} // extern "C"
