// Whole-chain key detection on synthesised progressions of known keys.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/key/key_detector.h"
#include "key_signals.h"

namespace {

struct MusicCase {
    int tonic; // MIDI number in the fourth octave, 60 = C4
    bool minor;
    int32_t rate;
    int channels;
    int32_t code;
};

const char* const kTonics[12] = {"C",      "Db", "D",  "Eb", "E",  "F",
                                 "Fsharp", "G",  "Ab", "A",  "Bb", "B"};

std::string describe(const MusicCase& c) {
    return std::string(kTonics[c.tonic % 12]) + (c.minor ? "_minor_" : "_major_") +
           std::to_string(c.rate) + "Hz_" + std::to_string(c.channels) + "ch";
}

std::string caseName(const testing::TestParamInfo<MusicCase>& info) {
    return describe(info.param);
}

void PrintTo(const MusicCase& c, std::ostream* os) {
    *os << describe(c);
}

class KeyMusic : public testing::TestWithParam<MusicCase> {};

} // namespace

TEST_P(KeyMusic, CadenceAndScaleNameTheirKey) {
    const MusicCase& c = GetParam();
    const std::vector<float> x = keytest::cadence(c.tonic, c.minor, c.rate, c.channels);
    velotone::KeyDetector k(c.channels, c.rate);
    k.write(x.data(), int32_t(x.size()));
    EXPECT_EQ(k.value(), c.code);
}

// Codes: 2 * (semitones of the tonic above A) + minor. Parallel (C major / C minor) and relative
// (C major / A minor) pairs tell major from minor.
INSTANTIATE_TEST_SUITE_P(Keys, KeyMusic,
                         testing::Values(MusicCase{60, false, 44100, 2, 6},  // C major
                                         MusicCase{60, true, 44100, 2, 7},   // C minor
                                         MusicCase{57, true, 48000, 1, 1},   // A minor
                                         MusicCase{57, false, 22050, 1, 0},  // A major
                                         MusicCase{67, false, 32000, 2, 20}, // G major
                                         MusicCase{63, false, 16000, 1, 12}, // Eb major
                                         MusicCase{66, true, 96000, 1, 19},  // F# minor
                                         MusicCase{64, true, 8000, 1, 15},   // E minor
                                         MusicCase{70, false, 22050, 1, 2},  // Bb major
                                         MusicCase{68, true, 22050, 1, 23}), // G# minor
                         caseName);
