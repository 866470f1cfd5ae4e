// The denoiser: framing and delay, noise learning and the reduction it buys, the profile records
// the host keeps, and the spectral rules on hand-made spectra.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "filters/fft_engine.h"
#include "restore/denoise_analysis.h"
#include "restore/denoise_handle.h"
#include "support/signals.h"

using namespace velotone;

namespace {

constexpr int N = DenoiseAnalysis::kFrameSize;
constexpr int kBins = DenoiseAnalysis::kBins;
constexpr double kRate = 44100.0;

// Runs the whole signal in blocks of `block` frames, then flushes: the full, trimmed output.
std::vector<float> runStream(DenoiseHandle& d, const std::vector<float>& in, int block) {
    const int ch = d.channels();
    const int frames = static_cast<int>(in.size()) / ch;
    std::vector<float> out(in.size() + static_cast<size_t>(N * ch));
    int written = 0;
    for (int pos = 0; pos < frames; pos += block) {
        const int n = std::min(block, frames - pos);
        written += d.process(in.data() + pos * ch, out.data() + written * ch, n);
    }
    written += d.flush(out.data() + written * ch);
    out.resize(static_cast<size_t>(written * ch));
    return out;
}

std::vector<float> whiteNoise(size_t n, double amplitude, uint32_t seed) {
    return testsupport::noise(n, amplitude, seed);
}

// Least-squares amplitude of a sine of `hz` in x, and the RMS of what is left.
struct ToneFit {
    double amplitude;
    double residualRms;
};
ToneFit fitTone(const float* x, size_t n, double hz) {
    double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 2.0 * M_PI * hz * double(i) / kRate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += double(x[i]) * s;
        xc += double(x[i]) * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double r = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 2.0 * M_PI * hz * double(i) / kRate;
        const double e = double(x[i]) - (a * std::sin(w) + b * std::cos(w));
        r += e * e;
    }
    return {std::hypot(a, b), std::sqrt(r / double(n))};
}

double rms(const float* x, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i)
        s += double(x[i]) * double(x[i]);
    return std::sqrt(s / double(n));
}

std::vector<unsigned char> learnedProfile(int channels, size_t frames, uint32_t seed) {
    std::vector<unsigned char> buf(NoiseProfileRecord::kBufferBytes, 0);
    auto d = std::make_unique<DenoiseHandle>(44100, channels, buf.data());
    d->setParam(kLearnProfile, 1.0f);
    (void)runStream(*d, whiteNoise(frames * size_t(channels), 0.05, seed), 4096);
    d.reset();
    return buf;
}

} // namespace

TEST(Denoise, FramingResynthesisesItsInputWithTheGainsAtOne) {
    // No profile: every frame passes the spectral stage unchanged, so only the framing acts.
    for (int ch : {1, 3}) {
        SCOPED_TRACE(ch);
        const auto in = whiteNoise(7001 * size_t(ch), 0.8, 7);
        DenoiseHandle d(48000, ch, nullptr);
        const auto out = runStream(d, in, 1000);
        ASSERT_EQ(out.size(), in.size());
        double worst = 0;
        for (size_t i = 0; i < in.size(); ++i)
            worst = std::max(worst, std::fabs(double(out[i]) - double(in[i])));
        EXPECT_LT(worst, 2e-6); // single-precision rounding of two transforms and the windows
    }
}

TEST(Denoise, WindowsSumToOneAtQuarterHop) {
    std::vector<float> prm(kDenoiseParams, 0.0f);
    DenoiseChannel c(44100, prm.data());
    EXPECT_NEAR(c.windowGain(), 0.5f, 1e-6f);
    for (int n = 0; n < DenoiseChannel::kHop; ++n) {
        double s = 0;
        for (int m = 0; m < 4; ++m) {
            const double v = double(c.analysisWindow()[n + m * DenoiseChannel::kHop]);
            s += v * v;
        }
        EXPECT_NEAR(s, 2.0, 1e-5) << n; // overlapFactor * windowGain
    }
}

TEST(Denoise, OutputIsTheInputDelayedBy2048Frames) {
    DenoiseHandle d(44100, 2, nullptr);
    std::vector<float> in(2 * 3000, 0.0f), out(2 * 3000, -1.0f);
    in[2 * 100] = 1.0f;     // left impulse at frame 100
    in[2 * 200 + 1] = 0.5f; // right impulse at frame 200
    EXPECT_EQ(d.process(in.data(), out.data(), 2048), 0);
    EXPECT_EQ(d.process(in.data() + 2 * 2048, out.data(), 952), 0 + 952 - 0);
    // The trimmed output frame j is input frame j: impulses in place, nothing else.
    for (int f = 0; f < 952; ++f) {
        EXPECT_NEAR(out[2 * f], f == 100 ? 1.0f : 0.0f, 1e-6f) << f;
        EXPECT_NEAR(out[2 * f + 1], f == 200 ? 0.5f : 0.0f, 1e-6f) << f;
    }
}

TEST(Denoise, LearnedNoiseIsLoweredWhileTheToneStays) {
    // Learn one second of white noise, then denoise a 1 kHz tone in fresh noise of the same level:
    // the floor drops by about 18 dB (default settings), the tone keeps its level.
    const size_t frames = 44100;
    std::vector<unsigned char> buf = learnedProfile(1, frames, 11);
    DenoiseHandle d(44100, 1, buf.data());
    ASSERT_TRUE(d.channel(0).analysis().profileValid());
    auto noisy = testsupport::sine(1000.0, kRate, frames, 0.3);
    const auto nz = whiteNoise(frames, 0.05, 12);
    for (size_t i = 0; i < frames; ++i)
        noisy[i] += nz[i];
    const auto out = runStream(d, noisy, 1024);
    ASSERT_EQ(out.size(), frames);

    const size_t from = 8192, n = frames - 2 * from; // past the smoothing onset
    const ToneFit before = fitTone(noisy.data() + from, n, 1000.0);
    const ToneFit after = fitTone(out.data() + from, n, 1000.0);
    EXPECT_NEAR(20 * std::log10(after.amplitude / before.amplitude), 0.0, 0.5);
    const double floorDrop = 20 * std::log10(before.residualRms / after.residualRms);
    EXPECT_GT(floorDrop, 15.0) << "noise floor lowered by " << floorDrop << " dB";
}

TEST(Denoise, ProfileIsSavedAtDeletionAndUsedFromTheFirstFrame) {
    const size_t frames = 20 * 512;
    std::vector<unsigned char> buf = learnedProfile(2, frames, 3);
    for (int c = 0; c < 2; ++c) {
        const unsigned char* r = buf.data() + c * NoiseProfileRecord::kBytes;
        uint32_t lastBin;
        float count;
        std::memcpy(&lastBin, r, 4);
        std::memcpy(&count, r + 4, 4);
        EXPECT_EQ(lastBin, 1024u);
        // One analysis frame per 512 samples; the flush adds three that still hold noise (the
        // fourth is silent and not counted).
        EXPECT_EQ(count, float(frames / 512 + 3)) << c;
    }
    for (size_t i = 2 * NoiseProfileRecord::kBytes; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], 0) << "record of an absent channel written at byte " << i;

    // A handle given the record reduces from the start; one without it passes noise unchanged.
    const auto in = whiteNoise(2 * 4096, 0.05, 4);
    DenoiseHandle with(44100, 2, buf.data()), without(44100, 2, nullptr);
    ASSERT_TRUE(with.channel(1).analysis().profileValid());
    const auto a = runStream(with, in, 4096), b = runStream(without, in, 4096);
    EXPECT_LT(rms(a.data(), 2048), 0.5 * rms(b.data(), 2048));

    // Nothing learned since: the records round-trip bit for bit.
    std::vector<unsigned char> again = buf;
    { DenoiseHandle idle(44100, 2, again.data()); }
    EXPECT_TRUE(testsupport::bytesEqual(buf.data(), again.data(), buf.size()));
}

TEST(Denoise, CorruptProfileRecordsAreIgnored) {
    const std::vector<unsigned char> good = learnedProfile(1, 8192, 5);
    auto putU32 = [](std::vector<unsigned char>& b, size_t at, uint32_t v) {
        std::memcpy(b.data() + at, &v, 4);
    };
    auto putF32 = [](std::vector<unsigned char>& b, size_t at, float v) {
        std::memcpy(b.data() + at, &v, 4);
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        size_t at;
        bool asInt;
        uint32_t u;
        float f;
    };
    const Case cases[] = {
        {"lastBin 1023", 0, true, 1023, 0},
        {"lastBin huge", 0, true, 0xFFFFFFFFu, 0},
        {"lastBin zero", 0, true, 0, 0},
        {"count NaN", 4, false, 0, nan},
        {"count negative", 4, false, 0, -1.0f},
        {"count infinite", 4, false, 0, inf},
        {"first power NaN", 8, false, 0, nan},
        {"last power infinite", 8 + 4 * 1024, false, 0, inf},
        {"a power negative", 8 + 4 * 500, false, 0, -1e-3f},
    };
    const auto in = whiteNoise(6000, 0.05, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> buf = good;
        if (c.asInt)
            putU32(buf, c.at, c.u);
        else
            putF32(buf, c.at, c.f);
        DenoiseHandle d(44100, 1, buf.data());
        EXPECT_FALSE(d.channel(0).analysis().profileValid());
        const auto out = runStream(d, in, 6000); // no profile: unchanged
        double worst = 0;
        for (size_t i = 0; i < in.size(); ++i)
            worst = std::max(worst, std::fabs(double(out[i]) - double(in[i])));
        EXPECT_LT(worst, 1e-6);
    }
}

TEST(Denoise, EightChannelsWriteExactlyTheProfileBuffer) {
    testsupport::GuardedBuffer<unsigned char> buf(NoiseProfileRecord::kBufferBytes);
    buf.fill(0);
    {
        DenoiseHandle d(44100, 8, buf.data());
        d.setParam(kLearnProfile, 1.0f);
        const auto in = whiteNoise(8 * 1024, 0.1, 8);
        std::vector<float> out(in.size());
        d.process(in.data(), out.data(), 1024);
    }
    EXPECT_TRUE(buf.intact());
    for (int c = 0; c < 8; ++c) {
        uint32_t lastBin;
        std::memcpy(&lastBin, buf.data() + c * NoiseProfileRecord::kBytes, 4);
        EXPECT_EQ(lastBin, 1024u) << c;
    }
}

TEST(Denoise, ResetProfileClearsTheLearnedStateAndReturnsToZero) {
    std::vector<unsigned char> buf = learnedProfile(1, 8192, 9);
    DenoiseHandle d(44100, 1, buf.data());
    ASSERT_TRUE(d.channel(0).analysis().profileValid());
    d.setParam(kResetProfile, 1.0f);
    std::vector<float> in = whiteNoise(1024, 0.05, 10), out(1024);
    d.process(in.data(), out.data(), 1024);
    EXPECT_FALSE(d.channel(0).analysis().profileValid());
    EXPECT_EQ(d.channel(0).analysis().framesAveraged(), 0.0f);
    EXPECT_EQ(d.param(kResetProfile), 0.0f);
}

TEST(Denoise, DisablingCrossFadesToTheDelayedInput) {
    std::vector<unsigned char> buf = learnedProfile(1, 8192, 13);
    DenoiseHandle d(44100, 1, buf.data());
    const auto in = whiteNoise(40 * 512 + N, 0.05, 14);
    std::vector<float> out(in.size());
    d.setParam(kEnabled, 0.0f);
    int written = 0;
    float previousMix = d.channel(0).mix();
    for (int call = 0; call < 44; ++call) {
        written += d.process(in.data() + call * 512, out.data() + written, 512);
        EXPECT_LT(d.channel(0).mix(), previousMix);
        previousMix = d.channel(0).mix();
    }
    EXPECT_LT(previousMix, 1e-3f);
    // The last call's frames are, after a fade over some forty calls, the delayed input.
    for (int i = written - 512; i < written; ++i)
        EXPECT_NEAR(out[i], in[i], 2e-4) << i;
}

namespace {

// An analysis stage with every bin's profile at `level`, as if loaded from a record.
std::unique_ptr<DenoiseAnalysis> analysisWithProfile(float level, int rate = 44100) {
    auto fft = FftEngine::create(N, FftKind::Real);
    auto a = std::make_unique<DenoiseAnalysis>(rate, 512, *fft);
    std::vector<float> profile(kBins, level);
    a->loadProfile(profile.data(), 10.0f);
    return a;
}

// Sets bin k (DC 0, Nyquist 1, frequency k at 2k, 2k + 1) to amplitude v on both values.
void setBin(std::vector<float>& s, int k, float v) {
    if (k == 0) {
        s[0] = v;
    } else if (k == kBins - 1) {
        s[1] = v;
    } else {
        s[2 * k] = v;
        s[2 * k + 1] = -v;
    }
}

} // namespace

TEST(Denoise, BinsBelowTheirNoiseEstimateAreOutputAtTheFloorGain) {
    // Power 1 per bin in the profile; bins at amplitude 0.5 (power 0.5) lie below it, bins at
    // amplitude 2 (power 8) above. Masking off, smoothing off, no transients.
    DenoiseFrameParams p;
    p.floorGain = std::exp(10.0f * -0.23025851f);
    p.maxOversubtraction = 1.0f;
    const int loud[] = {0, 1, 2, 100, 511, 1023, 1024};
    for (bool noiseOnly : {false, true}) {
        SCOPED_TRACE(noiseOnly ? "noise only" : "reduced");
        p.noiseOnly = noiseOnly ? 1.0f : 0.0f;
        auto a = analysisWithProfile(1.0f);
        std::vector<float> s(N, 0.0f);
        for (int k = 0; k < kBins; ++k)
            setBin(s, k, 0.5f);
        for (int k : loud)
            setBin(s, k, 2.0f);
        std::vector<float> expected(N);
        for (int i = 0; i < N; ++i) {
            const bool isLoud = std::fabs(s[i]) == 2.0f;
            expected[i] = noiseOnly ? (isLoud ? 0.0f : s[i]) : (isLoud ? s[i] : s[i] * p.floorGain);
        }
        a->processSpectrum(s.data(), p);
        for (int i = 0; i < N; ++i)
            ASSERT_NEAR(s[i], expected[i], 1e-7f) << "value " << i;
    }
    EXPECT_NEAR(p.floorGain, 0.1f, 1e-6f);
}

TEST(Denoise, SilentFramesPassUntouchedInEveryMode) {
    for (float adaptive : {0.0f, 1.0f}) {
        for (float learn : {0.0f, 1.0f}) {
            auto a = analysisWithProfile(1.0f);
            DenoiseFrameParams p;
            p.adaptive = adaptive;
            p.learnProfile = learn;
            p.noiseOnly = 1.0f;
            std::vector<float> s(N, 0.0f);
            s[7] = 1e-20f; // power 1e-40, below the smallest normal float
            const auto before = s;
            a->processSpectrum(s.data(), p);
            EXPECT_TRUE(testsupport::bitEqual(before, s));
            EXPECT_EQ(a->framesAveraged(), 10.0f);
        }
    }
}

TEST(Denoise, OversubtractionSpansOneToTheMaximumAtEveryRate) {
    // 96 and 192 kHz put bins beyond the last critical band; they must still get a factor.
    for (int rate : {8000, 44100, 96000, 192000}) {
        SCOPED_TRACE(rate);
        auto a = analysisWithProfile(1e-4f, rate);
        std::mt19937 gen(1);
        std::vector<float> s(N);
        for (float& v : s)
            v = float(double(gen()) / 4294967296.0 - 0.5);
        DenoiseFrameParams p;
        p.maxOversubtraction = 4.0f;
        a->processSpectrum(s.data(), p);
        float lo = 1e9f, hi = -1e9f;
        for (int k = 0; k < kBins; ++k) {
            const float alpha = a->oversubtraction()[k];
            ASSERT_TRUE(std::isfinite(alpha)) << k;
            lo = std::min(lo, alpha);
            hi = std::max(hi, alpha);
        }
        EXPECT_FLOAT_EQ(lo, 1.0f);
        EXPECT_FLOAT_EQ(hi, 4.0f);
        // The factor falls linearly from the maximum at the lowest threshold to 1 at the highest.
        const float* t = a->maskingThreshold();
        float tmin = t[0], tmax = t[0];
        for (int k = 0; k < kBins; ++k) {
            tmin = std::min(tmin, t[k]);
            tmax = std::max(tmax, t[k]);
        }
        for (int k = 0; k < kBins; k += 97) {
            const double r = (double(t[k]) - double(tmin)) / (double(tmax) - double(tmin));
            EXPECT_NEAR(a->oversubtraction()[k], (1 - r) * 4.0 + r, 1e-4) << k;
        }
        if (rate > 60000) {
            EXPECT_GT(a->barkOfBin()[kBins - 1], 26.0f);
        }
    }
}

TEST(Denoise, AdaptiveTrackingFollowsStationaryNoise) {
    // Spectra of stationary noise with power 1e-2 per value pair: the tracked profile settles
    // near the mean power once the minimum has caught up with the smoothed power.
    auto fft = FftEngine::create(N, FftKind::Real);
    DenoiseAnalysis a(44100, 512, *fft);
    DenoiseFrameParams p;
    p.adaptive = 1.0f;
    std::mt19937 gen(2);
    std::vector<float> s(N);
    for (int frame = 0; frame < 3000; ++frame) {
        for (float& v : s) {
            // Sum of four uniforms from the raw generator: roughly Gaussian, variance about 0.005.
            double u = 0;
            for (int j = 0; j < 4; ++j)
                u += double(gen()) / 4294967296.0 - 0.5;
            v = float(u * 0.1225);
        }
        a.processSpectrum(s.data(), p);
    }
    EXPECT_TRUE(a.profileValid());
    double mean = 0;
    for (int k = 1; k < kBins - 1; ++k)
        mean += double(a.noiseProfile()[k]);
    mean /= (kBins - 2);
    EXPECT_GT(mean, 0.3e-2);
    EXPECT_LT(mean, 3e-2);
}

TEST(Denoise, TransientFramesUseTheSubtractionRule) {
    DenoiseFrameParams p;
    p.maxOversubtraction = 1.0f;
    p.transientSensitivity = 3.0f; // transient when flux exceeds twice the mean
    auto a = analysisWithProfile(1.0f);
    std::vector<float> s(N);
    for (int frame = 0; frame < 10; ++frame) {
        for (int k = 0; k < kBins; ++k)
            setBin(s, k, 0.5f + 0.01f * float(frame % 2));
        a->processSpectrum(s.data(), p);
        EXPECT_FALSE(a->transient()) << frame;
    }
    for (int k = 0; k < kBins; ++k)
        setBin(s, k, 2.0f); // power 8 against a noise estimate of 1
    a->processSpectrum(s.data(), p);
    EXPECT_TRUE(a->transient());
    // g = (P - n) / P on both values of a bin: 7/8 for a pair (power 8), 3/4 for the Nyquist
    // value alone (power 4); floorGain 0 removes the rest.
    EXPECT_NEAR(s[2 * 300], 2.0f * 7.0f / 8.0f, 1e-6f);
    EXPECT_NEAR(s[2 * 300 + 1], -2.0f * 7.0f / 8.0f, 1e-6f);
    EXPECT_NEAR(s[1], 2.0f * 3.0f / 4.0f, 1e-6f);
}

TEST(Denoise, HostileProfileBytesStayInsideTheBufferAndKeepTheOutputFinite) {
    // Random bytes, and records that pass the checks with extreme powers (up to the largest
    // float): nothing outside the 32864 bytes is touched and the output stays finite.
    std::mt19937 gen(21);
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        testsupport::GuardedBuffer<unsigned char> buf(NoiseProfileRecord::kBufferBytes);
        for (size_t i = 0; i < buf.size(); ++i)
            buf.data()[i] = static_cast<unsigned char>(gen());
        if (variant > 0) {
            for (int c = 0; c < 8; ++c) {
                std::vector<float> powers(kBins);
                for (float& p : powers)
                    p = variant == 1 ? std::numeric_limits<float>::max()
                                     : float(double(gen()) / 4294967296.0 * 1e30);
                NoiseProfileRecord::write(buf.data() + c * NoiseProfileRecord::kBytes,
                                          powers.data(), 1e30f);
            }
        }
        {
            DenoiseHandle d(44100, 8, buf.data());
            d.setParam(kTransientSensitivity, 3.0f);
            d.setParam(kResidualShaping, 30.0f);
            const auto in = whiteNoise(8 * 3000, 0.5, 22);
            std::vector<float> out(in.size());
            const int n = d.process(in.data(), out.data(), 3000);
            for (int i = 0; i < n * 8; ++i)
                ASSERT_TRUE(std::isfinite(out[size_t(i)])) << i;
            if (variant > 0) {
                EXPECT_TRUE(d.channel(7).analysis().profileValid());
            }
        }
        EXPECT_TRUE(buf.intact());
    }
}

TEST(Denoise, CalibrationIsTheHannWindowedSineTransformedLikeAFrame) {
    // The sine samples are floats like a frame's input, the Hann window is a single-precision
    // window, and their product is formed in single precision as in the analysis of a frame.
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        auto fft = FftEngine::create(N, FftKind::Real);
        DenoiseAnalysis a(rate, 512, *fft);
        alignas(64) float cal[N];
        const float pi = 3.14159265358979f;
        for (int n = 0; n < N; ++n) {
            const float x = static_cast<float>(std::sin(n * 6283.1853071795858 / rate));
            const float w = 0.5f - 0.5f * std::cos(2.0f * pi * static_cast<float>(n) / float(N));
            cal[n] = x * w;
        }
        fft->transform(cal, cal, FftDirection::Forward);
        std::vector<float> expected(kBins);
        for (int k = 0; k < kBins; ++k) {
            const float q = k == 0 ? cal[0] * cal[0]
                            : k == N / 2
                                ? cal[1] * cal[1]
                                : cal[2 * k] * cal[2 * k] + cal[2 * k + 1] * cal[2 * k + 1];
            expected[k] = 90.0f - 10.0f * std::log10(std::max(q, DenoiseAnalysis::kTiny));
        }
        EXPECT_TRUE(testsupport::bitEqual(expected.data(), a.calibration(), kBins));
    }
}

TEST(Denoise, CalibrationOfABinCentredSineFollowsTheHannWindowGain) {
    // At 32 kHz the 1 kHz calibration sine falls on bin 64 of the 2048-point frame. The Hann
    // window's spectrum is 1/2 at its centre and -1/4 at the neighbouring bins, so the windowed
    // unit sine has |X| = N/4 at bin 64, N/8 at bins 63 and 65, and nothing elsewhere: the
    // calibration there is 90 - 20 log10(N/4) and 90 - 20 log10(N/8) dB.
    auto fft = FftEngine::create(N, FftKind::Real);
    DenoiseAnalysis a(32000, 512, *fft);
    const float* cal = a.calibration();
    EXPECT_NEAR(cal[64], 90.0 - 20.0 * std::log10(N / 4.0), 1e-4);
    EXPECT_NEAR(cal[63], 90.0 - 20.0 * std::log10(N / 8.0), 1e-4);
    EXPECT_NEAR(cal[65], 90.0 - 20.0 * std::log10(N / 8.0), 1e-4);
    for (int k = 0; k < kBins; ++k) {
        if (k < 63 || k > 65) {
            ASSERT_GT(cal[k], cal[64] + 100.0f) << k; // rounding noise only
        }
    }
    // Off the bin grid the peak bin loses at most the Hann window's scalloping loss, 1.42 dB.
    for (int rate : {22050, 44100, 48000}) {
        SCOPED_TRACE(rate);
        DenoiseAnalysis off(rate, 512, *fft);
        const float* c = off.calibration();
        const int peak = int(std::min_element(c, c + kBins) - c);
        EXPECT_EQ(peak, int(std::lround(1000.0 * N / rate)));
        EXPECT_GE(c[peak], 90.0 - 20.0 * std::log10(N / 4.0) - 1e-4);
        EXPECT_LE(c[peak], 90.0 - 20.0 * std::log10(N / 4.0) + 1.43);
    }
}

TEST(Denoise, MaskingModelMatchesAPlainBandWalk) {
    // Independent walk over the bins: bands by the floor of the critical-band rate, bin 0
    // counted in band 0 but not in its energy, bins past band 24 on band 24's threshold.
    for (int rate : {16000, 44100, 96000}) {
        SCOPED_TRACE(rate);
        auto a = analysisWithProfile(2e-3f, rate);
        std::mt19937 gen(7);
        std::vector<float> s(N);
        for (float& v : s)
            v = float(double(gen()) / 4294967296.0 - 0.5);
        std::vector<float> P(kBins);
        for (int k = 0; k < kBins; ++k)
            P[k] = k == 0       ? s[0] * s[0]
                   : k == N / 2 ? s[1] * s[1]
                                : s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
        DenoiseFrameParams p;
        p.maxOversubtraction = 3.0f;
        a->processSpectrum(s.data(), p);

        const float* bark = a->barkOfBin();
        std::vector<float> X(kBins);
        for (int k = 0; k < kBins; ++k)
            X[k] = std::max(P[k] - 2e-3f, DenoiseAnalysis::kTiny);
        std::vector<int> first(25, -1), last(25, -2);
        int k = 1;
        for (int b = 0; b < 25; ++b) {
            first[b] = b == 0 ? 0 : k;
            while (k < kBins && int(std::floor(bark[k])) == b + 1)
                ++k;
            last[b] = k - 1;
        }
        float E[25] = {};
        for (int b = 0; b < 25; ++b)
            for (int i = std::max(first[b], 1); i <= last[b]; ++i)
                E[b] += X[i];
        std::vector<float> Tb(25, 0.0f);
        for (int b = 0; b < 25; ++b) {
            if (last[b] < first[b])
                continue;
            float C = 0.0f, S = 0.0f;
            for (int j = 0; j < 25; ++j) {
                const double d = b - j + 0.474;
                const float sp =
                    float(std::pow(10.0, (15.81 + 7.5 * d - 17.5 * std::sqrt(1.0 + d * d)) / 10.0));
                C += sp * E[j];
                S += sp;
            }
            float sumX = 0.0f, sumLog = 0.0f;
            for (int i = first[b]; i <= last[b]; ++i) {
                sumX += X[i];
                sumLog += std::log10(X[i]);
            }
            const float cnt = float(last[b] - first[b] + 1);
            const float t = std::min((sumLog / cnt - std::log10(sumX / cnt)) * -0.16666667f, 1.0f);
            const float O = t * (14.5f + float(b) + 1.0f) + (1.0f - t) * 5.5f;
            Tb[b] = 10.0f * std::log10(C) - O - 10.0f * std::log10(S);
        }
        std::vector<float> T(kBins);
        for (int b = 0; b < 25; ++b)
            for (int i = first[b]; i <= last[b]; ++i)
                T[i] = Tb[b];
        for (int i = last[24] + 1; i < kBins; ++i)
            T[i] = Tb[24];
        for (int i = 0; i < kBins; ++i) {
            const double khz = i * double(rate) / 2048.0 / 1000.0;
            const float hearing = i == 0 ? 0.0f
                                         : float(3.64 * std::pow(khz, -0.8) -
                                                 6.5 * std::exp(-0.6 * (khz - 3.3) * (khz - 3.3)) +
                                                 0.001 * khz * khz * khz * khz);
            T[i] = std::max(T[i] + a->calibration()[i], hearing);
        }
        EXPECT_TRUE(testsupport::bitEqual(T.data(), a->maskingThreshold(), kBins));
        const float tmin = *std::min_element(T.begin(), T.end());
        const float tmax = *std::max_element(T.begin(), T.end());
        std::vector<float> alpha(kBins);
        for (int i = 0; i < kBins; ++i) {
            const float r = (T[i] - tmin) / (tmax - tmin);
            alpha[i] = (1.0f - r) * 3.0f + r;
        }
        EXPECT_TRUE(testsupport::bitEqual(alpha.data(), a->oversubtraction(), kBins));
    }
}
