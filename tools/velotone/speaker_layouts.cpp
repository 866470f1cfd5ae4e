#include "speaker_layouts.h"

#include <cctype>
#include <vector>

#include "cli.h"

namespace cli {

namespace {

std::vector<std::string> labels() {
    std::vector<std::string> v;
    for (const velotone::LayoutEntry& e : velotone::kLayouts)
        v.emplace_back(e.label);
    return v;
}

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

const velotone::LayoutEntry& layoutNamed(const std::string& label) {
    for (const velotone::LayoutEntry& e : velotone::kLayouts)
        if (sameLabel(label, e.label))
            return e;
    throw UsageError("unknown layout " + label);
}

CLI::Option* addLayoutOption(CLI::App& app, const std::string& name, std::string& label,
                             const std::string& description) {
    return app.add_option(name, label, description)
        ->check(CLI::IsMember(labels(), CLI::ignore_case));
}

} // namespace cli
