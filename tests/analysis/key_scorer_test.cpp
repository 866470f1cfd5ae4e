// Key estimation from a mean chroma: template matching in 24 keys, ties, no key, and the
// process-wide templates built once under concurrent first use.
#include "analysis/key/key_scorer.h"

#include <array>
#include <cmath>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/key/key_detector.h"
#include "key_signals.h"
#include "velotone/velotone.h"

using velotone::KeyScorer;
using velotone::keyTemplates;

namespace {

using Chroma = std::array<double, 72>;

// Band o * 12 + i holds template[o * 12 + ((i + 3 - s) mod 12)]: the tonic on A + s semitones.
Chroma rotated(const std::array<double, 72>& t, int s) {
    Chroma c{};
    for (int o = 0; o < 6; ++o)
        for (int i = 0; i < 12; ++i)
            c[size_t(o * 12 + i)] = t[size_t(o * 12 + (i + 3 - s + 24) % 12)];
    return c;
}

} // namespace

TEST(KeyScorer, TemplatesAreTheWeightsScaledPerOctave) {
    const auto& t = keyTemplates();
    EXPECT_EQ(t.major[0], 7.239005026181452 * 0.3999726755);
    EXPECT_EQ(t.minor[71], 3.8324203859504835 * 0.49072435317960994);
    EXPECT_EQ(t.major[12 * 3 + 7], 6.994731921468295 * 0.6084754838427773);
}

TEST(KeyScorer, EachTransposedTemplateNamesItsKey) {
    const auto& t = keyTemplates();
    const KeyScorer scorer(t);
    // The templates are written with C as the tonic.
    EXPECT_EQ(scorer.classify(t.major.data()), VT_KEY_C_MAJOR);
    EXPECT_EQ(scorer.classify(t.minor.data()), VT_KEY_C_MINOR);
    EXPECT_EQ(scorer.classify(rotated(t.major, 0).data()), VT_KEY_A_MAJOR);
    for (int s = 0; s < 12; ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(scorer.classify(rotated(t.major, s).data()), 2 * s);
        EXPECT_EQ(scorer.classify(rotated(t.minor, s).data()), 2 * s + 1);
        // Scaled chroma: cosine similarity ignores the level.
        Chroma c = rotated(t.minor, s);
        for (double& v : c)
            v *= 1e-6;
        EXPECT_EQ(scorer.classify(c.data()), 2 * s + 1);
    }
}

TEST(KeyScorer, SimilarityPairsChromaWithTheRotatedTemplate) {
    // Closed form in long double against the ring walk, on an uneven chroma.
    const auto& t = keyTemplates();
    const velotone::KeyProfile major(t.major.data());
    Chroma c{};
    for (size_t b = 0; b < 72; ++b)
        c[b] = 1.0 + double((b * 37) % 11) + 0.25 * double(b % 5);
    for (int s = 0; s < 12; ++s) {
        long double dot = 0, pp = 0, cc = 0;
        for (int o = 0; o < 6; ++o)
            for (int i = 0; i < 12; ++i) {
                const long double p =
                    static_cast<long double>(t.major[size_t(o * 12 + (i + 3 - s + 12) % 12)]);
                const long double x = static_cast<long double>(c[size_t(o * 12 + i)]);
                dot += p * x;
                pp += p * p;
                cc += x * x;
            }
        EXPECT_NEAR(major.similarity(c.data(), s), double(dot / sqrtl(cc * pp)), 1e-14) << s;
    }
}

TEST(KeyScorer, NoPositiveScoreGivesNoKeyAndTiesGoToTheLowerCode) {
    const KeyScorer scorer(keyTemplates());
    Chroma zeros{};
    EXPECT_EQ(scorer.classify(zeros.data()), velotone::kKeyNone);
    Chroma nan{};
    nan.fill(std::nan(""));
    EXPECT_EQ(scorer.classify(nan.data()), velotone::kKeyNone);
    Chroma negative = rotated(keyTemplates().major, 4);
    for (double& v : negative)
        v = -v;
    EXPECT_EQ(scorer.classify(negative.data()), velotone::kKeyNone);
}

TEST(KeyScorer, ExactTiesGoToTheLowestCode) {
    // Templates of whole numbers make the tied scores bit-identical.
    velotone::KeyTemplates ones{};
    ones.major.fill(1.0);
    ones.minor.fill(1.0);
    Chroma flat{};
    flat.fill(1.0);
    EXPECT_EQ(KeyScorer(ones).classify(flat.data()), VT_KEY_A_MAJOR); // all 24 keys alike
    velotone::KeyTemplates minorOnly{};
    minorOnly.minor.fill(1.0);
    EXPECT_EQ(KeyScorer(minorOnly).classify(flat.data()), VT_KEY_A_MINOR);
    // Only the tonic weighted; the chroma holds C and G alike: C major and G major tie.
    velotone::KeyTemplates tonic{};
    Chroma cg{};
    for (size_t o = 0; o < 6; ++o) {
        tonic.major[o * 12] = 1.0;
        cg[o * 12 + 0] = 1.0;
        cg[o * 12 + 7] = 1.0;
    }
    const velotone::KeyProfile profile(tonic.major.data());
    ASSERT_EQ(profile.similarity(cg.data(), 3), profile.similarity(cg.data(), 10));
    EXPECT_GT(profile.similarity(cg.data(), 3), 0.0);
    EXPECT_EQ(KeyScorer(tonic).classify(cg.data()), VT_KEY_C_MAJOR);
}

TEST(KeyScorer, TemplatesAreBuiltOnceWhenThreadsFirstNeedThemTogether) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<const velotone::KeyTemplates*> seen(kThreads, nullptr);
    std::vector<int32_t> codes(kThreads, -1);
    const std::vector<float> x = keytest::cadence(67, false, 8000, 1, 0.5); // G major
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            velotone::KeyDetector k(1, 8000);
            k.write(x.data(), int32_t(x.size()));
            start.arrive_and_wait();
            if (i % 2 == 0) {
                codes[size_t(i)] = k.value(); // first use through the detector
            }
            seen[size_t(i)] = &keyTemplates();
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(velotone::keyTemplateBuilds(), 1);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[size_t(i)], seen[0]);
        if (i % 2 == 0) {
            EXPECT_EQ(codes[size_t(i)], 20) << "thread " << i;
        }
    }
}
