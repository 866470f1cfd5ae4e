// The denoiser's learned profile goes into the host's saved state and comes back from it.
#include "lv2_host.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace lv2test {
namespace {

using namespace vtlv2;

const PluginInfo& denoiserInfo(int channels) {
    for (const PluginInfo& p : kPlugins)
        if (p.family == Family::Denoiser && p.channels == channels)
            return p;
    return kPlugins[0];
}

struct Feed {
    std::mt19937 rng{21};
    uint64_t t = 0;
    // Hiss, and a tone over it when `music` is set.
    void fill(Instance& inst, uint32_t n, bool music) {
        for (uint32_t i = 0; i < n; ++i, ++t)
            for (int c = 0; c < inst.info().channels; ++c) {
                float v = 0.02f * float(double(rng()) / 2147483648.0 - 1.0);
                if (music)
                    v += 0.3f * float(std::sin(0.031 * double(t) * (c + 1)));
                inst.in(c)[i] = v;
            }
    }
};

Io ioOf(Instance& inst, std::vector<std::vector<float>>& copies,
        std::vector<std::vector<float>>& want, uint32_t n) {
    Io io;
    for (int c = 0; c < inst.info().channels; ++c) {
        copies[std::size_t(c)].assign(inst.in(c), inst.in(c) + n);
        want[std::size_t(c)].assign(n, 0.0f);
        io.in.push_back(copies[std::size_t(c)].data());
        io.out.push_back(want[std::size_t(c)].data());
    }
    return io;
}

void expectSameBits(Instance& inst, const std::vector<std::vector<float>>& want, uint32_t n) {
    for (int c = 0; c < inst.info().channels; ++c)
        ASSERT_EQ(std::memcmp(inst.out(c), want[std::size_t(c)].data(), n * sizeof(float)), 0)
            << "channel " << c;
}

class DenoiserState : public ::testing::TestWithParam<std::tuple<int, WorkerMode>> {};

// Learn on hiss, stop, save: the state holds exactly the profile the library writes for a
// handle that learned the same frames. A second instance restored from it then gives the output
// of a library handle created with that profile.
TEST_P(DenoiserState, SavedProfileIsTheLibrarysAndRestoresTheSameOutput) {
    const auto [channels, mode] = GetParam();
    const PluginInfo& info = denoiserInfo(channels);
    constexpr uint32_t kRate = 48000;
    Instance first(info, kRate, mode);
    ASSERT_TRUE(first.ok());
    std::map<uint32_t, std::vector<uint8_t>> empty;
    EXPECT_EQ(first.save(empty), LV2_STATE_SUCCESS);
    EXPECT_TRUE(empty.empty()); // nothing learned yet

    Feed feed;
    std::vector<std::vector<float>> copies(static_cast<std::size_t>(channels)), want(copies);
    auto learner = makeDenoiserModel(kRate, channels, std::vector<uint8_t>(Denoise_getnpsize(), 0));
    const uint32_t sizes[] = {700, 1500, 64, 4096, 3000, 1, 2500, 4096, 999};
    for (int round = 0; round < 3; ++round) { // music before learning
        feed.fill(first, 1200, true);
        first.run(1200);
    }
    first.control(denoiser::kLearn) = 1.0f;
    for (uint32_t n : sizes) {
        feed.fill(first, n, false);
        const Io io = ioOf(first, copies, want, n);
        std::vector<float> controls(&first.control(0), &first.control(0) + info.controlCount);
        first.run(n);
        learner->run(controls, io, n);
    }
    first.control(denoiser::kLearn) = 0.0f;
    feed.fill(first, 512, true);
    first.run(512); // the worker takes the learner's profile after this cycle

    std::map<uint32_t, std::vector<uint8_t>> state;
    ASSERT_EQ(first.save(state), LV2_STATE_SUCCESS);
    ASSERT_EQ(state.size(), 1u);
    const std::vector<uint8_t>& saved = state.begin()->second;
    ASSERT_EQ(saved.size(), Denoise_getnpsize());
    const std::vector<uint8_t> library = finishDenoiser(std::move(learner));
    EXPECT_EQ(saved, library);
    uint32_t lastBin;
    std::memcpy(&lastBin, saved.data(), 4);
    EXPECT_EQ(lastBin, 1024u); // a usable record, not an empty one

    Instance second(info, kRate, mode);
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second.restore(state), LV2_STATE_SUCCESS);
    Instance fresh(info, kRate, mode);
    auto model = makeDenoiserModel(kRate, channels, saved);
    bool profileAudible = false;
    for (uint32_t n : sizes) {
        feed.fill(second, n, true);
        for (int c = 0; c < channels; ++c)
            std::copy(second.in(c), second.in(c) + n, fresh.in(c));
        const Io io = ioOf(second, copies, want, n);
        std::vector<float> controls(&second.control(0), &second.control(0) + info.controlCount);
        second.run(n);
        fresh.run(n);
        model->run(controls, io, n);
        expectSameBits(second, want, n);
        for (int c = 0; c < channels; ++c)
            profileAudible =
                profileAudible || std::memcmp(second.out(c), fresh.out(c), n * sizeof(float)) != 0;
    }
    EXPECT_TRUE(profileAudible);

    // A state without the profile leaves the plugin without one.
    std::map<uint32_t, std::vector<uint8_t>> none;
    ASSERT_EQ(second.restore(none), LV2_STATE_SUCCESS);
    std::map<uint32_t, std::vector<uint8_t>> after;
    ASSERT_EQ(second.save(after), LV2_STATE_SUCCESS);
    EXPECT_TRUE(after.empty());
}

INSTANTIATE_TEST_SUITE_P(
    MonoAndStereo, DenoiserState,
    ::testing::Combine(::testing::Values(1, 2),
                       ::testing::Values(WorkerMode::AfterRun, WorkerMode::Immediate)),
    [](const auto& p) {
        return std::string(std::get<0>(p.param) == 1 ? "mono" : "stereo") +
               (std::get<1>(p.param) == WorkerMode::Immediate ? "_immediateworker" : "_worker");
    });

// Without the worker the plugin still learns and denoises; it has no learned profile to save.
TEST(DenoiserStateWithoutWorker, LearnsButSavesNothing) {
    Instance inst(denoiserInfo(1), 44100, WorkerMode::None);
    ASSERT_TRUE(inst.ok());
    Feed feed;
    inst.control(denoiser::kLearn) = 1.0f;
    for (int i = 0; i < 6; ++i) {
        feed.fill(inst, 2048, false);
        inst.run(2048);
    }
    inst.control(denoiser::kLearn) = 0.0f;
    feed.fill(inst, 2048, true);
    inst.run(2048);
    std::map<uint32_t, std::vector<uint8_t>> state;
    EXPECT_EQ(inst.save(state), LV2_STATE_SUCCESS);
    EXPECT_TRUE(state.empty());
}

} // namespace
} // namespace lv2test
