// Test input for the plugins: tones over seeded noise in loud, quiet and silent stretches, with
// clicks, and random host block sizes.
#pragma once

#include "lv2_host.h"

#include <cmath>
#include <cstdint>
#include <random>

namespace lv2test {

class Signal {
  public:
    Signal(uint32_t rate, uint32_t seed) : rate_(rate), rng_(seed) {}

    // Fills the inputs (and side-chain inputs) of an instance for the next `frames` frames.
    void fill(Instance& inst, uint32_t frames) {
        const vtlv2::PluginInfo& info = inst.info();
        for (uint32_t i = 0; i < frames; ++i, ++t_) {
            static const float kLevels[] = {1.0f, 0.05f, 0.0f, 1.4f, 0.3f, 0.001f};
            const float level = kLevels[(t_ / 3000) % 6];
            const float keyLevel = kLevels[(t_ / 2200 + 2) % 6];
            for (int c = 0; c < info.channels; ++c) {
                const double phase = double(t_) * (220.0 + 110.0 * c) / double(rate_);
                float v =
                    level * (0.5f * float(std::sin(6.283185307179586 * phase)) + 0.2f * noise());
                if (t_ % 1777 == 0)
                    v += (t_ / 1777) % 2 ? 0.9f : -0.9f;
                inst.in(c)[i] = v;
                if (info.sideChain)
                    inst.sideChain(c)[i] =
                        keyLevel *
                        (0.3f * noise() + 0.4f * float(std::sin(6.283185307179586 * phase * 3.0)));
            }
        }
    }

    // Uniform in [-1, 1) from the generator's raw output, the same on every standard library.
    float noise() { return float(double(rng_()) / 2147483648.0 - 1.0); }

  private:
    uint32_t rate_;
    std::mt19937 rng_;
    uint64_t t_ = 0;
};

// Host block sizes: mostly random up to the maximum, with single frames and full blocks mixed in.
class BlockSizes {
  public:
    explicit BlockSizes(uint32_t seed) : rng_(seed) {}
    uint32_t next() {
        const uint32_t r = uint32_t(rng_() % 16);
        if (r == 0)
            return 1;
        if (r == 1)
            return Instance::kMaxBlock;
        if (r < 4)
            return 1 + uint32_t(rng_() % 64);
        return 1 + uint32_t(rng_() % Instance::kMaxBlock);
    }

  private:
    std::mt19937 rng_;
};

// A random value for an input control within its range. The declicker's order stays at 30 or
// below (larger orders cost hundreds of megabytes and seconds per build) and its threshold at two
// deviations or more (below that nearly every noise sample counts as a click).
inline float sweepControl(const vtlv2::PluginInfo& info, uint32_t port, std::mt19937& rng) {
    using namespace vtlv2;
    const ControlPort& c = info.controls[port];
    float lo = c.minimum, hi = c.maximum;
    if (info.family == Family::Declicker && port == declicker::kOrder)
        hi = 30.0f;
    if (info.family == Family::Declicker && port == declicker::kThreshold)
        lo = 2.0f;
    const double u = double(rng()) / 4294967296.0;
    if (c.flags & kIsToggle)
        return rng() % 2 ? 1.0f : 0.0f;
    if (c.flags & kIsInteger)
        return std::floor(lo + float(u) * (hi - lo + 1.0f));
    if (c.flags & kIsLogarithmic)
        return float(
            std::exp(std::log(double(lo)) + u * (std::log(double(hi)) - std::log(double(lo)))));
    return lo + float(u) * (hi - lo);
}

} // namespace lv2test
