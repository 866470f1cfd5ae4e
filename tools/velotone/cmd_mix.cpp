// "mix": up- or down-mix a file to another speaker layout with the default channel matrix.
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "speaker_layouts.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

struct Options {
    std::string in, out, from, to;
};

struct MatrixDeleter {
    void operator()(VtMatrix* h) const { DeleteMatrix(h); }
};

using cli::layoutNamed;

// Both layouts and the matrix are settled before the output is opened, so a wrong option or an
// impossible mix throws before the job has an output.
int mix(const Options& o) {
    cli::FileJob job(o.in, o.out);
    cli::AudioReader& r = job.in();
    // A zero mask means the channel count has no default layout. It is an error only if --from has
    // not replaced it by the check below.
    uint64_t inLayout = cli::defaultLayout(r.channels());
    if (!o.from.empty()) {
        const cli::SpeakerLayout& e = layoutNamed(o.from);
        // The matrix is built from the layout mask but the mixer is created with the file's
        // channel count, so the two must agree. A 5.1 --from on a stereo file is refused here.
        if (e.channels() != r.channels())
            throw cli::UsageError(o.from + " has " + std::to_string(e.channels()) +
                                  " channels, the file " + std::to_string(r.channels()));
        inLayout = e.mask;
    }
    if (inLayout == 0)
        throw cli::UsageError("no default layout for " + std::to_string(r.channels()) +
                              " channels; give --from");
    const cli::SpeakerLayout& to = layoutNamed(o.to);
    // The default matrix by 64-bit layouts, handed to the mixer as the host's matrix.
    std::vector<double> matrix(VT_MATRIX_SIZE * VT_MATRIX_SIZE);
    if (Matrix_getdefaultl(inLayout, to.mask, matrix.data()) != 0)
        throw cli::UsageError("no mixing matrix from this layout to " + o.to);
    // VT_MATRIX_SIZE is the row stride, as the table is a full square even for small layouts. The
    // vector is declared before the handle and so outlives it.
    std::unique_ptr<VtMatrix, MatrixDeleter> h(
        NewMatrix(r.channels(), to.channels(), 0, 0, matrix.data(), VT_MATRIX_SIZE));
    if (!h)
        throw std::runtime_error("out of memory");

    cli::AudioWriter& w = job.openNearestOutput(to.channels());
    // The speakers of the new layout, not the input's.
    if (to.channels() > 2)
        w.setChannelMap(cli::sndfileChannelMap(to.mask));
    // Room for one block: 4096 must stay the same as the block size given to stream below, or
    // Matrix_process could write past the end.
    std::vector<float> out(size_t(4096) * size_t(to.channels()));
    job.stream("mix", 4096, [&](const float* in, int64_t n, int64_t) {
        Matrix_process(h.get(), out.data(), in, int32_t(n));
        job.write(out.data(), n);
    });
    job.commit();
    return 0;
}

cli::Register reg{{"mix",
                   "up- or down-mix to another speaker layout (5.1, stereo, mono, ...)",
                   [](CLI::App& app) -> cli::Action {
                       auto o = std::make_shared<Options>();
                       cli::addInput(app, o->in);
                       cli::addOutput(app, o->out);
                       cli::addLayoutOption(app, "--to", o->to, "output layout")->required();
                       cli::addLayoutOption(app, "--from", o->from,
                                            "input layout (default: by channel count)");
                       // The options are shared with the returned action because the parser fills
                       // them only after this function has returned.
                       return [o] { return mix(*o); };
                   },
                   {{"{in}", "{out}/mix-5.1.wav", "--to", "5.1"},
                    {"{in}", "{out}/mix-mono.wav", "--to", "mono"}}}};

} // namespace
