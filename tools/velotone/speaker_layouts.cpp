/*
 * Looks up speaker layouts in a single table of labels and channel masks, and translates masks to
 * and from libsndfile channel maps. Searches by label or channel count take the first match in
 * table order. One position array serves both directions of the translation, its index being the
 * bit number. An unknown label throws, whereas the other lookups signal failure with 0 or an empty
 * vector.
 */
#include "speaker_layouts.h"

#include <bit>
#include <cctype>
#include <vector>

#include "cli.h"

#include <sndfile.h>

namespace cli {

namespace {

// The mixer's layout table, in its order: the first row with a channel count is that count's
// default layout.
const SpeakerLayout kLayouts[] = {
    {"Mono", 0x4},
    {"Stereo", 0x3},
    {"2.1", 0xB},
    {"3.0", 0x7},
    {"3.0(back)", 0x103},
    {"4.0", 0x107},
    {"Quad", 0x33},
    {"Quad(side)", 0x603},
    {"3.1", 0xF},
    {"5.0", 0x37},
    {"5.0(side)", 0x607},
    {"4.1", 0x10F},
    {"5.1", 0x3F},
    {"5.1(side)", 0x60F},
    {"6.0", 0x707},
    {"6.0(front)", 0x6C3},
    {"Hexagonal", 0x137},
    {"6.1", 0x70F},
    {"6.1(back)", 0x13F},
    {"6.1(front)", 0x6CB},
    {"7.0", 0x637},
    {"7.0(front)", 0x6C7},
    {"7.1", 0x63F},
    {"7.1(wide)", 0xFF},
    {"7.1(wide-side)", 0x6CF},
    {"Octagonal", 0x737},
    {"Hexadecagonal", 0x18003F737},
    {"Downmix", 0x60000000},
};

// Built from the table, so a new row is accepted by the option check without further changes.
std::vector<std::string> labels() {
    std::vector<std::string> v;
    for (const SpeakerLayout& e : kLayouts)
        v.emplace_back(e.label);
    return v;
}

// The casts matter because std::tolower is undefined for negative char values.
bool sameLabel(const std::string& a, const char* b) {
    const std::string bs(b);
    if (a.size() != bs.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(bs[i])))
            return false;
    return true;
}

} // namespace

// One set bit per speaker: 0x3F has six, for 5.1.
int SpeakerLayout::channels() const {
    return std::popcount(mask);
}

// The reference points into the static table and stays valid for the whole run.
const SpeakerLayout& layoutNamed(const std::string& label) {
    for (const SpeakerLayout& e : kLayouts)
        if (sameLabel(label, e.label))
            return e;
    throw UsageError("unknown layout " + label);
}

// Row order decides between layouts of equal size: 4 channels give "4.0" (0x107), not "Quad"
// (0x33), which comes later.
uint64_t defaultLayout(int channels) {
    for (const SpeakerLayout& e : kLayouts)
        if (e.channels() == channels)
            return e.mask;
    return 0;
}

// label may keep the letter case the user typed, which layoutNamed accepts.
CLI::Option* addLayoutOption(CLI::App& app, const std::string& name, std::string& label,
                             const std::string& description) {
    return app.add_option(name, label, description)
        ->check(CLI::IsMember(labels(), CLI::ignore_case));
}

namespace {

// WAVE channel-mask bits in order and libsndfile's names for them.
const int kPositions[] = {SF_CHANNEL_MAP_LEFT,
                          SF_CHANNEL_MAP_RIGHT,
                          SF_CHANNEL_MAP_CENTER,
                          SF_CHANNEL_MAP_LFE,
                          SF_CHANNEL_MAP_REAR_LEFT,
                          SF_CHANNEL_MAP_REAR_RIGHT,
                          SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER,
                          SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER,
                          SF_CHANNEL_MAP_REAR_CENTER,
                          SF_CHANNEL_MAP_SIDE_LEFT,
                          SF_CHANNEL_MAP_SIDE_RIGHT,
                          SF_CHANNEL_MAP_TOP_CENTER,
                          SF_CHANNEL_MAP_TOP_FRONT_LEFT,
                          SF_CHANNEL_MAP_TOP_FRONT_CENTER,
                          SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
                          SF_CHANNEL_MAP_TOP_REAR_LEFT,
                          SF_CHANNEL_MAP_TOP_REAR_CENTER,
                          SF_CHANNEL_MAP_TOP_REAR_RIGHT};
// Counted from the array, so both loops over the positions follow its size.
constexpr int kPositionBits = int(sizeof kPositions / sizeof kPositions[0]);

} // namespace

// Walks the bits upwards, which is the channel order: 0xB gives left, right, LFE.
std::vector<int> sndfileChannelMap(uint64_t mask) {
    std::vector<int> map;
    for (int bit = 0; bit < 64; ++bit) {
        if (!(mask >> bit & 1))
            continue;
        // One speaker without a code drops the whole map, since a shorter one would no longer
        // match the channels. Hexadecagonal, with bits 32 and 33 set, ends up here.
        if (bit >= kPositionBits)
            return {};
        map.push_back(kPositions[bit]);
    }
    return map;
}

// Records which positions occur, not their order: left, right and right, left both give 0x3.
uint64_t maskOfChannelMap(const std::vector<int>& map) {
    uint64_t mask = 0;
    for (int code : map) {
        int bit = -1;
        for (int b = 0; b < kPositionBits; ++b)
            if (kPositions[b] == code)
                bit = b;
        // Plain front names from files that do not say "left of centre".
        if (code == SF_CHANNEL_MAP_FRONT_LEFT)
            bit = 0;
        else if (code == SF_CHANNEL_MAP_FRONT_RIGHT)
            bit = 1;
        else if (code == SF_CHANNEL_MAP_FRONT_CENTER || code == SF_CHANNEL_MAP_MONO)
            bit = 2;
        // A mask holds each speaker once, so a repeated position fails like an unknown one. LEFT
        // and FRONT_LEFT together count as a repeat, both being bit 0.
        if (bit < 0 || (mask >> bit & 1))
            return 0;
        mask |= uint64_t(1) << bit;
    }
    return mask;
}

} // namespace cli
