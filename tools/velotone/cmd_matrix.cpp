// "matrix": prints the default mixing matrix between two speaker layouts.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "io_options.h"
#include "speaker_layouts.h"
#include "velotone/velotone.h"

namespace {

// Layout names as typed; matrix() looks them up when the command runs.
struct Options {
    std::string from, to;
    bool json = false;
};

// Speaker names by bit.
const char* speaker(int bit) {
    // Indexed by bit number, so the order must match bits 0 to 17 of the mask. FL is bit 0 and TBR
    // is bit 17.
    static const char* const names[] = {"FL", "FR", "FC", "LFE", "BL",  "BR",  "FLC", "FRC", "BC",
                                        "SL", "SR", "TC", "TFL", "TFC", "TFR", "TBL", "TBC", "TBR"};
    // Bits 29 to 32 lie beyond the table and are named one by one. Bits 18 to 28 and those above
    // 32 give a question mark.
    switch (bit) {
    case 29:
        return "DL";
    case 30:
        return "DR";
    case 31:
        return "WL";
    case 32:
        return "WR";
    default:
        return bit < 18 ? names[bit] : "?";
    }
}

using cli::layoutNamed;

// Lists the set bits from lowest to highest, so a speaker's place in the list is also its row or
// column in the matrix. Mask 0x60F gives 0, 1, 2, 3, 9, 10. The 64-bit one in the shift is needed
// because speaker bits go past 31.
std::vector<int> bits(uint64_t mask) {
    std::vector<int> b;
    for (int i = 0; i < 64; ++i)
        if (mask & (uint64_t(1) << i))
            b.push_back(i);
    return b;
}

// Looks up both layouts, has the library fill the gains, then prints just the rows and columns of
// speakers that exist, as JSON or as a table.
int matrix(const Options& o) {
    const cli::SpeakerLayout& from = layoutNamed(o.from);
    const cli::SpeakerLayout& to = layoutNamed(o.to);
    // Sized for the largest matrix whatever the layouts are, so a row is always VT_MATRIX_SIZE
    // entries long, even if few are used.
    std::vector<double> m(VT_MATRIX_SIZE * VT_MATRIX_SIZE);
    // Zero means success; anything else is reported as a pair of layouts without a matrix.
    if (Matrix_getdefaultl(from.mask, to.mask, m.data()) != 0)
        throw cli::UsageError("no mixing matrix from " + o.from + " to " + o.to);
    const std::vector<int> in = bits(from.mask), out = bits(to.mask);
    if (o.json) {
        // Rows are outputs, columns inputs, in the layouts' speaker order.
        auto names = [](const std::vector<int>& b) {
            // The names come from the fixed table above, so they are quoted without JSON escaping.
            std::string s;
            for (size_t i = 0; i < b.size(); ++i)
                s += std::string(i ? ", " : "") + "\"" + speaker(b[i]) + "\"";
            return s;
        };
        std::string rows;
        // Gain of input c in output r is at r times VT_MATRIX_SIZE plus c. Using the number of
        // inputs as the stride would read the wrong cells.
        for (size_t r = 0; r < out.size(); ++r) {
            rows += r ? ", [" : "[";
            for (size_t c = 0; c < in.size(); ++c)
                rows += (c ? ", " : "") + cli::jsonNumberOrNull(m[r * VT_MATRIX_SIZE + c], 6);
            rows += "]";
        }
        // The masks are printed in decimal because JSON has no hexadecimal numbers; the text table
        // shows them in hex.
        std::printf("{\"from\": %s, \"to\": %s, \"from_mask\": %llu, \"to_mask\": %llu, "
                    "\"inputs\": [%s], \"outputs\": [%s], \"gains\": [%s]}\n",
                    cli::jsonString(from.label).c_str(), cli::jsonString(to.label).c_str(),
                    static_cast<unsigned long long>(from.mask),
                    static_cast<unsigned long long>(to.mask), names(in).c_str(), names(out).c_str(),
                    rows.c_str());
        return 0;
    }
    std::printf(
        "%s (0x%llX) -> %s (0x%llX), gain of each input (column) in each output (row)\n\n%-5s",
        from.label, static_cast<unsigned long long>(from.mask), to.label,
        static_cast<unsigned long long>(to.mask), "");
    // A heading takes a space and 7 characters, the same as a cell below, so the two widths must
    // change together.
    for (int b : in)
        std::printf(" %7s", speaker(b));
    std::printf("\n");
    for (size_t r = 0; r < out.size(); ++r) {
        std::printf("%-5s", speaker(out[r]));
        for (size_t c = 0; c < in.size(); ++c) {
            const double g = m[r * VT_MATRIX_SIZE + c];
            // Only an exact zero becomes a dot; a gain of 0.00001 would print as 0.0000.
            if (g == 0)
                std::printf(" %7s", ".");
            else
                std::printf(" %7.4f", g);
        }
        std::printf("\n");
    }
    return 0;
}

cli::Register reg{{"matrix",
                   "print the default mixing matrix between two speaker layouts",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       // Both layouts are required, so matrix() does not have to deal with a
                       // missing name.
                       cli::addLayoutOption(app, "--from", o->from, "input layout")->required();
                       cli::addLayoutOption(app, "--to", o->to, "output layout")->required();
                       app.add_flag("--json", o->json,
                                    "print one JSON object: the layouts, their speakers and "
                                    "the gains (rows: outputs, columns: inputs)");
                       app.footer("Example: velotone matrix --from 5.1 --to stereo --json");
                       return [o] { return matrix(*o); };
                   },
                   {{"--from", "5.1", "--to", "stereo"}, {"--from", "mono", "--to", "5.1"}}}};

} // namespace
