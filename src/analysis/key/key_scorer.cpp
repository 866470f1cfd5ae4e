/*
 * Names the key whose weight pattern best matches a 72-band chroma vector. The major and minor
 * patterns are built once, as 12 pitch weights times 6 octave scales, and copied into rings of
 * linked pitch nodes. classify compares the chroma with both patterns at 12 rotations by cosine
 * similarity and returns the index of the best score, or kKeyNone.
 */
#include "analysis/key/key_scorer.h"

#include <atomic>
#include <cmath>

namespace velotone {

const std::array<double, 12> kMajorWeights = {
    7.239005026181452,  3.503511667251587, 3.584451775366494,  2.845118164786763,
    5.818988921185499,  4.55865057415321,  2.4477885054550654, 6.994731921468295,
    3.3910661367350485, 4.556142566551435, 4.073926666635236,  4.459327573788869};
const std::array<double, 12> kMinorWeights = {
    7.002550450602844,  3.143602790159967,  4.359043197149625, 5.404181207189341,
    3.6723442087930613, 4.089711849177979,  3.90791435991554,  6.199602885623165,
    3.634246256252774,  2.8724119107987556, 5.354679997945427, 3.8324203859504835};
const std::array<double, 6> kOctaveScale = {0.3999726755,       0.5563442524830065,
                                            0.5249663634514354, 0.6084754838427773,
                                            0.5989811568,       0.49072435317960994};

namespace {

std::atomic<int> templateBuilds{0};

KeyTemplates buildTemplates() noexcept {
    KeyTemplates t{};
    for (size_t o = 0; o < 6; ++o) {
        for (size_t p = 0; p < 12; ++p) {
            t.major[o * 12 + p] = kMajorWeights[p] * kOctaveScale[o];
            t.minor[o * 12 + p] = kMinorWeights[p] * kOctaveScale[o];
        }
    }
    templateBuilds.fetch_add(1, std::memory_order_relaxed);
    return t;
}

const std::array<double, 72> kZeros{};

} // namespace

const KeyTemplates& keyTemplates() noexcept {
    static const KeyTemplates templates = buildTemplates(); // thread-safe once-only initialisation
    return templates;
}

int keyTemplateBuilds() noexcept {
    return templateBuilds.load(std::memory_order_relaxed);
}

// Each octave is a closed ring of its own, so a rotation wraps within the octave and its scale
// never moves to another.
KeyProfile::KeyProfile(const double* values72) noexcept {
    for (size_t o = 0; o < 6; ++o) {
        for (uint8_t p = 0; p < 12; ++p) {
            rings_[o][p] = {values72[o * 12 + p], uint8_t((p + 11) % 12), uint8_t((p + 1) % 12)};
        }
    }
}

double KeyProfile::similarity(const double* chroma, int32_t s) const noexcept {
    // Brings s into 0 .. 11, negative values too: -1 becomes 11. Starting that many nodes before
    // kReference lines the rotated pattern up with the octave's first band.
    const int32_t back = ((s % 12) + 12) % 12;
    double dot = 0.0, pp = 0.0, cc = 0.0;
    for (size_t o = 0; o < 6; ++o) {
        const std::array<Node, 12>& ring = rings_[o];
        uint8_t e = kReference;
        for (int32_t t = 0; t < back; ++t)
            e = ring[e].prev;
        for (size_t i = 0; i < 12; ++i) {
            const double p = ring[e].value;
            const double c = chroma[o * 12 + i];
            dot += p * c;
            pp += p * p;
            cc += c * c;
            e = ring[e].next;
        }
    }
    // A zero vector has no direction; returning 0 avoids dividing 0 by 0.
    if (pp > 0.0 && cc > 0.0)
        return dot / std::sqrt(cc * pp);
    return 0.0;
}

KeyScorer::KeyScorer(const KeyTemplates& templates) noexcept
    : major_(templates.major.data()), minor_(templates.minor.data()), silence_(kZeros.data()) {}

int32_t KeyScorer::classify(const double* chroma) const noexcept {
    double score[24];
    for (int32_t s = 0; s < 12; ++s) {
        score[2 * s] = major_.similarity(chroma, s);
        score[2 * s + 1] = minor_.similarity(chroma, s);
    }
    // The all-zero profile scores 0, so a key needs a positive similarity to win. The strict
    // comparison below keeps the lower code on a tie, and an all-zero chroma yields kKeyNone.
    double best = silence_.similarity(chroma, 0);
    int32_t code = kKeyNone;
    for (int32_t i = 0; i < 24; ++i) {
        if (score[i] > best) {
            best = score[i];
            code = i;
        }
    }
    return code;
}

} // namespace velotone
