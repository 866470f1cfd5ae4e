#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "stretch/tension/band_processor.h"
#include "support/signals.h"

using velotone::BandProcessor;

namespace {

constexpr float kRate = 44100.0f;

// Runs frames read at positions 0, hop, 2*hop, ... of `signal` through the processor, the way
// the engine does at unit ratio, and returns the concatenated output hops.
std::vector<float> run(BandProcessor& bp, const std::vector<float>& signal, int32_t hop,
                       int32_t frames, double pitch = 1.0, double duration = 1.0,
                       std::vector<double>* periods = nullptr) {
    const int32_t n = bp.size();
    std::vector<float> frame(n), out;
    for (int32_t f = 0; f < frames; ++f) {
        std::copy(signal.begin() + f * hop, signal.begin() + f * hop + n, frame.begin());
        const double p = bp.analyse(frame.data(), f == 0 ? 0 : hop);
        if (periods)
            periods->push_back(p);
        bp.synthesise(frame.data(), hop, pitch, duration);
        out.insert(out.end(), frame.begin(), frame.begin() + hop);
    }
    return out;
}

// Least-squares gain of `out` against `ref` over [from, to), and the residual relative to it.
struct Fit {
    double gain, residualDb;
};
Fit fit(const std::vector<float>& out, const std::vector<float>& ref, size_t from, size_t to) {
    double xy = 0, xx = 0;
    for (size_t i = from; i < to; ++i) {
        xy += double(out[i]) * double(ref[i]);
        xx += double(ref[i]) * double(ref[i]);
    }
    const double g = xy / xx;
    double err = 0;
    for (size_t i = from; i < to; ++i) {
        const double e = double(out[i]) - g * double(ref[i]);
        err += e * e;
    }
    return {g, 10.0 * std::log10(err / (g * g * xx))};
}

// Amplitude of frequency hz in x (a single-bin DFT in double).
double toneAmplitude(const std::vector<float>& x, size_t from, size_t to, double hz) {
    double re = 0, im = 0;
    for (size_t i = from; i < to; ++i) {
        const double a = 2.0 * M_PI * hz * double(i) / double(kRate);
        re += double(x[i]) * std::cos(a);
        im += double(x[i]) * std::sin(a);
    }
    return 2.0 * std::hypot(re, im) / double(to - from);
}

std::vector<double> referenceWindow(int32_t n, bool blackmanHarris, bool unitMean) {
    // Independent reference in long double.
    std::vector<long double> w(n);
    long double sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        const long double x = 2.0L * 3.14159265358979323846L * i / (n - 1);
        w[i] = blackmanHarris ? 0.35875L - 0.48829L * std::cos(x) + 0.14128L * std::cos(2.0L * x) -
                                    0.01168L * std::cos(3.0L * x)
                              : (1.0L - std::cos(x)) / 2.0L;
        sum += std::fabs(w[i]);
    }
    std::vector<double> out(n);
    for (int32_t i = 0; i < n; ++i)
        out[i] = static_cast<double>(unitMean ? w[i] / (sum / n) : w[i]);
    return out;
}

TEST(TensionBandProcessor, WindowsAreHannAndBlackmanHarrisScaledToAMeanOfOne) {
    for (int32_t n : {256, 2048}) {
        SCOPED_TRACE(n);
        BandProcessor bp(kRate, n, false, true);
        const std::vector<double> hann = referenceWindow(n, false, true);
        const std::vector<double> bh = referenceWindow(n, true, true);
        const std::vector<double> plain = referenceWindow(n, false, false);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_NEAR(bp.analysisWindow()[i], hann[i], 2e-7) << i;
            ASSERT_NEAR(bp.synthesisWindow()[i], bh[i], 3e-7) << i;
            ASSERT_NEAR(bp.crossfadeWindow()[i], plain[i], 1e-7) << i;
        }
    }
}

TEST(TensionBandProcessor, ConstructionRejectsSizesThatAreNoPowerOfTwo) {
    for (int32_t n : {0, 16, 100, 3000, -1024}) {
        SCOPED_TRACE(n);
        EXPECT_THROW(BandProcessor(kRate, n, false, true), std::invalid_argument);
    }
}

TEST(TensionBandProcessor, ApplyWindowCanKeepTheFirstHalfFlat) {
    const float w[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    float full[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    float half[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    BandProcessor::applyWindow(w, full, 8, false);
    BandProcessor::applyWindow(w, half, 8, true);
    const float wantFull[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const float wantHalf[8] = {5, 5, 5, 5, 5, 6, 7, 8};
    EXPECT_TRUE(testsupport::bitEqual(wantFull, full, 8));
    EXPECT_TRUE(testsupport::bitEqual(wantHalf, half, 8));
}

// Float model of the time-domain path: each frame, windowed by both windows (the first with
// flat first halves), is overlap-added at its hop, or crossfaded in with the plain Hann window.
std::vector<float> timeDomainModel(const BandProcessor& bp, const std::vector<float>& signal,
                                   int32_t hop, int32_t frames, bool crossfade) {
    const int32_t n = bp.size();
    std::vector<float> acc(static_cast<size_t>(frames * hop + n), 0.0f);
    for (int32_t f = 0; f < frames; ++f) {
        for (int32_t i = 0; i < n; ++i) {
            const bool flat = f == 0 && i < n / 2;
            const float aw = bp.analysisWindow()[flat ? n / 2 : i];
            const float sw = bp.synthesisWindow()[flat ? n / 2 : i];
            float& a = acc[static_cast<size_t>(f * hop + i)];
            const float x = signal[static_cast<size_t>(f * hop + i)] * aw;
            if (crossfade) {
                const float w = flat ? 1.0f : bp.crossfadeWindow()[i];
                a = x * w + a * (1.0f - w);
            } else {
                a += x * sw;
            }
        }
    }
    acc.resize(static_cast<size_t>(frames * hop));
    return acc;
}

TEST(TensionBandProcessor, TimeDomainPathOverlapAddsOrCrossfadesTheWindowedFrames) {
    const std::vector<float> x = testsupport::noise(40000, 0.5, 7);
    for (bool crossfade : {false, true}) {
        SCOPED_TRACE(crossfade ? "crossfade" : "overlap-add");
        BandProcessor bp(kRate, 1024, crossfade, true);
        std::vector<double> periods;
        const std::vector<float> out = run(bp, x, 171, 30, 1.7, 0.8, &periods);
        for (double p : periods)
            EXPECT_EQ(p, 1.0); // no spectral analysis in the time domain
        EXPECT_TRUE(testsupport::bitEqual(timeDomainModel(bp, x, 171, 30, crossfade), out));
        EXPECT_FALSE(bp.firstFrame());
    }
}

TEST(TensionBandProcessor, FullResetStartsOverLikeANewProcessor) {
    const std::vector<float> x = testsupport::noise(20000, 0.5, 3);
    BandProcessor fresh(kRate, 512, false, true);
    BandProcessor used(kRate, 512, false, true);
    run(used, x, 85, 12);
    used.reset();
    EXPECT_TRUE(used.firstFrame());
    EXPECT_TRUE(testsupport::bitEqual(run(fresh, x, 85, 12), run(used, x, 85, 12)));
}

TEST(TensionBandProcessor, PhaseVocoderResynthesisesAStationarySineAtUnitRatio) {
    // 441 Hz lies between bins; the vocoder must follow its true frequency to stay coherent.
    const int32_t n = 2048, hop = 341, frames = 30;
    const std::vector<float> x = testsupport::sine(441.0, double(kRate), frames * hop + n, 0.5);
    for (bool crossfade : {false, true}) {
        SCOPED_TRACE(crossfade ? "crossfade" : "overlap-add");
        BandProcessor bp(kRate, n, crossfade, false);
        std::vector<double> periods;
        const std::vector<float> out = run(bp, x, hop, frames, 1.0, 1.0, &periods);
        // Past the first frames the output is the input itself, scaled: no phasing, no drift.
        const Fit f = fit(out, x, 2 * n, out.size() - hop);
        EXPECT_LT(f.residualDb, -40.0);
        EXPECT_GT(f.gain, 0.1);
        // The period estimate comes from the strongest peak's measured frequency.
        // (The first frame's flat-first-half window shifts its phases, so start at the third.)
        for (size_t i = 2; i < periods.size(); ++i)
            EXPECT_NEAR(periods[i], 100.0, 0.05) << i;
    }
}

TEST(TensionBandProcessor, PhaseVocoderGivesHalfTheTimeDomainPathOnSteadyInput) {
    // At unit ratio the phase-locked resynthesis reproduces the analysis frame. Its spectrum
    // carries 2|X| and the unscaled inverse adds both halves, so it comes back twice as large;
    // the overlap-add weight 0.25 then leaves half the time-domain path's output.
    const int32_t n = 1024, hop = 171, frames = 24;
    const std::vector<float> x = testsupport::sine(1000.0, double(kRate), frames * hop + n, 0.5);
    BandProcessor pv(kRate, n, false, false);
    BandProcessor td(kRate, n, false, true);
    const std::vector<float> a = run(pv, x, hop, frames);
    const std::vector<float> b = run(td, x, hop, frames);
    const Fit f = fit(a, b, n, a.size());
    EXPECT_NEAR(f.gain, 0.5, 0.005);
    EXPECT_LT(f.residualDb, -40.0);
}

TEST(TensionBandProcessor, SilentFramesFindNoPeakAndStaySilent) {
    const std::vector<float> x(8192, 0.0f);
    BandProcessor bp(kRate, 1024, false, false);
    std::vector<double> periods;
    const std::vector<float> out = run(bp, x, 171, 6, 1.0, 1.0, &periods);
    EXPECT_EQ(bp.peakCount(), 1);
    EXPECT_EQ(bp.meanMagnitude(), 0.0f);
    for (double p : periods)
        EXPECT_EQ(p, 1.0);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
}

TEST(TensionBandProcessor, PeakRegionsCoverEveryBinOfTheLowerHalf) {
    const int32_t n = 1024;
    std::vector<float> x = testsupport::musicLike(double(kRate), 4096, 1);
    BandProcessor bp(kRate, n, false, false);
    bp.analyse(x.data(), 0);
    ASSERT_GT(bp.peakCount(), 3);
    EXPECT_EQ(bp.peaks()[0], 0);
    EXPECT_EQ(bp.regionBounds()[0], 0);
    EXPECT_EQ(bp.regionBounds()[bp.peakCount()], n / 2);
    for (int32_t i = 1; i < bp.peakCount(); ++i) {
        const int32_t k = bp.peaks()[i];
        EXPECT_LE(k, n / 4);
        EXPECT_GT(bp.magnitude()[k] - 0.001f, bp.magnitude()[k - 1]);
        EXPECT_GT(bp.magnitude()[k] - 0.001f, bp.magnitude()[k + 1]);
        // Each boundary lies between the two peaks it separates.
        EXPECT_GE(bp.regionBounds()[i], bp.peaks()[i - 1]);
        EXPECT_LE(bp.regionBounds()[i], k);
    }
}

TEST(TensionBandProcessor, BinsAboveTheOutputNyquistAreSilenced) {
    // 1 kHz and 13 kHz; pitch 2 keeps bins below N/4 (11025 Hz), pitch 0.5 keeps all.
    const int32_t n = 1024, hop = 171, frames = 20;
    std::vector<float> x = testsupport::sine(1000.0, double(kRate), frames * hop + n, 0.3);
    const std::vector<float> hi = testsupport::sine(13000.0, double(kRate), x.size(), 0.3);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += hi[i];
    struct Case {
        double pitch;
        bool keepsHigh;
    };
    for (const Case c : {Case{2.0, false}, Case{1.0, true}, Case{0.5, true}}) {
        SCOPED_TRACE(c.pitch);
        BandProcessor bp(kRate, n, false, false);
        // duration 1/pitch: the phase offsets inside each region stay unscaled.
        const std::vector<float> out = run(bp, x, hop, frames, c.pitch, 1.0 / c.pitch);
        const double low = toneAmplitude(out, 2 * n, out.size(), 1000.0);
        const double high = toneAmplitude(out, 2 * n, out.size(), 13000.0);
        EXPECT_GT(low, 0.05);
        if (c.keepsHigh)
            EXPECT_GT(high, 0.5 * low);
        else
            EXPECT_LT(high, 1e-3 * low);
    }
}

TEST(TensionBandProcessor, AnOnsetRestartsFromTheAnalysisPhases) {
    // After silent frames a tone starts: its magnitude far exceeds the running average, so the
    // frame is resynthesised with its own phases, unscaled by the stretch of 2, and matches the
    // time-domain path (at half its level, as on steady input).
    const int32_t n = 1024, hop = 171;
    const std::vector<float> silence(n, 0.0f);
    const std::vector<float> tone = testsupport::sine(700.0, double(kRate), n, 0.5, 1, 0.3);
    BandProcessor pv(kRate, n, false, false);
    BandProcessor td(kRate, n, false, true);
    std::vector<float> a(n), b(n);
    for (int f = 0; f < 6; ++f) {
        const std::vector<float>& in = f < 5 ? silence : tone;
        std::copy(in.begin(), in.end(), a.begin());
        std::copy(in.begin(), in.end(), b.begin());
        pv.analyse(a.data(), hop);
        pv.synthesise(a.data(), hop, 1.0, 2.0);
        td.analyse(b.data(), hop);
        td.synthesise(b.data(), hop, 1.0, 2.0);
    }
    // The rest of the frame is still in the accumulators: compare all of it.
    std::vector<float> restA(pv.accumulator(), pv.accumulator() + n - hop);
    std::vector<float> restB(td.accumulator(), td.accumulator() + n - hop);
    restA.insert(restA.begin(), a.begin(), a.begin() + hop);
    restB.insert(restB.begin(), b.begin(), b.begin() + hop);
    const Fit f = fit(restA, restB, 0, restA.size());
    EXPECT_NEAR(f.gain, 0.5, 0.005);
    EXPECT_LT(f.residualDb, -40.0);
}

TEST(TensionBandProcessor, AnalysisHopZeroCountsAsOne) {
    const std::vector<float> x = testsupport::sine(441.0, double(kRate), 4096, 0.5);
    BandProcessor a(kRate, 1024, false, false);
    BandProcessor b(kRate, 1024, false, false);
    a.analyse(x.data(), 1);
    b.analyse(x.data(), 1);
    EXPECT_EQ(a.analyse(x.data() + 1, 0), b.analyse(x.data() + 1, 1));
}

} // namespace
