/*
 * Hosts one plugin per Instance through lilv: the constructor builds the feature list,
 * instantiates and connects the ports, and each run works on those connected buffers. URIs map to
 * ids in a process-wide table shared by the plugin, save() and restore(). In AfterRun mode
 * schedule() queues jobs during run, and runWorker() then does the work and hands the responses
 * back; in Immediate mode all of that happens inside schedule(). Messages are copied into fixed
 * arrays, so the queue itself allocates nothing.
 */
#include "lv2_host.h"

#include <cstring>

namespace lv2test {
namespace {

std::map<std::string, uint32_t>& uridTable() {
    static std::map<std::string, uint32_t> table;
    return table;
}

LV2_URID mapUri(LV2_URID_Map_Handle, const char* uri) {
    auto& table = uridTable();
    auto it = table.find(uri);
    if (it != table.end())
        return it->second;
    // Ids start at 1 because 0 means failure in LV2: with two URIs in the table, the next new one
    // gets 3. Entries are never removed, so an id can't be reused.
    const auto id = uint32_t(table.size() + 1);
    table.emplace(uri, id);
    return id;
}

} // namespace

LilvWorld* world() {
    // Built once, on first use, and never freed, so plugin pointers taken from it stay valid until
    // the process ends.
    static LilvWorld* w = [] {
        LilvWorld* created = lilv_world_new();
        LilvNode* bundle = lilv_new_file_uri(created, nullptr, VELOTONE_LV2_BUNDLE_DIR "/");
        lilv_world_load_bundle(created, bundle);
        lilv_node_free(bundle);
        return created;
    }();
    return w;
}

const LilvPlugin* findPlugin(const std::string& uri) {
    LilvNode* node = lilv_new_uri(world(), uri.c_str());
    const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world()), node);
    lilv_node_free(node);
    return p;
}

std::string pluginUri(const vtlv2::PluginInfo& info) {
    return std::string(vtlv2::kUriPrefix) + info.id;
}

Instance::Instance(const vtlv2::PluginInfo& info, double rate, WorkerMode worker)
    : info_(info), mode_(worker), controls_(vtlv2::portCount(info), 0.0f),
      audio_(vtlv2::portCount(info)) {
    // Buffers are indexed by port, so the entries of the control ports stay empty. Nothing resizes
    // these vectors later, which keeps the connected pointers valid.
    for (uint32_t p = info.controlCount; p < vtlv2::portCount(info); ++p)
        audio_[p].assign(kMaxBlock, 0.0f);
    map_.handle = nullptr;
    map_.map = mapUri;
    mapFeature_ = LV2_Feature{LV2_URID__map, &map_};
    features_.push_back(&mapFeature_);
    if (worker != WorkerMode::None) {
        // The plugin keeps this address for its callbacks, one reason an Instance must not be
        // copied.
        schedule_.handle = this;
        schedule_.schedule_work = schedule;
        scheduleFeature_ = LV2_Feature{LV2_WORKER__schedule, &schedule_};
        features_.push_back(&scheduleFeature_);
    }
    // LV2 feature arrays end with a null pointer. The early returns below leave instance_ null,
    // which is what ok() reports.
    features_.push_back(nullptr);
    const LilvPlugin* plugin = findPlugin(pluginUri(info));
    if (!plugin)
        return;
    instance_ = lilv_plugin_instantiate(plugin, rate, features_.data());
    if (!instance_)
        return;
    worker_ = static_cast<const LV2_Worker_Interface*>(
        lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
    setDefaults();
    connect();
}

Instance::~Instance() {
    if (instance_) {
        if (activated_)
            lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
}

void Instance::setDefaults() {
    for (uint32_t p = 0; p < info_.controlCount; ++p)
        controls_[p] = info_.controls[p].defaultValue;
}

float* Instance::out(int c) {
    // In place, a channel's output is its input buffer, so the input is gone after a run.
    return inPlace_ ? in(c) : audio_[vtlv2::audioOut(info_, c)].data();
}

void Instance::setInPlace(bool inPlace) {
    inPlace_ = inPlace;
    connect();
}

void Instance::connect() {
    for (uint32_t p = 0; p < info_.controlCount; ++p)
        lilv_instance_connect_port(instance_, p, &controls_[p]);
    for (uint32_t p = info_.controlCount; p < vtlv2::portCount(info_); ++p)
        lilv_instance_connect_port(instance_, p, audio_[p].data());
    // Comes after the loop over all audio ports because it repoints the outputs: to the input
    // buffers in place, otherwise to their own again.
    for (int c = 0; c < info_.channels; ++c)
        lilv_instance_connect_port(instance_, vtlv2::audioOut(info_, c), out(c));
}

void Instance::activate() {
    lilv_instance_activate(instance_);
    activated_ = true;
}

void Instance::deactivate() {
    if (activated_)
        lilv_instance_deactivate(instance_);
    activated_ = false;
}

void Instance::runPlugin(uint32_t frames) {
    // Activates on demand, so the first run, or one after deactivate(), needs no explicit call.
    if (!activated_)
        activate();
    lilv_instance_run(instance_, frames);
}

void Instance::runWorker() {
    if (mode_ != WorkerMode::AfterRun || !worker_)
        return;
    for (std::size_t i = 0; i < jobCount_; ++i)
        doWork(jobs_[i]);
    // Cleared before the responses go out, so a job scheduled from work_response stays queued for
    // the next cycle.
    jobCount_ = 0;
    for (std::size_t i = 0; i < responseCount_; ++i)
        worker_->work_response(lilv_instance_get_handle(instance_), responses_[i].size,
                               responses_[i].data.data());
    responseCount_ = 0;
    // end_run is optional in the LV2 worker interface; when present it is called each cycle, even
    // one without jobs.
    if (worker_->end_run)
        worker_->end_run(lilv_instance_get_handle(instance_));
}

void Instance::doWork(const Message& job) {
    worker_->work(lilv_instance_get_handle(instance_), respond, this, job.size, job.data.data());
}

LV2_Worker_Status Instance::schedule(LV2_Worker_Schedule_Handle h, uint32_t size,
                                     const void* data) {
    auto* self = static_cast<Instance*>(h);
    // A message holds 64 bytes: 64 fit, 65 are refused rather than cut short.
    if (size > sizeof(Message::data))
        return LV2_WORKER_ERR_NO_SPACE;
    Message m;
    m.size = size;
    std::memcpy(m.data.data(), data, size);
    // Work and responses both finish before schedule_work returns, so the plugin sees
    // work_response while still inside its own run().
    if (self->mode_ == WorkerMode::Immediate) {
        self->doWork(m);
        for (std::size_t i = 0; i < self->responseCount_; ++i)
            self->worker_->work_response(lilv_instance_get_handle(self->instance_),
                                         self->responses_[i].size, self->responses_[i].data.data());
        self->responseCount_ = 0;
        return LV2_WORKER_SUCCESS;
    }
    if (self->jobCount_ == self->jobs_.size())
        return LV2_WORKER_ERR_NO_SPACE;
    self->jobs_[self->jobCount_++] = m;
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Instance::respond(LV2_Worker_Respond_Handle h, uint32_t size, const void* data) {
    auto* self = static_cast<Instance*>(h);
    // All jobs of a cycle share the 16 response slots; a 17th response is refused.
    if (size > sizeof(Message::data) || self->responseCount_ == self->responses_.size())
        return LV2_WORKER_ERR_NO_SPACE;
    Message& m = self->responses_[self->responseCount_++];
    m.size = size;
    std::memcpy(m.data.data(), data, size);
    return LV2_WORKER_SUCCESS;
}

namespace {
struct StateStore {
    std::map<uint32_t, std::vector<uint8_t>>* values;
};
// Keeps only the bytes: type and flags are dropped, and a key stored twice keeps the last value.
LV2_State_Status storeValue(LV2_State_Handle h, uint32_t key, const void* value, size_t size,
                            uint32_t, uint32_t) {
    auto* s = static_cast<StateStore*>(h);
    const auto* bytes = static_cast<const uint8_t*>(value);
    (*s->values)[key] = std::vector<uint8_t>(bytes, bytes + size);
    return LV2_STATE_SUCCESS;
}
struct StateSource {
    const std::map<uint32_t, std::vector<uint8_t>>* values;
    uint32_t type;
};
// Hands out a pointer into the caller's map without copying, so the map must stay unchanged during
// restore. An absent key gives null.
const void* retrieveValue(LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type,
                          uint32_t* flags) {
    auto* s = static_cast<StateSource*>(h);
    auto it = s->values->find(key);
    if (it == s->values->end())
        return nullptr;
    *size = it->second.size();
    *type = s->type;
    *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    return it->second.data();
}
} // namespace

uint32_t Instance::map(const char* uri) {
    return mapUri(nullptr, uri);
}

// Adds to the map without clearing it, so keys already there survive unless the plugin stores them
// again.
LV2_State_Status Instance::save(std::map<uint32_t, std::vector<uint8_t>>& state) {
    const auto* iface = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
    if (!iface)
        return LV2_STATE_ERR_NO_FEATURE;
    StateStore store{&state};
    return iface->save(lilv_instance_get_handle(instance_), storeValue, &store, 0,
                       features_.data());
}

LV2_State_Status Instance::restore(const std::map<uint32_t, std::vector<uint8_t>>& state) {
    const auto* iface = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
    if (!iface)
        return LV2_STATE_ERR_NO_FEATURE;
    // Every value is reported as an atom Chunk, since the stored type was not kept.
    StateSource source{&state, map("http://lv2plug.in/ns/ext/atom#Chunk")};
    return iface->restore(lilv_instance_get_handle(instance_), retrieveValue, &source, 0,
                          features_.data());
}

} // namespace lv2test
