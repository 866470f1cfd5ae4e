// The ReplayGain meter through the public interface, and against GStreamer's independent
// ReplayGain analyser (rganalysis) when gst-launch-1.0 is installed.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/handle_ptr.h"
#include "support/signals.h"
#include "velotone/velotone.h"

namespace {

using LoudnessPtr = testsupport::HandlePtr<&DeleteLoudness, VtLoudness>;

// Feeds the signal to a new meter in pieces and reads the gain once at the end. The piece size
// counts samples over all channels. It must not be 0, or the loop would not advance, and should be
// a multiple of the channel count so that no call ends inside a frame.
float gainOf(int channels, int rate, const std::vector<float>& x, size_t samplesPerCall) {
    LoudnessPtr h(NewLoudness(channels, rate));
    EXPECT_NE(h, nullptr);
    for (size_t pos = 0; pos < x.size(); pos += samplesPerCall) {
        // The last piece is whatever remains, so reads stop at the end of the vector.
        const size_t n = std::min(samplesPerCall, x.size() - pos);
        EXPECT_TRUE(Loudness_write(h.get(), x.data() + pos, uint32_t(n)));
    }
    return Loudness_value(h.get());
}

// 16-bit PCM WAV; the meter gets the same quantised samples on the float scale.
std::vector<float> writeWav16(const std::string& path, const std::vector<float>& x, int channels,
                              int rate) {
    std::vector<int16_t> q(x.size());
    std::vector<float> back(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        // Rounded into a long and clamped before narrowing: 1.0 scales to 32768, which int16_t
        // cannot hold, and becomes 32767.
        const long v = std::lrint(double(x[i]) * 32768.0);
        q[i] = int16_t(std::max(-32768L, std::min(32767L, v)));
        back[i] = float(q[i]) / 32768.0f;
    }
    // Both helpers write the bytes in the machine's own order. WAV fields are little-endian, so
    // this relies on a little-endian host.
    auto u32 = [](std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    std::ofstream f(path, std::ios::binary);
    const uint32_t bytes = uint32_t(q.size() * 2);
    f.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36, plus the samples.
    u32(f, 36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(f, 16);
    // Format tag 1 is integer PCM.
    u16(f, 1);
    u16(f, uint16_t(channels));
    u32(f, uint32_t(rate));
    // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
    u32(f, uint32_t(rate * channels * 2));
    u16(f, uint16_t(channels * 2));
    u16(f, 16);
    f.write("data", 4);
    u32(f, bytes);
    f.write(reinterpret_cast<const char*>(q.data()), bytes);
    // The stream closes when it goes out of scope here, so the file is complete before the caller
    // starts the analyser on it.
    return back;
}

bool haveRgAnalysis() {
    // A status of 0 means success. The plugin is asked for separately because the launcher can be
    // installed without it.
    return std::system("gst-launch-1.0 --version >/dev/null 2>&1") == 0 &&
           std::system("gst-inspect-1.0 rganalysis >/dev/null 2>&1") == 0;
}

// The track-gain tag rganalysis reports for the file, or NaN.
double rgAnalysisTrackGain(const std::string& path) {
    // The -t option prints the tags found in the stream, and stderr is merged so that they are
    // read from either output.
    const std::string cmd = "gst-launch-1.0 -t filesrc location=\"" + path +
                            "\" ! wavparse ! rganalysis ! fakesink 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return double(NAN);
    double gain = double(NAN);
    char line[512];
    // If the tag is printed more than once, the last value wins. strtod skips the spaces before
    // the number and stops at the unit after it.
    while (std::fgets(line, sizeof line, p) != nullptr) {
        const char* at = std::strstr(line, "replaygain track gain:");
        if (at != nullptr)
            gain = std::strtod(at + std::strlen("replaygain track gain:"), nullptr);
    }
    // Waits for the pipeline to end. Its exit status is not used: a run without a tag shows up as
    // the NaN set above.
    pclose(p);
    return gain;
}

} // namespace

TEST(LoudnessApi, AgreesWithGStreamerRgAnalysis) {
    if (!haveRgAnalysis())
        GTEST_SKIP() << "gst-launch-1.0 with rganalysis is not installed";
    struct Case {
        const char* name;
        int rate;
        std::vector<float> signal;
        int channels = 2;
    };
    // The two generators count differently: noise takes the total number of samples, so stereo
    // needs the factor 2, while musicLike takes frames and a channel count. The last row overrides
    // the default of two channels.
    const Case cases[] = {
        {"noise 44100", 44100, testsupport::noise(44100 * 2 * 3, 0.3, 21)},
        {"noise 48000", 48000, testsupport::noise(48000 * 2 * 3, 0.05, 22)},
        {"music 44100", 44100, testsupport::musicLike(44100, 44100 * 3, 2, 23)},
        {"music 48000", 48000, testsupport::musicLike(48000, 48000 * 3, 2, 24)},
        // The other rates' filter rows, on shorter signals.
        {"music 32000", 32000, testsupport::musicLike(32000, 32000 * 2, 2, 25)},
        {"music 24000", 24000, testsupport::musicLike(24000, 24000 * 2, 2, 26)},
        {"music 22050", 22050, testsupport::musicLike(22050, 22050 * 2, 2, 27)},
        {"music 16000", 16000, testsupport::musicLike(16000, 16000 * 2, 2, 28)},
        {"music 12000", 12000, testsupport::musicLike(12000, 12000 * 2, 2, 29)},
        {"music 11025", 11025, testsupport::musicLike(11025, 11025 * 2, 2, 30)},
        {"noise 8000", 8000, testsupport::noise(8000 * 2 * 2, 0.3, 31)},
        {"mono music 44100", 44100, testsupport::musicLike(44100, 44100 * 2, 1, 32), 1},
    };
    // A writable array and not a string literal, because mkdtemp replaces the X characters in
    // place.
    char dir[] = "/tmp/velotone-rg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(dir) + "/signal.wav";
        const std::vector<float> quantised = writeWav16(path, c.signal, c.channels, c.rate);
        const double reference = rgAnalysisTrackGain(path);
        // Deleted before the assertion below, which leaves the test on failure, so no signal file
        // stays behind. rmdir at the end also needs the directory empty.
        std::remove(path.c_str());
        ASSERT_FALSE(std::isnan(reference)) << "no track-gain tag from rganalysis";
        // The meter gets the samples read back from the 16-bit values, not the original signal, so
        // quantisation cannot account for a difference.
        const float ours = gainOf(c.channels, c.rate, quantised, quantised.size());
        EXPECT_NEAR(ours, reference, 0.01) << "ours " << ours << ", rganalysis " << reference;
    }
    rmdir(dir);
}

TEST(LoudnessApi, LongWritesAreAnalysedInPiecesLikeSeparateCalls) {
    // More frames than one channel buffer holds, in one call, for mono and stereo.
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        // 266555 frames: two full pieces of 131072 and a remainder of 4411.
        const size_t frames = 131072 * 2 + 4411;
        const std::vector<float> x = testsupport::musicLike(44100, frames, channels, 9);
        const float single = gainOf(channels, 44100, x, x.size());
        // Without this check the comparisons below would also pass if every run produced no
        // result.
        EXPECT_NE(single, VT_LOUDNESS_NO_RESULT);
        EXPECT_EQ(single, gainOf(channels, 44100, x, size_t(131072) * size_t(channels)));
        // Pieces of 50000 frames do not line up with the 131072 boundary, so the gain must not
        // depend on where the calls split the signal.
        EXPECT_EQ(single, gainOf(channels, 44100, x, size_t(50000) * size_t(channels)));
    }
}

TEST(LoudnessApi, UnusableHandlesAndOddCounts) {
    EXPECT_FALSE(Loudness_write(nullptr, nullptr, 0));
    EXPECT_EQ(Loudness_value(nullptr), VT_LOUDNESS_NO_RESULT);
    // Five channels, and below a rate of 96000, still give a handle. The refusal shows only in the
    // false return of each write and in the missing result.
    LoudnessPtr five(NewLoudness(5, 44100));
    ASSERT_NE(five, nullptr); // a handle that does not analyse
    const std::vector<float> x = testsupport::noise(44100, 0.5, 4);
    EXPECT_FALSE(Loudness_write(five.get(), x.data(), uint32_t(x.size())));
    EXPECT_EQ(Loudness_value(five.get()), VT_LOUDNESS_NO_RESULT);
    LoudnessPtr rate(NewLoudness(2, 96000));
    ASSERT_NE(rate, nullptr);
    EXPECT_FALSE(Loudness_write(rate.get(), x.data(), uint32_t(x.size())));
    EXPECT_EQ(Loudness_value(rate.get()), VT_LOUDNESS_NO_RESULT);
    // A trailing half frame of a stereo write is not analysed: count 2n + 1 is n frames.
    LoudnessPtr h(NewLoudness(2, 44100));
    // An empty write on a working meter succeeds, unlike the same count on a null handle.
    EXPECT_TRUE(Loudness_write(h.get(), x.data(), 0));
    EXPECT_TRUE(Loudness_write(h.get(), x.data(), 4409));
    // 4409 samples are 2204 stereo frames and one left over. The next write passes exactly those
    // 2204 frames, and the reported value must be the same.
    const float odd = Loudness_value(h.get());
    EXPECT_TRUE(Loudness_write(h.get(), x.data(), 4408));
    EXPECT_EQ(Loudness_value(h.get()), odd);
}
