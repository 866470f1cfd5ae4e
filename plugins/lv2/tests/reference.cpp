/*
 * Computes the output a plugin should give by calling the library's C functions directly on the
 * same control values and channel buffers. makeModel picks a model class by plugin family, and
 * each model owns one library handle for its lifetime. A run sets the parameters, interleaves the
 * inputs, processes them and splits the result back into channels. The declicker and pitch models
 * pass their output through a Fifo, because the library may return more or fewer frames than it
 * was given. Handles keep state between runs, so a model has to see the same runs in the same
 * order as the plugin it is compared with.
 */
#include "reference.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace lv2test {

using namespace vtlv2;

// Sample i of channel c lands at i * stride + first + c. With stride 4 and first 2, frame 1 of
// channel 0 goes to index 6. Slots outside the given channels are left as they were, so two groups
// can share one buffer.
void interleave(const std::vector<const float*>& channels, uint32_t frames, float* dst, int stride,
                int first) {
    for (std::size_t c = 0; c < channels.size(); ++c)
        for (uint32_t i = 0; i < frames; ++i)
            dst[std::size_t(i) * std::size_t(stride) + std::size_t(first) + c] = channels[c][i];
}

// The inverse of interleave: it needs the same stride and first to get the same channels back, and
// it ignores the other slots of each frame.
void deinterleave(const float* src, uint32_t frames, int stride, int first,
                  const std::vector<float*>& channels) {
    for (std::size_t c = 0; c < channels.size(); ++c)
        for (uint32_t i = 0; i < frames; ++i)
            channels[c][i] = src[std::size_t(i) * std::size_t(stride) + std::size_t(first) + c];
}

namespace {

// Switch ports carry floats: 0.5 counts as on, 0.49 as off, and NaN as off because the comparison
// fails.
bool on(float v) {
    return v >= 0.5f;
}

std::vector<const float*> offset(const std::vector<const float*>& p, uint32_t by) {
    std::vector<const float*> r;
    // A null entry stays null, so a later null test still works on the shifted list.
    for (const float* q : p)
        r.push_back(q ? q + by : nullptr);
    return r;
}
// Unlike the input overload this one has no null test, so every output channel must have a buffer.
std::vector<float*> offset(const std::vector<float*>& p, uint32_t by) {
    std::vector<float*> r;
    for (float* q : p)
        r.push_back(q + by);
    return r;
}

// Delays a stream of interleaved frames: `delay` frames of silence, then what is pushed.
class Fifo {
  public:
    explicit Fifo(int ch) : ch_(ch) {}
    // Drops whatever is queued, queues `delay` frames of silence and forgets earlier shortfalls. A
    // delay of 511 in stereo queues 1022 samples. The delay must not be negative, since it is cast
    // to an unsigned size.
    void restart(int64_t delay) {
        frames_.assign(std::size_t(delay) * std::size_t(ch_), 0.0f);
        shortfall_ = 0;
    }
    // n counts frames, so n * ch_ samples are appended.
    void push(const float* f, int32_t n) { frames_.insert(frames_.end(), f, f + n * ch_); }
    // Pops n frames into channel buffers; returns how many were missing (then zero).
    void pop(uint32_t n, const std::vector<float*>& out) {
        // Counts whole frames only. With 40 frames queued and n = 64, 40 are copied, 24 come out
        // as zeros and the shortfall is 24.
        const std::size_t have = std::min<std::size_t>(n, frames_.size() / std::size_t(ch_));
        for (uint32_t i = 0; i < n; ++i)
            for (int c = 0; c < ch_; ++c)
                out[std::size_t(c)][i] =
                    i < have ? frames_[std::size_t(i) * std::size_t(ch_) + std::size_t(c)] : 0.0f;
        // Removes `have` frames and not n, as erasing past the end of the queue would be
        // undefined.
        frames_.erase(frames_.begin(), frames_.begin() + std::ptrdiff_t(have * std::size_t(ch_)));
        // Keeps the largest miss of a single pop, not the sum: misses of 24 and then 10 leave 24.
        shortfall_ = std::max<int64_t>(shortfall_, int64_t(n - have));
    }
    int64_t shortfall() const { return shortfall_; }

  private:
    int ch_;
    std::deque<float> frames_;
    // In frames, since the last restart.
    int64_t shortfall_ = 0;
};

class LimiterModel final : public Model {
  public:
    LimiterModel(uint32_t rate, int ch) : h_(NewLimiter(rate, ch)), ch_(ch) {}
    ~LimiterModel() override { DeleteLimiter(h_); }
    // The parameters are set again on every run, before the audio, so a changed control acts from
    // the first frame of its block.
    void run(const std::vector<float>& k, const Io& io, uint32_t n) override {
        Limiter_setparam(h_, VT_LIMITER_RELEASE_MS, k[limiter::kRelease]);
        Limiter_setparam(h_, VT_LIMITER_CEILING_DB, k[limiter::kCeiling]);
        Limiter_setparam(h_, VT_LIMITER_THRESHOLD_DB, k[limiter::kThreshold]);
        std::vector<float> in(std::size_t(n) * ch_), out(in.size());
        interleave(io.in, n, in.data(), ch_);
        Limiter_process(h_, in.data(), out.data(), n);
        deinterleave(out.data(), n, ch_, 0, io.out);
    }
    // Asked without a handle, so the answer cannot depend on this model's settings.
    int32_t latency() const override { return Limiter_getdelay(nullptr); }

  private:
    VtLimiter* h_;
    int ch_;
};

class CompressorModel final : public Model {
  public:
    CompressorModel(uint32_t rate, int ch) : h_(NewLACompressor(int32_t(rate), ch, 256)), ch_(ch) {}
    ~CompressorModel() override { DeleteLACompressor(h_); }
    void run(const std::vector<float>& k, const Io& io, uint32_t n) override {
        using namespace compressor;
        LACompressor_setparam(h_, VT_LACOMPRESSOR_THRESHOLD_DB, k[kThreshold]);
        LACompressor_setparam(h_, VT_LACOMPRESSOR_KNEE_DB, k[kKnee]);
        LACompressor_setparam(h_, VT_LACOMPRESSOR_ATTACK_MS, k[kAttack]);
        LACompressor_setparam(h_, VT_LACOMPRESSOR_RELEASE_MS, k[kRelease]);
        LACompressor_setparam(h_, VT_LACOMPRESSOR_RATIO, k[kRatio]);
        LACompressor_setparam(h_, VT_LACOMPRESSOR_MAKEUP_DB, k[kMakeup]);
        // The port value is reduced to exactly 1 or 0 first, so 0.7 reaches the library as 1.
        LACompressor_setparam(h_, VT_LACOMPRESSOR_LOOKAHEAD, on(k[kLookAhead]) ? 1.0f : 0.0f);
        std::vector<float> in(std::size_t(n) * ch_), out(in.size());
        interleave(io.in, n, in.data(), ch_);
        // The family itself runs more than its maxBlock frames as calls of maxBlock frames.
        LACompressor_process(h_, in.data(), out.data(), int32_t(n));
        deinterleave(out.data(), n, ch_, 0, io.out);
    }
    int32_t latency() const override { return LACompressor_getdelay(h_); }

  private:
    VtLACompressor* h_;
    int ch_;
};

// The gate runs calls of at most 32 frames. The ducker's gate sees the side-chain channels and
// then the main channels scaled by 2^-20.
class GateModel final : public Model {
  public:
    GateModel(uint32_t rate, int ch, bool duck)
        : width_(duck ? 2 * ch : ch), h_(NewNGate(rate, width_)), ch_(ch), duck_(duck) {}
    ~GateModel() override { DeleteNGate(h_); }
    void run(const std::vector<float>& k, const Io& io, uint32_t n) override {
        using namespace gate;
        NGate_setparam(h_, VT_NGATE_ATTACK_MS, k[kAttack]);
        NGate_setparam(h_, VT_NGATE_RELEASE_MS, k[kRelease]);
        NGate_setparam(h_, VT_NGATE_THRESHOLD_DB, k[kThreshold]);
        NGate_setparam(h_, VT_NGATE_OUTPUT_GAIN_DB, k[kOutputGain]);
        NGate_setparam(h_, VT_NGATE_RANGE_DB, k[kRange]);
        NGate_setparam(h_, VT_NGATE_INVERT, duck_ ? 1.0f : 0.0f);
        // The last part takes what is left: n = 70 runs as 32, 32 and 6 frames.
        for (uint32_t done = 0; done < n; done += 32) {
            const uint32_t m = std::min(32u, n - done);
            std::vector<float> in(std::size_t(m) * width_), out(in.size());
            // Index of the first main channel within a frame. In the ducker the key channels come
            // before it.
            const int main = duck_ ? ch_ : 0;
            interleave(offset(io.in, done), m, in.data(), width_, main);
            if (duck_) {
                for (uint32_t i = 0; i < m; ++i)
                    for (int c = 0; c < ch_; ++c) {
                        const float* key = io.sideChain[std::size_t(c)];
                        // An unconnected side-chain channel reads as silence. The sideChain list
                        // itself still needs an entry for each channel.
                        in[i * uint32_t(width_) + uint32_t(c)] = key ? key[done + i] : 0.0f;
                        // A power of two changes only the exponent, so for normal float values
                        // multiplying by 0x1p20 after processing undoes this without rounding.
                        in[i * uint32_t(width_) + uint32_t(main + c)] *= 0x1p-20f;
                    }
            }
            NGate_process(h_, in.data(), out.data(), m);
            if (duck_)
                for (uint32_t i = 0; i < m; ++i)
                    for (int c = 0; c < ch_; ++c)
                        out[i * uint32_t(width_) + uint32_t(main + c)] *= 0x1p20f;
            // Starting at `main` leaves the ducker's processed key channels out of the result.
            deinterleave(out.data(), m, width_, main, offset(io.out, done));
        }
    }
    int32_t latency() const override { return 0; }

  private:
    // Has to stay declared before h_: members are initialised in declaration order, and NewNGate
    // reads width_. A stereo ducker has a width of 4.
    int width_;
    VtNGate* h_;
    int ch_;
    bool duck_;
};

class EqModel final : public Model {
  public:
    EqModel(uint32_t rate, int ch) : h_(NewEQ(rate, ch)), ch_(ch) {}
    ~EqModel() override { DeleteEQ(h_); }
    void run(const std::vector<float>& k, const Io& io, uint32_t n) override {
        for (int32_t slot = 0; slot < VT_EQ_PARAM_COUNT; ++slot) // port order is slot order
            EQ_setparam(h_, slot, k[std::size_t(slot)]);
        std::vector<float> buf(std::size_t(n) * ch_);
        interleave(io.in, n, buf.data(), ch_);
        // Runs in place, with the same buffer as input and output.
        EQ_process(h_, buf.data(), buf.data(), n);
        deinterleave(buf.data(), n, ch_, 0, io.out);
    }
    int32_t latency() const override { return 0; }

  private:
    VtEQ* h_;
    int ch_;
};

class BiquadModel final : public Model {
  public:
    BiquadModel(uint32_t rate, int ch) : h_(NewBiquad(ch)), rate_(rate), ch_(ch) {}
    ~BiquadModel() override { DeleteBiquad(h_); }
    void run(const std::vector<float>& k, const Io& io, uint32_t n) override {
        using namespace biquad;
        // Setting the same design again keeps state and coefficients.
        Biquad_set(h_, int32_t(k[kType]), double(k[kFrequency]) / double(rate_), double(k[kQ]),
                   double(k[kGain]));
        std::vector<float> buf(std::size_t(n) * ch_);
        interleave(io.in, n, buf.data(), ch_);
        Biquad_processinterleaved(h_, buf.data(), int32_t(n));
        deinterleave(buf.data(), n, ch_, 0, io.out);
    }
    int32_t latency() const override { return 0; }

  private:
    VtBiquad* h_;
    // Kept because NewBiquad is not told the rate. Biquad_set gets the frequency as a fraction of
    // it, so 12000 Hz at 48000 becomes 0.25.
    uint32_t rate_;
    int ch_;
};

// Calls of at most 256 frames; silence stands in for the 2048 frames the family drops, and each
// learning pass starts with the profile reset.
class DenoiserModel final : public Model {
  public:
    DenoiserModel(uint32_t rate, int ch, std::vector<uint8_t> profile)
        : profile_(std::move(profile)), h_(NewDenoise(int32_t(rate), ch, profile_.data())),
          ch_(ch) {}
    ~DenoiserModel() override { DeleteDenoise(h_); }
    // Ends the handle before copying the profile, so the copy holds all that the handle wrote into
    // the buffer it was created with. No run may follow, because h_ is null from here on.
    std::vector<uint8_t> finish() {
        DeleteDenoise(h_);
        h_ = nullptr;
        return profile_;
    }
    void run(const std::vector<float>& k, const Io& io, uint32_t n) override {
        using namespace denoiser;
        const bool learn = on(k[kLearn]);
        // True only on the run where learning switches on. For learn values 0, 1, 1, 0, 1 it is
        // set on the second and fifth runs.
        const bool start = learn && !learning_;
        learning_ = learn;
        // The position in this array is the slot number passed to Denoise_setparam, so the order
        // must not change.
        const float values[VT_DENOISE_PARAMS] = {k[kReduction],
                                                 k[kThreshold],
                                                 k[kSmoothing],
                                                 k[kOversubtraction],
                                                 k[kTransients],
                                                 k[kResidual],
                                                 learn ? 1.0f : 0.0f,
                                                 on(k[kAdaptive]) ? 1.0f : 0.0f,
                                                 start ? 1.0f : 0.0f,
                                                 on(k[kNoiseOnly]) ? 1.0f : 0.0f,
                                                 on(k[kEnabled]) ? 1.0f : 0.0f};
        for (int32_t slot = 0; slot < VT_DENOISE_PARAMS; ++slot)
            Denoise_setparam(h_, slot, values[slot]);
        for (uint32_t done = 0; done < n; done += 256) {
            const uint32_t m = std::min(256u, n - done);
            std::vector<float> in(std::size_t(m) * ch_), out(in.size(), 0.0f);
            interleave(offset(io.in, done), m, in.data(), ch_);
            const int32_t e = Denoise_process(h_, in.data(), out.data(), int32_t(m));
            std::vector<float> padded(in.size(), 0.0f);
            // e is the number of frames the call returned. They go to the end of the block with
            // silence before them: m = 256 and e = 100 give 156 silent frames, then the 100.
            std::copy(out.begin(), out.begin() + e * ch_, padded.begin() + (int32_t(m) - e) * ch_);
            deinterleave(padded.data(), m, ch_, 0, offset(io.out, done));
        }
    }
    int32_t latency() const override { return 2048; }

  private:
    // Has to stay declared before h_, which is created with a pointer into this buffer. Resizing
    // the vector while the handle lives could leave that pointer dangling.
    std::vector<uint8_t> profile_;
    VtDenoise* h_;
    int ch_;
    bool learning_ = false;
};

// Whole blocks come out 2N - 1 frames late. Activation builds a fresh handle for the settings on
// the ports. While running, a changed setting gives, with the host's worker, a fresh handle from
// the next run on, and without it the library's own rebuild at once. Each new build starts again
// with its own delay.
class DeclickerModel final : public Model {
  public:
    DeclickerModel(uint32_t rate, int ch, bool worker)
        : rate_(rate), h_(NewDeclicker(int32_t(rate), ch)), ch_(ch), worker_(worker), fifo_(ch) {
        // A library delay of 256 gives 2 * 256 - 1 = 511 frames of leading silence.
        fifo_.restart(2 * Declicker_getdelay(h_) - 1);
    }
    ~DeclickerModel() override { DeleteDeclicker(h_); }
    bool activate(const std::vector<float>& k) override {
        if (pending_) // the worker's handle arrived before the host deactivated
            fresh(pendingSettings_);
        pending_ = false;
        // Compared after any pending settings went in, so a port changed since then causes a
        // second rebuild here.
        const Settings wanted = settings(k);
        if (!(wanted == applied_))
            fresh(wanted);
        // Done even when the settings are unchanged, so that no audio from before the activation
        // is left in the handle or the queue.
        Declicker_reset(h_);
        fifo_.restart(2 * Declicker_getdelay(h_) - 1);
        return true;
    }
    void run(const std::vector<float>& k, const Io& io, uint32_t n) override {
        const Settings wanted = settings(k);
        if (worker_) {
            // This step must come before the comparison below. A change seen in run 5 is only
            // noted there and takes effect at the start of run 6; in the other order it would act
            // at once. If the ports moved again by run 6, that run uses the noted settings and
            // notes the newer ones for run 7.
            if (pending_) {
                fresh(pendingSettings_);
                fifo_.restart(2 * Declicker_getdelay(h_) - 1);
                pending_ = false;
            }
            if (!(wanted == applied_)) {
                pending_ = true;
                pendingSettings_ = wanted;
            }
        } else if (!(wanted == applied_)) {
            set(wanted);
            fifo_.restart(2 * Declicker_getdelay(h_) - 1);
        }
        // A run of no frames still takes part in the settings steps above.
        if (n == 0)
            return;
        std::vector<float> in(std::size_t(n) * ch_);
        interleave(io.in, n, in.data(), ch_);
        // One call can return more frames than it was given, so there is room for 8 * 602 = 4816
        // extra: 5328 frames for n = 512.
        std::vector<float> out(std::size_t(n + 8 * (3 * 200 + 2)) * ch_);
        const int32_t produced = Declicker_process(h_, in.data(), out.data(), int32_t(n));
        fifo_.push(out.data(), produced);
        fifo_.pop(n, io.out);
    }
    int32_t latency() const override { return 2 * Declicker_getdelay(h_) - 1; }
    int64_t worstShortfall() const override { return fifo_.shortfall(); }

  private:
    // The defaults must equal those of a newly created handle. The constructor leaves the handle
    // as the library made it, and applied_ starts from these values, so equal port settings cause
    // no rebuild.
    struct Settings {
        float threshold = 2.0f;
        int32_t gap = 20, order = 100;
        bool operator==(const Settings&) const = default;
    };
    static Settings settings(const std::vector<float>& k) {
        using namespace declicker;
        // The conversion drops the fraction: moving the gap from 10.2 to 10.9 is no change, as
        // both give 10.
        return Settings{k[kThreshold], int32_t(k[kMaxGap]), int32_t(k[kOrder])};
    }
    // Replaces the handle but leaves the queue alone, so callers restart the Fifo afterwards, once
    // the new delay is known.
    void fresh(const Settings& s) {
        DeleteDeclicker(h_);
        h_ = NewDeclicker(int32_t(rate_), ch_);
        set(s);
    }
    // The settings, built by a call of no frames.
    void set(const Settings& s) {
        Declicker_setparam(h_, VT_DECLICKER_THRESHOLD, s.threshold);
        Declicker_setparam(h_, VT_DECLICKER_MAX_GAP, float(s.gap));
        Declicker_setparam(h_, VT_DECLICKER_ORDER, float(s.order));
        float none[1] = {0.0f}, sink[1];
        Declicker_process(h_, none, sink, 0);
        // Recorded last, so the comparisons in run and activate see what the handle was really
        // built with.
        applied_ = s;
    }

    uint32_t rate_;
    VtDeclicker* h_;
    int ch_;
    bool worker_;
    Fifo fifo_;
    // pendingSettings_ has a meaning only while pending_ is true.
    Settings applied_, pendingSettings_;
    bool pending_ = false;
};

// SoundTouch's output stream behind the reported delay.
class PitchModel final : public Model {
  public:
    PitchModel(uint32_t rate, int ch) : h_(NewDSP()), ch_(ch), fifo_(ch) {
        DSP_init(h_, int32_t(rate), ch, 0.0f, 0.0f, 0.0f, false, true);
    }
    ~PitchModel() override { DeleteDSP(h_); }
    // The first call queues the silence, so it belongs before the first run; after a run it would
    // discard queued output. Later calls change only the number that latency returns.
    void useReportedLatency(int32_t latency) override {
        if (latency_ < 0)
            fifo_.restart(latency);
        latency_ = latency;
    }
    void run(const std::vector<float>& k, const Io& io, uint32_t n) override {
        // Sent only when the value differs from the last one, so a steady control does not disturb
        // the stream.
        if (k[pitch::kPitch] != pitch_) {
            pitch_ = k[pitch::kPitch];
            DSP_pitch(h_, pitch_);
        }
        std::vector<float> in(std::size_t(n) * ch_), out(65536 * std::size_t(ch_));
        interleave(io.in, n, in.data(), ch_);
        DSP_putsamples(h_, in.data(), int32_t(n));
        // Drains the library until it returns 0, in portions of at most 65536 frames, which is
        // what `out` can hold. One run may thus queue nothing or several portions.
        while (int32_t got = DSP_getsamples(h_, out.data(), 65536))
            fifo_.push(out.data(), got);
        fifo_.pop(n, io.out);
    }
    int32_t latency() const override { return latency_; }
    int64_t worstShortfall() const override { return fifo_.shortfall(); }

  private:
    VtDSP* h_;
    int ch_;
    Fifo fifo_;
    // Negative means that no latency has been reported yet.
    int32_t latency_ = -1;
    float pitch_ = 0.0f;
};

} // namespace

// `worker` matters only to the declicker, where it decides when changed settings take effect.
std::unique_ptr<Model> makeModel(const PluginInfo& info, uint32_t rate, bool worker) {
    const int ch = info.channels;
    switch (info.family) {
    case Family::Limiter:
        return std::make_unique<LimiterModel>(rate, ch);
    case Family::Compressor:
        return std::make_unique<CompressorModel>(rate, ch);
    case Family::Gate:
        return std::make_unique<GateModel>(rate, ch, false);
    case Family::Ducker:
        return std::make_unique<GateModel>(rate, ch, true);
    case Family::Eq31:
        return std::make_unique<EqModel>(rate, ch);
    case Family::Biquad:
        return std::make_unique<BiquadModel>(rate, ch);
    case Family::Denoiser:
        return std::make_unique<DenoiserModel>(rate, ch,
                                               std::vector<uint8_t>(Denoise_getnpsize(), 0));
    case Family::Declicker:
        return std::make_unique<DeclickerModel>(rate, ch, worker);
    case Family::Pitch:
        return std::make_unique<PitchModel>(rate, ch);
    }
    // Reached only for a family value that has no case above, so the caller gets a null pointer.
    return nullptr;
}

// The model works on its own copy of the profile; the caller's vector stays unchanged.
std::unique_ptr<Model> makeDenoiserModel(uint32_t rate, int channels,
                                         const std::vector<uint8_t>& profile) {
    return std::make_unique<DenoiserModel>(rate, channels, profile);
}

// The cast is unchecked, so the model must be a denoiser. It is destroyed on return, while the
// returned profile is a separate copy.
std::vector<uint8_t> finishDenoiser(std::unique_ptr<Model> model) {
    return static_cast<DenoiserModel&>(*model).finish();
}

} // namespace lv2test
