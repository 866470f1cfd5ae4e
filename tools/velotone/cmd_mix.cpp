// "mix": up- or down-mix a file to another speaker layout with the default channel matrix.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "cli.h"
#include "matrix/channel_layout.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in, out, from, to;
};

struct MatrixDeleter {
    void operator()(VtMatrix* h) const { DeleteMatrix(h); }
};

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

const velotone::LayoutEntry& layoutNamed(const std::string& label) {
    for (const velotone::LayoutEntry& e : velotone::kLayouts)
        if (sameLabel(label, e.label))
            return e;
    throw cli::UsageError("unknown layout " + label);
}

int mix(const Options& o) {
    cli::checkDistinct(o.in, o.out);
    cli::AudioReader r(o.in);
    uint64_t inLayout = velotone::defaultLayout(r.channels());
    if (!o.from.empty()) {
        const velotone::LayoutEntry& e = layoutNamed(o.from);
        if (e.channels != r.channels())
            throw cli::UsageError(o.from + " has " + std::to_string(e.channels) +
                                  " channels, the file " + std::to_string(r.channels()));
        inLayout = e.mask;
    }
    if (inLayout == 0)
        throw cli::UsageError("no default layout for " + std::to_string(r.channels()) +
                              " channels; give --from");
    const velotone::LayoutEntry& to = layoutNamed(o.to);
    // The default matrix by 64-bit layouts, handed to the mixer as the host's matrix.
    std::vector<double> matrix(VT_MATRIX_SIZE * VT_MATRIX_SIZE);
    if (Matrix_getdefaultl(inLayout, to.mask, matrix.data()) != 0)
        throw cli::UsageError("no mixing matrix from this layout to " + o.to);
    std::unique_ptr<VtMatrix, MatrixDeleter> h(
        NewMatrix(r.channels(), to.channels, 0, 0, matrix.data(), VT_MATRIX_SIZE));
    if (!h)
        throw std::runtime_error("out of memory");

    cli::AudioWriter w(o.out, r.sampleRate(), to.channels, r.sampleFormat());
    std::vector<float> in(size_t(4096) * size_t(r.channels())),
        out(size_t(4096) * size_t(to.channels));
    cli::Progress progress("mix", r.frames());
    int64_t done = 0;
    for (int64_t n; (n = r.read(in.data(), 4096)) > 0; done += n) {
        Matrix_process(h.get(), out.data(), in.data(), int32_t(n));
        w.write(out.data(), n);
        progress.update(done + n);
    }
    progress.finish();
    w.commit();
    return 0;
}

cli::Register reg{{"mix",
                   "up- or down-mix to another speaker layout (5.1, stereo, mono, ...)",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       cli::addInput(app, o->in);
                       cli::addOutput(app, o->out);
                       app.add_option("--to", o->to, "output layout")
                           ->required()
                           ->check(CLI::IsMember(labels(), CLI::ignore_case));
                       app.add_option("--from", o->from, "input layout (default: by channel count)")
                           ->check(CLI::IsMember(labels(), CLI::ignore_case));
                       return [o] { return mix(*o); };
                   },
                   {{"{in}", "{out}/mix-5.1.wav", "--to", "5.1"},
                    {"{in}", "{out}/mix-mono.wav", "--to", "mono"}}}};

} // namespace
