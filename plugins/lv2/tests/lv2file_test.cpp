// lv2file, a host without a worker that activates a plugin before it connects and sets the
// controls: the declicker still applies the settings given on its command line, and the file
// comes out as the library's C functions make it, behind the reported delay.
#include <velotone/velotone.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;

bool writeWav(const std::string& path, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    const sf_count_t n = sf_writef_float(f, samples.data(), sf_count_t(samples.size()));
    sf_close(f);
    return n == sf_count_t(samples.size());
}

std::vector<float> readWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f || info.channels != 1)
        return {};
    std::vector<float> samples(std::size_t(info.frames));
    samples.resize(std::size_t(sf_readf_float(f, samples.data(), info.frames)));
    sf_close(f);
    return samples;
}

TEST(Lv2file, DeclickerAppliesTheCommandLineSettings) {
    // Two seconds of a tone over hiss with a click every 3001 frames.
    std::vector<float> in(2 * kRate);
    std::mt19937 rng(8);
    for (std::size_t i = 0; i < in.size(); ++i) {
        float v = 0.3f * float(std::sin(2.0 * M_PI * 440.0 * double(i) / kRate)) +
                  0.01f * float(double(rng()) / 2147483648.0 - 1.0);
        if (i % 3001 == 1500)
            v += (i / 3001) % 2 ? 0.6f : -0.6f;
        in[i] = v;
    }
    const std::string dir = LV2FILE_WORK_DIR;
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    ASSERT_TRUE(writeWav(dir + "/in.wav", in));
    const std::string command = "LV2_PATH='" LV2FILE_LV2_PATH "' '" LV2FILE_PROGRAM "' -i '" + dir +
                                "/in.wav' -o '" + dir +
                                "/out.wav' -p order:10 -p threshold:3 -p max_gap:10 "
                                "urn:velotone:declicker_mono > '" +
                                dir + "/log.txt' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<float> got = readWav(dir + "/out.wav");
    ASSERT_EQ(got.size(), in.size());

    VtDeclicker* h = NewDeclicker(kRate, 1);
    ASSERT_NE(h, nullptr);
    Declicker_setparam(h, VT_DECLICKER_THRESHOLD, 3.0f);
    Declicker_setparam(h, VT_DECLICKER_MAX_GAP, 10.0f);
    Declicker_setparam(h, VT_DECLICKER_ORDER, 10.0f);
    std::vector<float> want(in.size() + 4096);
    const int32_t produced = Declicker_process(h, in.data(), want.data(), int32_t(in.size()));
    const int32_t delay = 2 * Declicker_getdelay(h) - 1; // 511 at order 10, 4831 by default
    DeleteDeclicker(h);
    EXPECT_EQ(delay, 511);
    int changed = 0;
    for (int32_t i = 0; i < produced; ++i)
        changed += want[std::size_t(i)] != in[std::size_t(i)];
    EXPECT_GT(changed, 20); // the clicks were repaired

    for (int32_t i = 0; i < delay; ++i)
        ASSERT_EQ(got[std::size_t(i)], 0.0f) << i;
    for (std::size_t i = std::size_t(delay); i < got.size(); ++i)
        ASSERT_EQ(std::memcmp(&got[i], &want[i - std::size_t(delay)], sizeof(float)), 0)
            << "frame " << i << ": " << got[i] << " vs " << want[i - std::size_t(delay)];
}

} // namespace
