// Exported beat tracker. DeleteBPM2 is the shared deleting entry (frame/polymorphic_api).
#include "velotone/velotone.h"

#include "analysis/beat/bpm2_detector.h"
#include "frame/c_api.h"

using namespace velotone;

extern "C" {

// Bpm2Detector constructs even for channels or rates it cannot analyse; it then ignores writes and
// its value is 0.
VT_API VtBPM2* NewBPM2(int32_t channels, int32_t sampleRate) {
    return capi::create<VtBPM2, Bpm2Detector>(channels, sampleRate);
}

VT_API void BPM2_write(VtBPM2* h, const float* samples, int32_t frames) {
    capi::call<Bpm2Detector>(h, [&](Bpm2Detector& d) { d.write(samples, frames); });
}

// The first call ends the analysis: later writes are ignored, and another range returns the first
// result again.
VT_API float BPM2_value(VtBPM2* h, int32_t minBpm, int32_t maxBpm) {
    return capi::callOr<Bpm2Detector>(h, 0.0f,
                                      [&](Bpm2Detector& d) { return d.value(minBpm, maxBpm); });
}

} // extern "C"
