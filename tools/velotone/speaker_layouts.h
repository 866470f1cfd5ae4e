// Speaker layouts by name for the commands that mix between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

// A named 64-bit channel mask as the Matrix functions take it (channel k is the k-th set bit).
struct SpeakerLayout {
    const char* label;
    uint64_t mask;
    int channels() const;
};

// The layout of that label, in any letter case; UsageError when there is none.
const SpeakerLayout& layoutNamed(const std::string& label);

// The mixer's default mask for a channel count (the first layout with that many channels), 0 when
// there is none.
uint64_t defaultLayout(int channels);

// libsndfile's SF_CHANNEL_MAP_* code of each channel of a mask, empty when a speaker has none.
std::vector<int> sndfileChannelMap(uint64_t mask);
// The mask of a libsndfile channel map, 0 when a position has no bit.
uint64_t maskOfChannelMap(const std::vector<int>& map);

// An option taking a layout label (checked, in any letter case).
CLI::Option* addLayoutOption(CLI::App& app, const std::string& name, std::string& label,
                             const std::string& description);

} // namespace cli
