// Speaker layouts by name for the commands that mix between them.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "matrix/channel_layout.h"

namespace cli {

// The layout of that label, in any letter case; UsageError when there is none.
const velotone::LayoutEntry& layoutNamed(const std::string& label);

// An option taking a layout label (checked, in any letter case).
CLI::Option* addLayoutOption(CLI::App& app, const std::string& name, std::string& label,
                             const std::string& description);

} // namespace cli
