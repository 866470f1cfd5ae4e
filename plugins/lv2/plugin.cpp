// The LV2 plugins of the bundle: each one hands its audio to a velotone handle through the
// exported C functions and only converts control values, interleaves channels and writes meters.
#include "ports.h"

#include <velotone/velotone.h>

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vtlv2 {
namespace {

// Blocks are cut into pieces of at most this many frames, so the scratch buffers made at
// instantiation always suffice.
constexpr uint32_t kChunk = 256;
// The gate measures the loudest window since the start of a call, so it gets short calls.
constexpr uint32_t kGateChunk = 32;
// Frames whose input peak lies below this carry no usable gain for the meters.
constexpr float kMeterFloor = 1e-6f;

float toDb(float linear) {
    return 20.0f * std::log10(linear);
}

// Gain reduction in dB from the smallest output/input ratio of a run; 0 when nothing was measured.
float gainReduction(float minRatio, float fixedGainDb, float maxDb) {
    if (!(minRatio < INFINITY))
        return 0.0f;
    const float gr = minRatio > 0.0f ? fixedGainDb - toDb(minRatio) : maxDb;
    return std::clamp(gr, 0.0f, maxDb);
}

float peakDb(float peak) {
    return peak > 0.0f ? std::clamp(toDb(peak), -90.0f, 6.0f) : -90.0f;
}

class Plugin {
  public:
    Plugin(const PluginInfo& info, uint32_t rate) : info_(info), rate_(rate), ch_(info.channels) {
        ports_.assign(portCount(info), nullptr);
    }
    virtual ~Plugin() = default;

    void connect(uint32_t port, void* data) {
        if (port < ports_.size())
            ports_[port] = static_cast<float*>(data);
    }
    virtual void activate() {}
    virtual void run(uint32_t frames) = 0;

    virtual LV2_Worker_Status work(LV2_Worker_Respond_Function, LV2_Worker_Respond_Handle, uint32_t,
                                   const void*) {
        return LV2_WORKER_ERR_UNKNOWN;
    }
    virtual LV2_Worker_Status workResponse(uint32_t, const void*) { return LV2_WORKER_ERR_UNKNOWN; }
    virtual LV2_State_Status save(LV2_State_Store_Function, LV2_State_Handle) {
        return LV2_STATE_SUCCESS;
    }
    virtual LV2_State_Status restore(LV2_State_Retrieve_Function, LV2_State_Handle) {
        return LV2_STATE_SUCCESS;
    }

  protected:
    // A control value clamped to the table's range; the default when unconnected or NaN.
    float control(uint32_t index) const {
        const ControlPort& c = info_.controls[index];
        const float* p = ports_[index];
        if (!p || std::isnan(*p))
            return c.defaultValue;
        return std::clamp(*p, c.minimum, c.maximum);
    }
    float toggle(uint32_t index) const { return control(index) >= 0.5f ? 1.0f : 0.0f; }
    void output(uint32_t index, float value) {
        if (ports_[index])
            *ports_[index] = value;
    }
    const float* in(int c) const { return ports_[audioIn(info_, c)]; }
    float* out(int c) const { return ports_[audioOut(info_, c)]; }

    // Channel c of frames [offset, offset + n) of the inputs into interleaved dst (stride
    // channels).
    void interleave(float* dst, uint32_t offset, uint32_t n, int stride, int first = 0) const {
        for (int c = 0; c < ch_; ++c) {
            const float* src = in(c) + offset;
            for (uint32_t i = 0; i < n; ++i)
                dst[i * uint32_t(stride) + uint32_t(first + c)] = src[i];
        }
    }
    void deinterleave(const float* src, uint32_t offset, uint32_t n, int stride,
                      int first = 0) const {
        for (int c = 0; c < ch_; ++c) {
            float* dst = out(c) + offset;
            for (uint32_t i = 0; i < n; ++i)
                dst[i] = src[i * uint32_t(stride) + uint32_t(first + c)];
        }
    }
    float framePeak(const float* frame, int count) const {
        float p = 0.0f;
        for (int c = 0; c < count; ++c)
            p = std::max(p, std::fabs(frame[c]));
        return p;
    }

    const PluginInfo& info_;
    uint32_t rate_;
    int ch_;
    std::vector<float*> ports_;
};

// ---- Limiter ----
// The meters are the family's own slots, read after every piece of a block: the largest gain
// reduction of a piece's last frame and the loudest piece.
class LimiterPlugin final : public Plugin {
  public:
    LimiterPlugin(const PluginInfo& info, uint32_t rate)
        : Plugin(info, rate), h_(NewLimiter(rate, ch_)), in_(kChunk * ch_), out_(kChunk * ch_) {}
    ~LimiterPlugin() override { DeleteLimiter(h_); }
    bool ok() const { return h_ != nullptr; }

    void activate() override { Limiter_reset(h_); }

    void run(uint32_t frames) override {
        using namespace limiter;
        Limiter_setparam(h_, VT_LIMITER_RELEASE_MS, control(kRelease));
        Limiter_setparam(h_, VT_LIMITER_CEILING_DB, control(kCeiling));
        Limiter_setparam(h_, VT_LIMITER_THRESHOLD_DB, control(kThreshold));
        float reduction = 0.0f, peak = -INFINITY;
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min(kChunk, frames - done);
            interleave(in_.data(), done, n, ch_);
            Limiter_process(h_, in_.data(), out_.data(), n);
            deinterleave(out_.data(), done, n, ch_);
            reduction = std::max(reduction, Limiter_getparam(h_, VT_LIMITER_GAIN_REDUCTION_DB));
            peak = std::max(peak, Limiter_getparam(h_, VT_LIMITER_OUTPUT_PEAK_DB));
            done += n;
        }
        output(kGainReduction, std::clamp(reduction, 0.0f, 30.0f));
        output(kOutputPeak, std::clamp(peak, -90.0f, 6.0f));
        output(kLatency, float(Limiter_getdelay(h_)));
    }

  private:
    VtLimiter* h_;
    std::vector<float> in_, out_;
};

// ---- Look-ahead compressor ----
class CompressorPlugin final : public Plugin {
  public:
    CompressorPlugin(const PluginInfo& info, uint32_t rate)
        : Plugin(info, rate), h_(NewLACompressor(int32_t(rate), ch_, int32_t(kChunk))),
          in_(kChunk * ch_), out_(kChunk * ch_) {}
    ~CompressorPlugin() override { DeleteLACompressor(h_); }
    bool ok() const { return h_ != nullptr; }

    void activate() override { LACompressor_reset(h_); }

    void run(uint32_t frames) override {
        using namespace compressor;
        const float makeup = control(kMakeup);
        LACompressor_setparam(h_, VT_LACOMPRESSOR_THRESHOLD_DB, control(kThreshold));
        LACompressor_setparam(h_, VT_LACOMPRESSOR_KNEE_DB, control(kKnee));
        LACompressor_setparam(h_, VT_LACOMPRESSOR_ATTACK_MS, control(kAttack));
        LACompressor_setparam(h_, VT_LACOMPRESSOR_RELEASE_MS, control(kRelease));
        LACompressor_setparam(h_, VT_LACOMPRESSOR_RATIO, control(kRatio));
        LACompressor_setparam(h_, VT_LACOMPRESSOR_MAKEUP_DB, makeup);
        LACompressor_setparam(h_, VT_LACOMPRESSOR_LOOKAHEAD, toggle(kLookAhead));
        float minRatio = INFINITY;
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min(kChunk, frames - done);
            interleave(in_.data(), done, n, ch_);
            LACompressor_process(h_, in_.data(), out_.data(), int32_t(n));
            deinterleave(out_.data(), done, n, ch_);
            // With look-ahead on, in_ now holds the delayed audio that out_ is a gain of.
            for (uint32_t i = 0; i < n; ++i) {
                const float p = framePeak(&in_[i * uint32_t(ch_)], ch_);
                if (p > kMeterFloor)
                    minRatio = std::min(minRatio, framePeak(&out_[i * uint32_t(ch_)], ch_) / p);
            }
            done += n;
        }
        output(kGainReduction, gainReduction(minRatio, makeup, 40.0f));
        output(kLatency, float(LACompressor_getdelay(h_)));
    }

  private:
    VtLACompressor* h_;
    std::vector<float> in_, out_;
};

// ---- Noise gate, and the ducker keyed by its side-chain ----
// The ducker runs one inverted gate over the side-chain channels followed by the main channels
// scaled by 2^-20: the gate's level is the loudest channel, so the scaled main channels never
// move it (they would need an RMS of +40 dBFS to reach the lowest threshold), while its one gain
// reaches them too. Scaling by a power of two is exact, so the main output is the gate's own
// output scaled back. A smaller factor would make the window's squares of quiet audio denormal.
constexpr float kDuckScale = 0x1p-20f;
constexpr float kDuckUnscale = 0x1p20f;

class GatePlugin final : public Plugin {
  public:
    GatePlugin(const PluginInfo& info, uint32_t rate)
        : Plugin(info, rate), width_(info.sideChain ? 2 * ch_ : ch_), h_(NewNGate(rate, width_)),
          in_(kGateChunk * width_), out_(kGateChunk * width_) {}
    ~GatePlugin() override { DeleteNGate(h_); }
    bool ok() const { return h_ != nullptr; }

    void activate() override { NGate_reset(h_); }

    void run(uint32_t frames) override {
        using namespace gate; // the ducker's table has the same layout
        static_assert(uint32_t(gate::kOutputPeak) == uint32_t(ducker::kOutputPeak));
        const float outputGain = control(kOutputGain);
        NGate_setparam(h_, VT_NGATE_ATTACK_MS, control(kAttack));
        NGate_setparam(h_, VT_NGATE_RELEASE_MS, control(kRelease));
        NGate_setparam(h_, VT_NGATE_THRESHOLD_DB, control(kThreshold));
        NGate_setparam(h_, VT_NGATE_OUTPUT_GAIN_DB, outputGain);
        NGate_setparam(h_, VT_NGATE_RANGE_DB, control(kRange));
        NGate_setparam(h_, VT_NGATE_INVERT, info_.sideChain ? 1.0f : 0.0f);
        const int main = info_.sideChain ? ch_ : 0; // first main channel in a frame
        float minRatio = INFINITY, peak = 0.0f;
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min(kGateChunk, frames - done);
            interleave(in_.data(), done, n, width_, main);
            if (info_.sideChain) {
                for (int c = 0; c < ch_; ++c) {
                    const float* key = ports_[sideChainIn(info_, c)];
                    for (uint32_t i = 0; i < n; ++i) {
                        float& s = in_[i * uint32_t(width_) + uint32_t(c)];
                        s = key ? key[done + i] : 0.0f;
                        in_[i * uint32_t(width_) + uint32_t(main + c)] *= kDuckScale;
                    }
                }
            }
            NGate_process(h_, in_.data(), out_.data(), n);
            if (info_.sideChain)
                for (uint32_t i = 0; i < n; ++i)
                    for (int c = 0; c < ch_; ++c)
                        out_[i * uint32_t(width_) + uint32_t(main + c)] *= kDuckUnscale;
            deinterleave(out_.data(), done, n, width_, main);
            // From the scratch buffers: a host working in place has overwritten the inputs.
            const float unscale = info_.sideChain ? kDuckUnscale : 1.0f;
            for (uint32_t i = 0; i < n; ++i) {
                const std::size_t frame = std::size_t(i) * std::size_t(width_) + std::size_t(main);
                const float p = framePeak(&in_[frame], ch_) * unscale;
                const float q = framePeak(&out_[frame], ch_);
                peak = std::max(peak, q);
                if (p > kMeterFloor)
                    minRatio = std::min(minRatio, q / p);
            }
            done += n;
        }
        output(kGainReduction, gainReduction(minRatio, outputGain, 45.0f));
        output(kOutputPeak, peakDb(peak));
    }

  private:
    int width_;
    VtNGate* h_;
    std::vector<float> in_, out_;
};

// ---- 31-band graphic equaliser ----
class Eq31Plugin final : public Plugin {
  public:
    Eq31Plugin(const PluginInfo& info, uint32_t rate)
        : Plugin(info, rate), h_(NewEQ(rate, ch_)), in_(kChunk * ch_), out_(kChunk * ch_) {}
    ~Eq31Plugin() override { DeleteEQ(h_); }
    bool ok() const { return h_ != nullptr; }

    // The family has no reset: a fresh handle clears the band states.
    void activate() override {
        if (VtEQ* fresh = NewEQ(rate_, ch_)) {
            DeleteEQ(h_);
            h_ = fresh;
        }
    }

    void run(uint32_t frames) override {
        EQ_setparam(h_, VT_EQ_OUTPUT_GAIN_DB, control(eq31::kOutputGain));
        for (int k = 0; k < VT_EQ_BAND_COUNT; ++k)
            EQ_setparam(h_, VT_EQ_BAND_FIRST + k, control(eq31::kBand00 + uint32_t(k)));
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min(kChunk, frames - done);
            interleave(in_.data(), done, n, ch_);
            EQ_process(h_, in_.data(), out_.data(), n);
            deinterleave(out_.data(), done, n, ch_);
            done += n;
        }
    }

  private:
    VtEQ* h_;
    std::vector<float> in_, out_;
};

// ---- Biquad filter ----
class BiquadPlugin final : public Plugin {
  public:
    BiquadPlugin(const PluginInfo& info, uint32_t rate) : Plugin(info, rate), h_(NewBiquad(ch_)) {}
    ~BiquadPlugin() override { DeleteBiquad(h_); }
    bool ok() const { return h_ != nullptr; }

    void activate() override { Biquad_flush(h_); }

    void run(uint32_t frames) override {
        using namespace biquad;
        const int type = int(control(kType) + 0.5f);
        const float frequency = control(kFrequency), q = control(kQ), gain = control(kGain);
        if (!designed_ || type != type_ || frequency != frequency_ || q != q_ || gain != gain_) {
            // Hz over the rate; a frequency at or above Nyquist keeps the previous design.
            Biquad_set(h_, type, double(frequency) / double(rate_), double(q), double(gain));
            designed_ = true;
            type_ = type;
            frequency_ = frequency;
            q_ = q;
            gain_ = gain;
        }
        float* buffers[2] = {nullptr, nullptr};
        for (int c = 0; c < ch_; ++c) {
            if (out(c) != in(c))
                std::memcpy(out(c), in(c), frames * sizeof(float));
            buffers[c] = out(c);
        }
        Biquad_process(h_, buffers, int32_t(frames));
    }

  private:
    VtBiquad* h_;
    bool designed_ = false;
    int type_ = 0;
    float frequency_ = 0.0f, q_ = 0.0f, gain_ = 0.0f;
};

// ---- Denoiser ----
// The library hands a learned profile out only when a handle is deleted. So a learning pass
// also runs on a second, fresh handle (the learner); when learning stops, the worker deletes the
// learner and keeps its profile for the state. The handle that makes the sound learns the same
// frames itself, so it needs no swap.
struct DenoiseUnit {
    std::unique_ptr<uint8_t[]> profile;
    VtDenoise* h = nullptr;
    ~DenoiseUnit() { DeleteDenoise(h); }
};

class DenoiserPlugin final : public Plugin {
  public:
    static constexpr int32_t kDelayFrames = 2048;

    DenoiserPlugin(const PluginInfo& info, uint32_t rate, const LV2_Feature* const* features)
        : Plugin(info, rate), in_(kChunk * ch_), out_(kChunk * ch_), discard_(kChunk * ch_),
          saved_(Denoise_getnpsize()) {
        for (int i = 0; features && features[i] && features[i]->URI; ++i) {
            if (!std::strcmp(features[i]->URI, LV2_URID__map))
                map_ = static_cast<LV2_URID_Map*>(features[i]->data);
            else if (!std::strcmp(features[i]->URI, LV2_WORKER__schedule))
                schedule_ = static_cast<LV2_Worker_Schedule*>(features[i]->data);
        }
        if (map_) {
            profileKey_ = map_->map(map_->handle, kProfileKeyUri);
            chunkType_ = map_->map(map_->handle, LV2_ATOM__Chunk);
        }
        live_.reset(makeUnit(nullptr));
        if (schedule_)
            spare_.reset(makeUnit(nullptr));
    }
    bool ok() const { return live_ != nullptr; }

    void activate() override { Denoise_reset(live_->h); }

    void run(uint32_t frames) override {
        using namespace denoiser;
        const bool learn = toggle(kLearn) != 0.0f;
        bool startLearning = false;
        if (learn && !learning_) {
            learning_ = startLearning = true;
            if (spare_ && schedule_) {
                learner_ = std::move(spare_);
                Job job{Job::MakeSpare, nullptr};
                schedule_->schedule_work(schedule_->handle, sizeof job, &job);
            }
        } else if (!learn && learning_) {
            learning_ = false;
            if (learner_) {
                // The worker may run at once, inside schedule_work: it then owns the learner.
                Job job{Job::Capture, learner_.get()};
                if (schedule_->schedule_work(schedule_->handle, sizeof job, &job) ==
                    LV2_WORKER_SUCCESS)
                    (void)learner_.release();
                else
                    learner_.reset(); // no room in the host's queue: this pass is not kept
            }
        }
        setParameters(live_->h, startLearning);
        if (learner_)
            setParameters(learner_->h, startLearning);
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min(kChunk, frames - done);
            interleave(in_.data(), done, n, ch_);
            const int32_t emitted = Denoise_process(live_->h, in_.data(), out_.data(), int32_t(n));
            if (learner_)
                Denoise_process(learner_->h, in_.data(), discard_.data(), int32_t(n));
            // The library drops the first 2048 frames of a stream; silence stands in for them,
            // so the delay is 2048 frames from the first call on.
            const uint32_t pad = n - uint32_t(emitted);
            for (int c = 0; c < ch_; ++c) {
                std::fill(out(c) + done, out(c) + done + pad, 0.0f);
                for (uint32_t i = pad; i < n; ++i)
                    out(c)[done + i] = out_[(i - pad) * uint32_t(ch_) + uint32_t(c)];
            }
            done += n;
        }
        output(kLatency, float(kDelayFrames));
    }

    LV2_Worker_Status work(LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                           uint32_t size, const void* data) override {
        if (size != sizeof(Job))
            return LV2_WORKER_ERR_UNKNOWN;
        Job job;
        std::memcpy(&job, data, sizeof job);
        if (job.kind == Job::MakeSpare) {
            DenoiseUnit* unit = makeUnit(nullptr);
            if (!unit)
                return LV2_WORKER_ERR_UNKNOWN;
            if (respond(handle, sizeof unit, &unit) != LV2_WORKER_SUCCESS)
                delete unit;
            return LV2_WORKER_SUCCESS;
        }
        // Capture: deleting the learner writes its profile records.
        std::unique_ptr<DenoiseUnit> unit(job.unit);
        DeleteDenoise(unit->h);
        unit->h = nullptr;
        std::lock_guard<std::mutex> lock(savedMutex_);
        std::memcpy(saved_.data(), unit->profile.get(), saved_.size());
        hasSaved_ = true;
        return LV2_WORKER_SUCCESS;
    }

    LV2_Worker_Status workResponse(uint32_t size, const void* body) override {
        if (size != sizeof(DenoiseUnit*))
            return LV2_WORKER_ERR_UNKNOWN;
        DenoiseUnit* unit;
        std::memcpy(&unit, body, sizeof unit);
        spare_.reset(unit); // no spare exists while one is being made
        return LV2_WORKER_SUCCESS;
    }

    LV2_State_Status save(LV2_State_Store_Function store, LV2_State_Handle handle) override {
        if (!map_)
            return LV2_STATE_ERR_NO_FEATURE;
        std::lock_guard<std::mutex> lock(savedMutex_);
        if (!hasSaved_)
            return LV2_STATE_SUCCESS;
        return store(handle, profileKey_, saved_.data(), saved_.size(), chunkType_,
                     LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    }

    // Restore is never called during run() or work(), so the handles can be replaced here.
    LV2_State_Status restore(LV2_State_Retrieve_Function retrieve,
                             LV2_State_Handle handle) override {
        if (!map_)
            return LV2_STATE_ERR_NO_FEATURE;
        size_t size = 0;
        uint32_t type = 0, flags = 0;
        const void* value = retrieve(handle, profileKey_, &size, &type, &flags);
        const bool has = value && size == saved_.size() && type == chunkType_;
        DenoiseUnit* unit = makeUnit(has ? static_cast<const uint8_t*>(value) : nullptr);
        if (!unit)
            return LV2_STATE_ERR_UNKNOWN;
        live_.reset(unit);
        learner_.reset();
        std::lock_guard<std::mutex> lock(savedMutex_);
        if (has)
            std::memcpy(saved_.data(), value, size);
        hasSaved_ = has;
        return LV2_STATE_SUCCESS;
    }

  private:
    struct Job {
        enum Kind : uint32_t { MakeSpare, Capture } kind;
        DenoiseUnit* unit;
    };

    DenoiseUnit* makeUnit(const uint8_t* profile) {
        auto unit = std::make_unique<DenoiseUnit>();
        unit->profile = std::make_unique<uint8_t[]>(Denoise_getnpsize());
        if (profile)
            std::memcpy(unit->profile.get(), profile, Denoise_getnpsize());
        unit->h = NewDenoise(int32_t(rate_), ch_, unit->profile.get());
        return unit->h ? unit.release() : nullptr;
    }

    void setParameters(VtDenoise* h, bool resetProfile) const {
        using namespace denoiser;
        Denoise_setparam(h, VT_DENOISE_REDUCTION_DB, control(kReduction));
        Denoise_setparam(h, VT_DENOISE_THRESHOLD_DB, control(kThreshold));
        Denoise_setparam(h, VT_DENOISE_SMOOTHING_MS, control(kSmoothing));
        Denoise_setparam(h, VT_DENOISE_MAX_OVERSUBTRACTION, control(kOversubtraction));
        Denoise_setparam(h, VT_DENOISE_TRANSIENT_SENSITIVITY, control(kTransients));
        Denoise_setparam(h, VT_DENOISE_RESIDUAL_SHAPING, control(kResidual));
        Denoise_setparam(h, VT_DENOISE_LEARN_PROFILE, toggle(kLearn));
        Denoise_setparam(h, VT_DENOISE_ADAPTIVE, toggle(kAdaptive));
        // Each learning pass starts from an empty profile.
        Denoise_setparam(h, VT_DENOISE_RESET_PROFILE, resetProfile ? 1.0f : 0.0f);
        Denoise_setparam(h, VT_DENOISE_NOISE_ONLY, toggle(kNoiseOnly));
        Denoise_setparam(h, VT_DENOISE_ENABLED, toggle(kEnabled));
    }

    std::vector<float> in_, out_, discard_;
    LV2_URID_Map* map_ = nullptr;
    LV2_Worker_Schedule* schedule_ = nullptr;
    LV2_URID profileKey_ = 0, chunkType_ = 0;
    std::unique_ptr<DenoiseUnit> live_, learner_, spare_;
    bool learning_ = false;
    std::mutex savedMutex_; // between save() and work(), never taken in run()
    std::vector<uint8_t> saved_;
    bool hasSaved_ = false;
};

// ---- Declicker ----
// The library emits whole blocks of N frames, the block of input frames [kN, (k+1)N) once frame
// (k+2)N - 1 has arrived, so the plugin delays by 2N - 1 frames through a FIFO. A changed setting
// needs a new build of the declicker (tens of megabytes). activate() builds for the settings on
// the ports. While running, the host's worker makes a handle with the new settings, run() takes
// it at its next call and the worker deletes the old one. Without a worker the library rebuilds
// inside run(): lv2file, for one, offers no worker and activates before it connects and sets the
// controls, so run() is the first place that sees its settings. A new build primes again and the
// FIFO restarts with its delay.
constexpr int32_t kMaxDeclickBlock = 8 * (3 * 200 + 2); // N at the largest order on the port

struct DeclickSettings {
    float threshold = 2.0f; // the library's defaults, in force after NewDeclicker
    int32_t gap = 20, order = 100;
    bool operator==(const DeclickSettings&) const = default;
};

struct DeclickUnit {
    VtDeclicker* h = nullptr;
    DeclickSettings settings;
    ~DeclickUnit() { DeleteDeclicker(h); }
};

class DeclickerPlugin final : public Plugin {
  public:
    DeclickerPlugin(const PluginInfo& info, uint32_t rate, const LV2_Feature* const* features)
        : Plugin(info, rate), in_(kChunk * ch_), out_((kChunk + kMaxDeclickBlock) * ch_),
          fifo_((4 * kMaxDeclickBlock + 2 * kChunk) * ch_) {
        for (int i = 0; features && features[i] && features[i]->URI; ++i)
            if (!std::strcmp(features[i]->URI, LV2_WORKER__schedule))
                schedule_ = static_cast<LV2_Worker_Schedule*>(features[i]->data);
        live_.reset(build(DeclickSettings{}));
        if (live_)
            restartFifo();
    }
    bool ok() const { return live_ != nullptr; }

    // Controls the host set before activating are built here, where allocation is allowed
    // (unconnected ones read as their defaults); a job still with the worker is left to run().
    void activate() override {
        if (ready_)
            live_ = std::move(ready_);
        retired_.reset();
        const DeclickSettings wanted = settings();
        if (!building_ && wanted != live_->settings) {
            DeclickUnit* unit = nullptr;
            try {
                unit = build(wanted);
            } catch (...) { // out of memory: the current settings stay
            }
            if (unit)
                live_.reset(unit);
            else
                failed_ = wanted;
        }
        Declicker_reset(live_->h);
        restartFifo();
    }

    void run(uint32_t frames) override {
        using namespace declicker;
        freeRetired();
        if (ready_ && !retired_) { // an old handle the worker has not taken yet: the swap waits
            retired_ = std::move(live_);
            live_ = std::move(ready_);
            restartFifo();
            freeRetired();
        }
        const DeclickSettings wanted = settings();
        if (schedule_) {
            if (!building_ && wanted != live_->settings && wanted != failed_) {
                Job job{Job::Build, nullptr, wanted};
                building_ = true;
                if (schedule_->schedule_work(schedule_->handle, sizeof job, &job) !=
                    LV2_WORKER_SUCCESS)
                    building_ = false;
            }
        } else if (wanted != live_->settings) {
            // No worker: the library rebuilds here, which is why the plugin is not marked hard
            // real-time. A build that fails leaves the old one, and its delay, in force.
            live_->settings = wanted;
            rebuild(live_->h, wanted);
            restartFifo();
        }
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min(kChunk, frames - done);
            interleave(in_.data(), done, n, ch_);
            const int32_t produced =
                Declicker_process(live_->h, in_.data(), out_.data(), int32_t(n));
            push(out_.data(), uint32_t(produced));
            pop(done, n);
            done += n;
        }
        output(kLatency, float(latency_));
    }

    LV2_Worker_Status work(LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                           uint32_t size, const void* data) override {
        if (size != sizeof(Job))
            return LV2_WORKER_ERR_UNKNOWN;
        Job job;
        std::memcpy(&job, data, sizeof job);
        if (job.kind == Job::Free) {
            delete job.unit;
            return LV2_WORKER_SUCCESS;
        }
        Built built{nullptr, job.settings};
        try {
            built.unit = build(job.settings);
        } catch (...) {
        }
        if (respond(handle, sizeof built, &built) != LV2_WORKER_SUCCESS)
            delete built.unit;
        return LV2_WORKER_SUCCESS;
    }

    LV2_Worker_Status workResponse(uint32_t size, const void* body) override {
        if (size != sizeof(Built))
            return LV2_WORKER_ERR_UNKNOWN;
        Built built;
        std::memcpy(&built, body, sizeof built);
        building_ = false;
        if (built.unit)
            ready_.reset(built.unit); // taken at the start of the next run()
        else
            failed_ = built.settings; // not asked for again until the settings change
        return LV2_WORKER_SUCCESS;
    }

  private:
    struct Job {
        enum Kind : uint32_t { Build, Free } kind;
        DeclickUnit* unit;
        DeclickSettings settings;
    };
    struct Built {
        DeclickUnit* unit;
        DeclickSettings settings;
    };

    DeclickSettings settings() const {
        using namespace declicker;
        return DeclickSettings{control(kThreshold), int32_t(control(kMaxGap)),
                               int32_t(control(kOrder))};
    }
    static void apply(VtDeclicker* h, const DeclickSettings& s) {
        Declicker_setparam(h, VT_DECLICKER_THRESHOLD, s.threshold);
        Declicker_setparam(h, VT_DECLICKER_MAX_GAP, float(s.gap));
        Declicker_setparam(h, VT_DECLICKER_ORDER, float(s.order));
    }
    // A process call of no frames makes the library build for the settings.
    static void rebuild(VtDeclicker* h, const DeclickSettings& s) {
        apply(h, s);
        float none[1] = {0.0f};
        float sink[1];
        Declicker_process(h, none, sink, 0);
    }
    // A handle built for the settings.
    DeclickUnit* build(const DeclickSettings& s) const {
        auto unit = std::make_unique<DeclickUnit>();
        unit->h = NewDeclicker(int32_t(rate_), ch_);
        if (!unit->h)
            return nullptr;
        unit->settings = s;
        if (!(s == DeclickSettings{}))
            rebuild(unit->h, s);
        return unit.release();
    }
    // Hands the retired handle to the worker to delete; a full queue tries again next run().
    void freeRetired() {
        if (!retired_)
            return;
        Job job{Job::Free, retired_.get(), {}};
        if (schedule_->schedule_work(schedule_->handle, sizeof job, &job) == LV2_WORKER_SUCCESS)
            (void)retired_.release();
    }
    void restartFifo() {
        latency_ = 2 * Declicker_getdelay(live_->h) - 1;
        std::fill(fifo_.begin(), fifo_.begin() + latency_ * ch_, 0.0f);
        head_ = 0;
        count_ = uint32_t(latency_);
    }
    void push(const float* frames, uint32_t n) {
        if (head_ > 0) { // keep the held frames at the front
            std::memmove(fifo_.data(), fifo_.data() + head_ * uint32_t(ch_),
                         count_ * uint32_t(ch_) * sizeof(float));
            head_ = 0;
        }
        n = std::min(n, uint32_t(fifo_.size() / uint32_t(ch_)) - count_);
        std::memcpy(fifo_.data() + count_ * uint32_t(ch_), frames,
                    n * uint32_t(ch_) * sizeof(float));
        count_ += n;
    }
    void pop(uint32_t offset, uint32_t n) {
        const uint32_t have = std::min(n, count_);
        for (int c = 0; c < ch_; ++c) {
            for (uint32_t i = 0; i < have; ++i)
                out(c)[offset + i] = fifo_[(head_ + i) * uint32_t(ch_) + uint32_t(c)];
            std::fill(out(c) + offset + have, out(c) + offset + n, 0.0f);
        }
        head_ += have;
        count_ -= have;
    }

    LV2_Worker_Schedule* schedule_ = nullptr;
    std::unique_ptr<DeclickUnit> live_, ready_, retired_;
    DeclickSettings failed_{-1.0f, -1, -1};
    bool building_ = false;
    std::vector<float> in_, out_, fifo_;
    uint32_t head_ = 0, count_ = 0;
    int32_t latency_ = 0;
};

// ---- Pitch shifter over the DSP family ----
// SoundTouch hands out output in bursts behind its input. The plugin delays by L frames through a
// FIFO, L measured at instantiation as the largest shortfall of output behind input over the
// pitch range, plus a margin. Should output still run short, silence fills in and the same number
// of frames is dropped later, so the delay stays L.
class PitchPlugin final : public Plugin {
  public:
    static constexpr int32_t kMaxRate = 192000; // SoundTouch refuses higher rates

    PitchPlugin(const PluginInfo& info, uint32_t rate) : Plugin(info, rate) {
        if (rate > uint32_t(kMaxRate))
            return;
        latency_ = measureLatency();
        if (latency_ <= 0)
            return;
        h_ = NewDSP();
        if (!h_)
            return;
        DSP_init(h_, int32_t(rate), ch_, 0.0f, 0.0f, 0.0f, false, true);
        in_.resize(kChunk * ch_);
        fifo_.resize((2 * uint32_t(latency_) + 8 * kChunk + 16384) * uint32_t(ch_));
        restartFifo();
    }
    ~PitchPlugin() override { DeleteDSP(h_); }
    bool ok() const { return h_ != nullptr; }

    void activate() override {
        DSP_clear(h_);
        restartFifo();
    }

    void run(uint32_t frames) override {
        const float pitch = control(pitch::kPitch);
        if (pitch != pitch_) {
            DSP_pitch(h_, pitch);
            pitch_ = pitch;
        }
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min(kChunk, frames - done);
            interleave(in_.data(), done, n, ch_);
            DSP_putsamples(h_, in_.data(), int32_t(n));
            drain();
            const uint32_t have = std::min(n, count_);
            for (int c = 0; c < ch_; ++c) {
                for (uint32_t i = 0; i < have; ++i)
                    out(c)[done + i] = fifo_[(head_ + i) * uint32_t(ch_) + uint32_t(c)];
                std::fill(out(c) + done + have, out(c) + done + n, 0.0f);
            }
            head_ += have;
            count_ -= have;
            debt_ += n - have;
            done += n;
        }
        output(pitch::kLatency, float(latency_));
    }

  private:
    int32_t measureLatency() const {
        VtDSP* probe = NewDSP();
        if (!probe)
            return 0;
        constexpr int32_t kStep = 64;
        DSP_init(probe, int32_t(rate_), ch_, 0.0f, 0.0f, 0.0f, false, true);
        std::vector<float> silence(kStep * ch_, 0.0f), sink(16384 * ch_);
        int64_t worst = 0;
        for (float semitones : {-12.0f, -6.0f, 0.0f, 6.0f, 12.0f}) {
            DSP_clear(probe);
            DSP_pitch(probe, semitones);
            int64_t in = 0, outFrames = 0;
            for (uint32_t t = 0; t < rate_; t += kStep) {
                DSP_putsamples(probe, silence.data(), kStep);
                in += kStep;
                while (int32_t got = DSP_getsamples(probe, sink.data(), 16384))
                    outFrames += got;
                worst = std::max(worst, in - outFrames);
            }
        }
        DeleteDSP(probe);
        // Output can come later within a step of kStep frames, and pitch changes shift the bursts.
        return int32_t(worst + 2 * kStep + kChunk);
    }
    void restartFifo() {
        std::fill(fifo_.begin(), fifo_.begin() + latency_ * ch_, 0.0f);
        head_ = 0;
        count_ = uint32_t(latency_);
        debt_ = 0;
    }
    void drain() {
        if (head_ > 0) {
            std::memmove(fifo_.data(), fifo_.data() + head_ * uint32_t(ch_),
                         count_ * uint32_t(ch_) * sizeof(float));
            head_ = 0;
        }
        const uint32_t capacity = uint32_t(fifo_.size() / uint32_t(ch_));
        while (count_ < capacity) {
            float* dst = fifo_.data() + count_ * uint32_t(ch_);
            const int32_t got = DSP_getsamples(h_, dst, int32_t(capacity - count_));
            if (got <= 0)
                break;
            uint32_t keep = uint32_t(got);
            if (debt_ > 0) { // frames whose slots were already filled with silence
                const uint32_t drop = std::min(debt_, keep);
                std::memmove(dst, dst + drop * uint32_t(ch_),
                             (keep - drop) * uint32_t(ch_) * sizeof(float));
                keep -= drop;
                debt_ -= drop;
            }
            count_ += keep;
        }
    }

    VtDSP* h_ = nullptr;
    int32_t latency_ = 0;
    std::vector<float> in_, fifo_;
    uint32_t head_ = 0, count_ = 0, debt_ = 0;
    float pitch_ = 0.0f;
};

// ---- LV2 glue ----
template <class P, class... Args> Plugin* make(Args&&... args) {
    auto p = std::make_unique<P>(std::forward<Args>(args)...);
    return p->ok() ? p.release() : nullptr;
}

Plugin* create(const PluginInfo& info, double sampleRate, const LV2_Feature* const* features) {
    // Every family takes whole rates; a rate it refuses gives NULL.
    if (!(sampleRate >= 1.0 && sampleRate <= 2147483647.0))
        return nullptr;
    const auto rate = uint32_t(std::lround(sampleRate));
    switch (info.family) {
    case Family::Limiter:
        return make<LimiterPlugin>(info, rate);
    case Family::Compressor:
        return make<CompressorPlugin>(info, rate);
    case Family::Gate:
    case Family::Ducker:
        return make<GatePlugin>(info, rate);
    case Family::Eq31:
        return make<Eq31Plugin>(info, rate);
    case Family::Biquad:
        return make<BiquadPlugin>(info, rate);
    case Family::Denoiser:
        return make<DenoiserPlugin>(info, rate, features);
    case Family::Declicker:
        return make<DeclickerPlugin>(info, rate, features);
    case Family::Pitch:
        return make<PitchPlugin>(info, rate);
    }
    return nullptr;
}

LV2_Handle instantiate(const LV2_Descriptor* d, double rate, const char*,
                       const LV2_Feature* const* features);

void connectPort(LV2_Handle h, uint32_t port, void* data) {
    static_cast<Plugin*>(h)->connect(port, data);
}
void activate(LV2_Handle h) {
    try { // out of memory while building: the plugin keeps what it has
        static_cast<Plugin*>(h)->activate();
    } catch (...) {
    }
}
void run(LV2_Handle h, uint32_t frames) {
    static_cast<Plugin*>(h)->run(frames);
}
void cleanup(LV2_Handle h) {
    delete static_cast<Plugin*>(h);
}

LV2_Worker_Status work(LV2_Handle h, LV2_Worker_Respond_Function respond,
                       LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    try { // out of memory while building: nothing is sent back
        return static_cast<Plugin*>(h)->work(respond, handle, size, data);
    } catch (...) {
        return LV2_WORKER_ERR_UNKNOWN;
    }
}
LV2_Worker_Status workResponse(LV2_Handle h, uint32_t size, const void* body) {
    return static_cast<Plugin*>(h)->workResponse(size, body);
}
LV2_State_Status save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle,
                      uint32_t, const LV2_Feature* const*) {
    return static_cast<Plugin*>(h)->save(store, handle);
}
LV2_State_Status restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve,
                         LV2_State_Handle handle, uint32_t, const LV2_Feature* const*) {
    try {
        return static_cast<Plugin*>(h)->restore(retrieve, handle);
    } catch (...) {
        return LV2_STATE_ERR_UNKNOWN;
    }
}

const LV2_Worker_Interface kWorker = {work, workResponse, nullptr};
const LV2_State_Interface kState = {save, restore};

const void* workerAndState(const char* uri) {
    if (!std::strcmp(uri, LV2_WORKER__interface))
        return &kWorker;
    if (!std::strcmp(uri, LV2_STATE__interface))
        return &kState;
    return nullptr;
}
const void* workerOnly(const char* uri) {
    return std::strcmp(uri, LV2_WORKER__interface) ? nullptr : &kWorker;
}
const void* noExtensions(const char*) {
    return nullptr;
}

// Filled in place, so the URI pointers stay valid for the life of the library.
struct Descriptors {
    Descriptors() {
        for (uint32_t i = 0; i < kPluginCount; ++i) {
            uris[i] = std::string(kUriPrefix) + kPlugins[i].id;
            d[i] = LV2_Descriptor{uris[i].c_str(),
                                  instantiate,
                                  connectPort,
                                  activate,
                                  run,
                                  nullptr,
                                  cleanup,
                                  kPlugins[i].state    ? workerAndState
                                  : kPlugins[i].worker ? workerOnly
                                                       : noExtensions};
        }
    }
    std::string uris[kPluginCount];
    LV2_Descriptor d[kPluginCount];
};

const Descriptors& descriptors() {
    static const Descriptors all;
    return all;
}

LV2_Handle instantiate(const LV2_Descriptor* d, double rate, const char*,
                       const LV2_Feature* const* features) {
    try {
        const std::size_t i = std::size_t(d - descriptors().d);
        return i < kPluginCount ? create(kPlugins[i], rate, features) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

} // namespace
} // namespace vtlv2

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index < vtlv2::kPluginCount ? &vtlv2::descriptors().d[index] : nullptr;
}
