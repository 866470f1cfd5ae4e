// What each plugin promises, written against the library's C functions: the same handle, the
// same settings and the same calls. A plugin's output must equal its model's bit for bit.
#pragma once

#include "ports.h"

#include <velotone/velotone.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace lv2test {

struct Io {
    std::vector<const float*> in, sideChain;
    std::vector<float*> out;
};

class Model {
  public:
    virtual ~Model() = default;
    // controls: values by port index, as the plugin saw them in this run.
    virtual void run(const std::vector<float>& controls, const Io& io, uint32_t frames) = 0;
    // A host's deactivate and activate with these controls; false where the model has none
    // (only the declicker's takes its settings there).
    virtual bool activate(const std::vector<float>&) { return false; }
    // The delay the plugin must report after this run.
    virtual int32_t latency() const = 0;
    // The pitch shifter measures its delay itself; its model takes the reported value.
    virtual void useReportedLatency(int32_t) {}
    // The largest shortfall of the family's output behind the delayed input; 0 where none.
    virtual int64_t worstShortfall() const { return 0; }
};

// worker: whether the host offers work:schedule.
std::unique_ptr<Model> makeModel(const vtlv2::PluginInfo& info, uint32_t rate, bool worker = true);
// A denoiser model whose handle starts from a profile buffer (Denoise_getnpsize() bytes).
std::unique_ptr<Model> makeDenoiserModel(uint32_t rate, int channels,
                                         const std::vector<uint8_t>& profile);
// Deletes a denoiser model's handle, which writes its profile, and returns the profile buffer.
std::vector<uint8_t> finishDenoiser(std::unique_ptr<Model> model);

// Plain frame interleaving between channel buffers and one interleaved buffer.
void interleave(const std::vector<const float*>& channels, uint32_t frames, float* dst, int stride,
                int first = 0);
void deinterleave(const float* src, uint32_t frames, int stride, int first,
                  const std::vector<float*>& channels);

} // namespace lv2test
