// A small lilv host for the tests: loads velotone.lv2 from the build tree, instantiates a plugin
// with urid:map and (optionally) work:schedule, connects every port to its own buffer and runs
// it. The worker runs after each run() (or at once, inside schedule_work) and never allocates
// inside run().
#pragma once

#include "ports.h"

#include <lilv/lilv.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lv2test {

// The world with the bundle loaded; one per process.
LilvWorld* world();
const LilvPlugin* findPlugin(const std::string& uri);
std::string pluginUri(const vtlv2::PluginInfo& info);

enum class WorkerMode { None, AfterRun, Immediate };

class Instance {
  public:
    static constexpr uint32_t kMaxBlock = 4096;

    Instance(const vtlv2::PluginInfo& info, double rate, WorkerMode worker = WorkerMode::AfterRun);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool ok() const { return instance_ != nullptr; }
    const vtlv2::PluginInfo& info() const { return info_; }

    // Control values by port index (inputs are read by the plugin, outputs written).
    float& control(uint32_t port) { return controls_[port]; }
    void setDefaults();
    // Audio buffers by channel: inputs, side-chain inputs, outputs (kMaxBlock frames each).
    float* in(int c) { return audio_[vtlv2::audioIn(info_, c)].data(); }
    float* sideChain(int c) { return audio_[vtlv2::sideChainIn(info_, c)].data(); }
    float* out(int c);
    // Outputs share the input buffers (a host processing in place).
    void setInPlace(bool inPlace);

    void activate();
    void deactivate();
    // run() alone, then the worker's jobs and responses of that cycle.
    void run(uint32_t frames) {
        runPlugin(frames);
        runWorker();
    }
    void runPlugin(uint32_t frames);
    void runWorker();

    LV2_State_Status save(std::map<uint32_t, std::vector<uint8_t>>& state);
    LV2_State_Status restore(const std::map<uint32_t, std::vector<uint8_t>>& state);
    uint32_t map(const char* uri);

  private:
    struct Message {
        uint32_t size = 0;
        std::array<uint8_t, 64> data{};
    };
    static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle h, uint32_t size,
                                      const void* data);
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle h, uint32_t size, const void* data);
    void connect();
    void doWork(const Message& job);

    const vtlv2::PluginInfo& info_;
    LilvInstance* instance_ = nullptr;
    WorkerMode mode_;
    bool inPlace_ = false;
    std::vector<float> controls_;
    std::vector<std::vector<float>> audio_;
    LV2_URID_Map map_{};
    LV2_Worker_Schedule schedule_{};
    LV2_Feature mapFeature_{}, scheduleFeature_{};
    std::vector<const LV2_Feature*> features_;
    const LV2_Worker_Interface* worker_ = nullptr;
    std::array<Message, 16> jobs_{}, responses_{};
    std::size_t jobCount_ = 0, responseCount_ = 0;
    bool activated_ = false;
};

} // namespace lv2test
