// An interleaved input served through a pull callback (`read(out, frames, user)`), the way hosts
// feed TensionDSP: delivered in order, at most `maxChunk` frames per call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace testsupport {

struct ReadSource {
    std::vector<float> data;
    int channels = 1;
    size_t pos = 0;
    int32_t maxChunk = std::numeric_limits<int32_t>::max();
    int calls = 0;

    size_t frames() const { return data.size() / size_t(channels); }
    static int32_t read(float* out, int32_t frames, void* user) {
        auto* s = static_cast<ReadSource*>(user);
        ++s->calls;
        const size_t n = std::min({size_t(frames), size_t(s->maxChunk), s->frames() - s->pos});
        std::copy_n(s->data.begin() + std::ptrdiff_t(s->pos * size_t(s->channels)),
                    n * size_t(s->channels), out);
        s->pos += n;
        return int32_t(n);
    }
};

} // namespace testsupport
