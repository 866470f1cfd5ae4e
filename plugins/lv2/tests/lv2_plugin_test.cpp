// Loads velotone.lv2 from the build tree through lilv and checks every plugin against the
// library's own C functions.
#include "lv2_host.h"
#include "reference.h"
#include "signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace lv2test {
namespace {

using namespace vtlv2;

std::string hexFloat(float v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", double(v));
    return buf;
}

// Bit-exact comparison that names the first differing sample.
::testing::AssertionResult sameBits(const float* got, const float* want, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure()
                   << "sample " << i << ": plugin " << hexFloat(got[i]) << ", library "
                   << hexFloat(want[i]);
    return ::testing::AssertionSuccess();
}

TEST(Lv2Bundle, ListsEveryPluginWithThePortsOfItsTable) {
    const LilvPlugins* all = lilv_world_get_all_plugins(world());
    EXPECT_EQ(lilv_plugins_size(all), kPluginCount);
    LilvNode* latency = lilv_new_uri(world(), LV2_CORE__reportsLatency);
    LilvNode* toggled = lilv_new_uri(world(), LV2_CORE__toggled);
    LilvNode* sideChain = lilv_new_uri(world(), LV2_CORE_PREFIX "isSideChain");
    for (const PluginInfo& info : kPlugins) {
        SCOPED_TRACE(info.id);
        const LilvPlugin* p = findPlugin(pluginUri(info));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(lilv_plugin_get_num_ports(p), portCount(info));
        std::vector<float> mins(portCount(info)), maxs(mins.size()), defs(mins.size());
        lilv_plugin_get_port_ranges_float(p, mins.data(), maxs.data(), defs.data());
        for (uint32_t i = 0; i < info.controlCount; ++i) {
            const ControlPort& c = info.controls[i];
            const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
            EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(p, port)), c.symbol);
            EXPECT_EQ(mins[i], c.minimum) << c.symbol;
            EXPECT_EQ(defs[i], c.defaultValue) << c.symbol;
            EXPECT_EQ(maxs[i], c.maximum) << c.symbol;
            EXPECT_EQ(lilv_port_has_property(p, port, latency), (c.flags & kIsLatency) != 0);
            EXPECT_EQ(lilv_port_has_property(p, port, toggled), (c.flags & kIsToggle) != 0);
        }
        for (int c = 0; c < info.channels; ++c) {
            const LilvPort* key = lilv_plugin_get_port_by_index(p, sideChainIn(info, c));
            if (info.sideChain) {
                EXPECT_TRUE(lilv_port_has_property(p, key, sideChain));
            }
        }
        EXPECT_EQ(lilv_plugin_has_latency(p),
                  info.family != Family::Gate && info.family != Family::Ducker &&
                      info.family != Family::Eq31 && info.family != Family::Biquad);
    }
    lilv_node_free(latency);
    lilv_node_free(toggled);
    lilv_node_free(sideChain);
}

struct RunCase {
    const PluginInfo* info;
    uint32_t rate;
    WorkerMode worker = WorkerMode::AfterRun;
};
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.info->id << " at " << c.rate << " Hz";
}
const char* workerName(WorkerMode m) {
    return m == WorkerMode::None        ? "_noworker"
           : m == WorkerMode::Immediate ? "_immediateworker"
                                        : "";
}

std::vector<RunCase> allRunCases() {
    std::vector<RunCase> cases;
    for (const PluginInfo& info : kPlugins)
        for (uint32_t rate : {44100u, 48000u, 96000u})
            cases.push_back({&info, rate});
    // Hosts without a worker, and hosts whose worker runs at once inside run().
    for (const PluginInfo& info : kPlugins)
        if (info.worker) {
            cases.push_back({&info, 48000, WorkerMode::None});
            cases.push_back({&info, 44100, WorkerMode::Immediate});
        }
    return cases;
}

class PluginRun : public ::testing::TestWithParam<RunCase> {};

// Defaults first, then every input control swept across its range; noise, tones, clicks and
// silence in random host blocks, stereo hosts working in place at 48 kHz. The declicker's host
// also deactivates and activates again at every other change of the controls: a host without a
// worker applies its settings that way.
TEST_P(PluginRun, OutputEqualsTheLibrarysBitForBit) {
    const PluginInfo& info = *GetParam().info;
    const uint32_t rate = GetParam().rate;
    Instance inst(info, rate, GetParam().worker);
    ASSERT_TRUE(inst.ok());
    inst.setInPlace(rate == 48000 && info.channels == 2);
    auto model = makeModel(info, rate, GetParam().worker != WorkerMode::None);
    Signal signal(rate, 7u + rate);
    BlockSizes blocks(rate);
    std::mt19937 rng(99u + rate);
    std::vector<std::vector<float>> inputs(std::size_t(info.channels),
                                           std::vector<float>(Instance::kMaxBlock));
    std::vector<std::vector<float>> want(inputs);
    constexpr uint64_t kDefaultFrames = 12000, kTotalFrames = 40000, kSegment = 5000;
    uint64_t t = 0;
    uint64_t nextChange = kDefaultFrames;
    bool first = true;
    int changes = 0;
    while (t < kTotalFrames) {
        if (t >= nextChange) {
            for (uint32_t p = 0; p < info.controlCount; ++p)
                if (!(info.controls[p].flags & kIsOutput))
                    inst.control(p) = sweepControl(info, p, rng);
            nextChange += kSegment;
            if (info.family == Family::Declicker && ++changes % 2 == 0) {
                inst.deactivate();
                inst.activate();
                ASSERT_TRUE(model->activate(
                    std::vector<float>(&inst.control(0), &inst.control(0) + info.controlCount)));
            }
        }
        const uint32_t n = blocks.next();
        signal.fill(inst, n);
        Io io;
        for (int c = 0; c < info.channels; ++c) {
            std::copy(inst.in(c), inst.in(c) + n, inputs[std::size_t(c)].begin());
            io.in.push_back(inputs[std::size_t(c)].data());
            io.out.push_back(want[std::size_t(c)].data());
            io.sideChain.push_back(info.sideChain ? inst.sideChain(c) : nullptr);
        }
        const std::vector<float> controls(&inst.control(0), &inst.control(0) + info.controlCount);
        inst.run(n);
        if (first) {
            for (uint32_t p = 0; p < info.controlCount; ++p)
                if (info.controls[p].flags & kIsLatency)
                    model->useReportedLatency(int32_t(inst.control(p)));
            first = false;
        }
        model->run(controls, io, n);
        for (int c = 0; c < info.channels; ++c) {
            SCOPED_TRACE(testing::Message()
                         << "frame " << t << ", channel " << c << ", block " << n);
            ASSERT_TRUE(sameBits(inst.out(c), want[std::size_t(c)].data(), n));
            for (uint32_t i = 0; i < n; ++i)
                ASSERT_TRUE(std::isfinite(inst.out(c)[i])) << i;
        }
        for (uint32_t p = 0; p < info.controlCount; ++p) {
            const ControlPort& c = info.controls[p];
            if (!(c.flags & kIsOutput))
                continue;
            const float v = inst.control(p);
            EXPECT_TRUE(v >= c.minimum && v <= c.maximum) << c.symbol << " = " << v;
            if (c.flags & kIsLatency) {
                ASSERT_EQ(int32_t(v), model->latency()) << "frame " << t;
            }
        }
        t += n;
    }
    EXPECT_EQ(model->worstShortfall(), 0); // the reported delay always covered the family's
}

INSTANTIATE_TEST_SUITE_P(AllPlugins, PluginRun, ::testing::ValuesIn(allRunCases()),
                         [](const auto& p) {
                             return std::string(p.param.info->id) + "_" +
                                    std::to_string(p.param.rate) + workerName(p.param.worker);
                         });

// The families that refuse a rate make instantiate fail instead of giving a broken plugin.
TEST(Lv2Bundle, InstantiateRefusesRatesTheFamilyRefuses) {
    for (const PluginInfo& info : kPlugins) {
        SCOPED_TRACE(info.id);
        EXPECT_FALSE(Instance(info, 0.0).ok());
        EXPECT_FALSE(Instance(info, std::nan("")).ok());
        if (info.family == Family::Pitch) {
            EXPECT_FALSE(Instance(info, 192001.0).ok()); // SoundTouch's limit
            EXPECT_TRUE(Instance(info, 192000.0).ok());
        }
    }
}

// Out-of-range and NaN control values are clamped or replaced by the default, never passed on.
TEST(Lv2Bundle, WildControlValuesKeepTheOutputFinite) {
    for (const PluginInfo& info : kPlugins) {
        SCOPED_TRACE(info.id);
        if (info.family == Family::Declicker)
            continue; // its largest order costs far too much for a test; clamping is shared code
        Instance inst(info, 48000);
        ASSERT_TRUE(inst.ok());
        Signal signal(48000, 3);
        for (int round = 0; round < 3; ++round) {
            for (uint32_t p = 0; p < info.controlCount; ++p)
                if (!(info.controls[p].flags & kIsOutput))
                    inst.control(p) = round == 0 ? NAN : round == 1 ? 1e30f : -1e30f;
            signal.fill(inst, 1024);
            inst.run(1024);
            for (int c = 0; c < info.channels; ++c)
                for (uint32_t i = 0; i < 1024; ++i)
                    ASSERT_TRUE(std::isfinite(inst.out(c)[i])) << round << " " << i;
        }
    }
}

// Keyed by its own signal, the ducker is the family's inverted gate on that signal alone: the
// scaled copy in the side chain's gate changes nothing, bit for bit.
TEST(Lv2Ducker, KeyedByItsOwnInputIsTheInvertedGate) {
    const PluginInfo& info = kPlugins[6];
    ASSERT_STREQ(info.id, "ducker_mono");
    Instance inst(info, 44100);
    ASSERT_TRUE(inst.ok());
    VtNGate* gate = NewNGate(44100, 1);
    NGate_setparam(gate, VT_NGATE_INVERT, 1.0f);
    NGate_setparam(gate, VT_NGATE_THRESHOLD_DB, info.controls[ducker::kThreshold].defaultValue);
    NGate_setparam(gate, VT_NGATE_RANGE_DB, info.controls[ducker::kRange].defaultValue);
    Signal signal(44100, 17);
    BlockSizes blocks(5);
    std::vector<float> want(Instance::kMaxBlock);
    for (int b = 0; b < 40; ++b) {
        const uint32_t n = blocks.next();
        signal.fill(inst, n);
        std::copy(inst.in(0), inst.in(0) + n, inst.sideChain(0));
        for (uint32_t done = 0; done < n; done += 32)
            NGate_process(gate, inst.in(0) + done, want.data() + done, std::min(32u, n - done));
        inst.run(n);
        ASSERT_TRUE(sameBits(inst.out(0), want.data(), n)) << "block " << b;
    }
    DeleteNGate(gate);
}

// The meters read the gain the family applied: 1.5 s of a steady 1 kHz sine (a square wave for
// the compressor, whose side chain follows every sample), in place and not.
TEST(Lv2Meters, ReadTheAppliedGain) {
    struct Case {
        const char* id;
        std::vector<std::pair<uint32_t, float>> controls;
        float amplitude;
        uint32_t meter;
        float expected, tolerance; // dB
    };
    const Case cases[] = {
        // Above the threshold the limiter brings the -1 dB peaks to the ceiling: 11 dB less.
        {"limiter_stereo",
         {{limiter::kThreshold, -12.0f}, {limiter::kCeiling, -12.0f}},
         0.891f,
         limiter::kGainReduction,
         11.0f,
         1.0f},
        {"limiter_mono",
         {{limiter::kThreshold, -12.0f}, {limiter::kCeiling, -6.0f}},
         0.891f,
         limiter::kOutputPeak,
         -6.0f,
         0.5f},
        {"limiter_mono", {}, 0.1f, limiter::kGainReduction, 0.0f, 0.01f},
        // Ratio 5 and 10 dB above the threshold: 8 dB.
        {"compressor_mono", {}, 1.0f, compressor::kGainReduction, 8.0f, 0.5f},
        {"compressor_stereo",
         {{compressor::kLookAhead, 1.0f}},
         1.0f,
         compressor::kGainReduction,
         8.0f,
         0.5f},
        // Below the threshold the gate stays shut (45 dB); above it, it opens fully.
        {"gate_stereo", {{gate::kThreshold, -20.0f}}, 0.01f, gate::kGainReduction, 45.0f, 0.0f},
        {"gate_mono", {{gate::kThreshold, -20.0f}}, 0.5f, gate::kGainReduction, 0.0f, 0.01f},
    };
    for (const Case& k : cases) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(testing::Message() << k.id << (inPlace ? " in place" : ""));
            const PluginInfo* info = nullptr;
            for (const PluginInfo& p : kPlugins)
                if (std::string(p.id) == k.id)
                    info = &p;
            ASSERT_NE(info, nullptr);
            Instance inst(*info, 48000);
            ASSERT_TRUE(inst.ok());
            inst.setInPlace(inPlace);
            for (const auto& [port, value] : k.controls)
                inst.control(port) = value;
            uint64_t t = 0;
            for (int b = 0; b < 72; ++b, t += 1000) {
                for (int c = 0; c < info->channels; ++c)
                    for (uint32_t i = 0; i < 1000; ++i) {
                        const float s =
                            float(std::sin(2.0 * M_PI * 1000.0 * double(t + i) / 48000.0));
                        const bool square = info->family == Family::Compressor;
                        inst.in(c)[i] = k.amplitude * (square ? (s < 0.0f ? -1.0f : 1.0f) : s);
                    }
                inst.run(1000);
            }
            EXPECT_NEAR(inst.control(k.meter), k.expected, k.tolerance);
        }
    }
}

// The reported delays, measured on the audio rather than taken from the library.
TEST(Lv2Latency, ReportedDelayIsWhereTheInputComesOut) {
    struct Case {
        const char* id;
        uint32_t port; // a control to set, or UINT32_MAX
        float value;
        double tolerance; // largest allowed difference from the delayed input
    };
    const Case cases[] = {
        {"limiter_mono", UINT32_MAX, 0.0f, 0.0},                  // quiet input: gain 1
        {"compressor_stereo", compressor::kLookAhead, 1.0f, 0.0}, // below threshold: gain 1
        {"denoiser_mono", denoiser::kLearn, 1.0f, 1e-5},        // learning passes the input through
        {"declicker_mono", declicker::kThreshold, 10.0f, 1e-5}, // nothing marked
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        const PluginInfo* info = nullptr;
        for (const PluginInfo& p : kPlugins)
            if (std::string(p.id) == k.id)
                info = &p;
        ASSERT_NE(info, nullptr);
        // Without a worker the settings apply from the first frame on.
        Instance inst(*info, 44100, WorkerMode::None);
        ASSERT_TRUE(inst.ok());
        if (k.port != UINT32_MAX)
            inst.control(k.port) = k.value;
        std::vector<float> in, out;
        std::mt19937 rng(5);
        int32_t latency = -1;
        for (int b = 0; b < 12; ++b) {
            for (int c = 0; c < info->channels; ++c)
                for (uint32_t i = 0; i < 1000; ++i)
                    inst.in(c)[i] =
                        0.01f * float(std::sin(0.01 * double(in.size() + i) * (c + 1))) +
                        0.001f * float(double(rng()) / 4294967296.0);
            in.insert(in.end(), inst.in(0), inst.in(0) + 1000);
            inst.run(1000);
            out.insert(out.end(), inst.out(0), inst.out(0) + 1000);
            for (uint32_t p = 0; p < info->controlCount; ++p)
                if (info->controls[p].flags & kIsLatency)
                    latency = int32_t(inst.control(p));
        }
        ASSERT_GT(latency, 0);
        ASSERT_LT(std::size_t(latency) + 2000, in.size());
        for (int32_t i = 0; i < latency; ++i)
            ASSERT_EQ(out[std::size_t(i)], 0.0f) << i;
        for (std::size_t i = std::size_t(latency); i < out.size(); ++i)
            ASSERT_NEAR(out[i], in[i - std::size_t(latency)], k.tolerance) << i;
    }
}

// SoundTouch's output has no exact copy of the input; at pitch 0 the input still comes out at
// the reported delay, found as the peak of the cross-correlation.
TEST(Lv2Latency, PitchShifterAtZeroSemitonesComesOutAtTheReportedDelay) {
    Instance inst(kPlugins[kPluginCount - 2], 48000);
    ASSERT_TRUE(inst.ok());
    std::vector<float> in, out;
    std::mt19937 rng(11);
    int32_t latency = 0;
    for (int b = 0; b < 40; ++b) {
        for (uint32_t i = 0; i < 1024; ++i)
            inst.in(0)[i] = float(double(rng()) / 4294967296.0 - 0.5);
        in.insert(in.end(), inst.in(0), inst.in(0) + 1024);
        inst.run(1024);
        out.insert(out.end(), inst.out(0), inst.out(0) + 1024);
        latency = int32_t(inst.control(pitch::kLatency));
    }
    ASSERT_GT(latency, 0);
    int32_t best = -1;
    double bestValue = -1.0;
    for (int32_t lag = 0; lag < 20000; ++lag) {
        double s = 0.0;
        for (std::size_t i = 20000; i < 30000; ++i)
            s += double(out[i]) * double(in[i - std::size_t(lag)]);
        if (s > bestValue) {
            bestValue = s;
            best = lag;
        }
    }
    EXPECT_NEAR(best, latency, 2);
}

} // namespace
} // namespace lv2test
