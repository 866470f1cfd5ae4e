// "convert": re-encodes the samples through the library's sample-format converters.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "io_options.h"
#include "stream_blocks.h"
#include "velotone/velotone.h"

namespace {

// Rewrites a file in another sample format with the library's own converters. The output is opened
// first, because the format its writer settles on decides the buffer sizes and the code given to
// the converters. Each block then goes through the writer's dither call and is converted to bytes.
// WAV and W64 files take those bytes directly, while for other containers they are turned back
// into floats and encoded again.
struct Options {
    std::string in, out, format = "s16";
    bool plain = false;
};

// Codes not named here take 4 bytes per sample. The 24-bit format is packed into 3, so 100 stereo
// frames need 600 bytes.
int bytesOf(int code) {
    return code == VT_FORMAT_UINT8   ? 1
           : code == VT_FORMAT_INT16 ? 2
           : code == VT_FORMAT_INT24 ? 3
                                     : 4;
}

// WAV and W64 store exactly the converters' little-endian bytes (8-bit as offset binary).
bool takesRawBytes(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    // std::tolower is undefined for negative values, which a plain char can hold, so the lambda
    // takes unsigned char. "A.WAV" thus counts as raw too.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".wav" || ext == ".w64";
}

int convert(const Options& o) {
    cli::FileJob job(o.in, o.out);
    const int channels = job.in().channels();
    cli::AudioWriter& w =
        job.openOutput(cli::FileJob::kSameAsInput, cli::formatCodeNamed(o.format));
    const int code = w.sampleFormat(); // --bits or --float may name another
    const std::string name = cli::formatName(code);
    const bool raw = takesRawBytes(o.out);
    // One switch picks both directions, so bytes made by one converter are read back by its
    // partner.
    const auto fromFloat = o.plain ? &convertFromFloat : &convertFromFloat_SSE2;
    const auto toFloat = o.plain ? &convertToFloat : &convertToFloat_SSE2;

    const size_t samples = size_t(cli::kBlockFrames) * size_t(channels);
    std::vector<float> back(samples);
    std::vector<uint8_t> bytes(samples * size_t(bytesOf(code)));
    const int64_t done =
        job.stream("convert", cli::kBlockFrames, [&](const float* block, int64_t n, int64_t) {
            // Counts samples, not frames: 1000 stereo frames give 2000 samples, or 6000 bytes at
            // 24 bits. The converters work in samples, writeRaw in bytes and writeQuantized in
            // frames.
            const auto count = int32_t(n * channels);
            fromFloat(w.dither(block, n), bytes.data(), code, count);
            if (raw) {
                w.writeRaw(bytes.data(), int64_t(count) * bytesOf(code));
            } else {
                // Other containers are written from floats that hold exactly the converted values.
                toFloat(bytes.data(), back.data(), code, count);
                // The dither step came before the conversion, so these floats already carry it.
                w.writeQuantized(back.data(), n);
            }
        });
    job.commit();
    // Names the format taken from the writer, which can differ from the one given with --format.
    std::printf("%s: %lld frames as %s (%s converter%s)\n", o.out.c_str(),
                static_cast<long long>(done), name.c_str(), o.plain ? "plain" : "SSE2",
                raw ? "" : ", re-encoded by the container");
    return 0;
}

cli::Register reg{
    {"convert",
     "convert the sample format (8/16/24/32-bit integer or float)",
     [](CLI::App& app) -> cli::Action {
         auto o = std::make_shared<Options>();
         cli::addInput(app, o->in);
         cli::addOutput(app, o->out);
         cli::addSampleFormatOption(app, "--format", o->format, "output sample format")->required();
         app.add_flag("--plain", o->plain,
                      "use the plain converter (v + 0.5 truncated) instead of the SSE2 one (its "
                      "aligned body rounds to nearest even)");
         app.footer("Samples are clipped to full scale. A .wav or .w64 output receives the "
                    "converter's bytes unchanged; other containers (.aiff, .flac, .caf) get the "
                    "converted values back as floats and store them in the chosen format, which "
                    "their encoder must support (FLAC: u8, s16, s24).");
         return [o] { return convert(*o); };
     },
     {{"{in}", "{out}/convert-s16.wav", "--format", "s16"},
      {"{in}", "{out}/convert-u8-plain.wav", "--format", "u8", "--plain"}}}};

} // namespace
