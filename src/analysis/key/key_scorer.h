// Key estimation: a 72-band mean chroma against major and minor key templates in twelve
// transpositions, by cosine similarity.
#pragma once

#include <array>
#include <cstdint>

namespace velotone {

inline constexpr int32_t kKeyNone = 24;

extern const std::array<double, 12> kMajorWeights; // index: semitones above the tonic
extern const std::array<double, 12> kMinorWeights;
extern const std::array<double, 6> kOctaveScale; // octave 0 = C1 .. B1

// template[o * 12 + p] = weights[p] * kOctaveScale[o].
struct KeyTemplates {
    std::array<double, 72> major;
    std::array<double, 72> minor;
};

// The process-wide templates, built exactly once on first use, also under concurrent first use.
const KeyTemplates& keyTemplates() noexcept;
// How many times the templates have been built in this process (0 or 1).
int keyTemplateBuilds() noexcept;

// One ring of 12 values per octave, entered at the element holding template index o * 12 + 3.
class KeyProfile {
  public:
    explicit KeyProfile(const double* values72) noexcept;
    // Cosine similarity of chroma with the template turned so that its tonic lies s semitones
    // above A; 0 when either vector is all zero.
    double similarity(const double* chroma, int32_t s) const noexcept;

  private:
    struct Node {
        double value;
        uint8_t prev, next;
    };
    static constexpr uint8_t kReference = 3;
    std::array<std::array<Node, 12>, 6> rings_;
};

class KeyScorer {
  public:
    explicit KeyScorer(const KeyTemplates& templates) noexcept;
    // Key code 2 s + (1 for minor), the best strictly positive score; ties go to the lower code;
    // kKeyNone when no key scores above 0.
    int32_t classify(const double* chroma) const noexcept;

  private:
    KeyProfile major_, minor_, silence_;
};

} // namespace velotone
