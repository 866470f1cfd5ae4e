// Straightforward frame-by-frame models of the limiter, the gate and the compressor, written
// from their algorithms with no caches or paired frames, against the classes on long streams
// with loud and silent passages, spikes, non-finite samples, odd block sizes, parameter changes
// between calls and resets. Every output sample, meter and state value must match bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "dynamics/la_compressor.h"
#include "dynamics/limiter.h"
#include "dynamics/noise_gate.h"
#include "support/signals.h"

using namespace velotone;
using testsupport::bitEqual;

namespace {

float dbLin(float db) {
    return expf(db * 0.115129255f);
}

// Passages of different loudness (silence to far above full scale), single-sample spikes,
// denormals, signed zeros and, when asked, NaN and infinities.
std::vector<float> variedStream(size_t frames, int C, uint32_t seed, bool nonFinite) {
    std::mt19937 gen(seed);
    auto base = testsupport::musicLike(44100, frames, C, seed);
    const auto hiss = testsupport::noise(frames * size_t(C), 1.0, seed + 7);
    const float levels[] = {0.0f, 1e-4f, 0.01f, 0.2f, 0.7f, 1.0f, 3.0f, 40.0f};
    size_t at = 0;
    while (at < frames) {
        const size_t len = std::min(frames - at, size_t(200 + gen() % 2500));
        const float level = levels[gen() % 8];
        const float noiseMix = float(gen() % 3) * 0.3f;
        for (size_t i = at * size_t(C); i < (at + len) * size_t(C); ++i)
            base[i] = level * (base[i] + noiseMix * hiss[i]);
        at += len;
    }
    const size_t n = base.size();
    for (int k = 0; k < 40; ++k)
        base[gen() % n] = (gen() % 2 ? 1.0f : -1.0f) * float(1 + gen() % 20);
    for (int k = 0; k < 10; ++k) {
        base[gen() % n] = 1e-40f;
        base[gen() % n] = -0.0f;
    }
    if (nonFinite) {
        const float odd[] = {
            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()};
        for (int k = 0; k < 24; ++k)
            base[gen() % n] = odd[k % 4];
    }
    return base;
}

// Block sizes: empty, one, two and three frames, and longer odd lengths.
size_t nextBlock(std::mt19937& gen, size_t left) {
    const size_t sizes[] = {0, 1, 2, 3, 479, 480, 481};
    const size_t n = gen() % 3 == 0 ? sizes[gen() % 7] : size_t(gen() % 1500);
    return std::min(n, left);
}

struct RefLimiter {
    float slot[5] = {25.0f, 0.0f, 0.0f, 0.0f, -45.0f};
    int envIndex = 0, holdIndex = 0, delayPos[8] = {};
    double holdRing[480] = {}, envRing[120] = {}, delay[8][480] = {};
    double E = 0.0, S = 0.0;
    float rate;
    int C;

    RefLimiter(uint32_t r, int channels) : rate(float(r)), C(channels) {}
    static double clean(double v) { return std::isfinite(v) ? v : 0.0; }

    void reset() {
        const float keep[3] = {slot[0], slot[1], slot[2]};
        *this = RefLimiter(uint32_t(rate), C);
        std::copy(keep, keep + 3, slot);
    }

    void process(const float* in, float* out, size_t frames) {
        const double w = 0.00038585067089485131;
        float blockPeak = 0.0f;
        for (size_t t = 0; t < frames; ++t) {
            const float* x = in + t * size_t(C);
            double peak = std::fabs(double(x[0]));
            for (int c = 1; c < C; ++c)
                if (std::fabs(double(x[c])) > peak)
                    peak = std::fabs(double(x[c]));
            const double req = std::max((peak - w * S) / (1.0 - w), peak);
            double hold = 0.0;
            for (double v : holdRing)
                hold = std::max(hold, v);
            const double aA = 52724.940170093578 / double(rate);
            const float aR = 1000.0f / (rate * slot[0]);
            const double a = hold > E ? aA : double(aR);
            const double E1 = (1.0 - a) * E + a * hold;
            double sum = 0.0;
            for (double v : envRing)
                sum += v;
            const double S1 = sum / 120.0 + envRing[(envIndex + 1) % 120] / 121.0;
            const float T = dbLin(slot[2]);
            float g = 1.0f;
            if (S1 != 0.0) {
                g = float(std::min(double(T) / S1, 1.0));
                if (!std::isfinite(g))
                    g = 0.0f;
            }
            slot[3] = -20.0f * log10f(g);
            const float G = dbLin(slot[1] - slot[2]);
            for (int c = 0; c < C; ++c) {
                const double d = delay[c][(delayPos[c] + 1) % 480];
                out[t * size_t(C) + size_t(c)] = float(double(G) * (double(g) * d));
                blockPeak = std::max(blockPeak, std::fabs(out[t * size_t(C) + size_t(c)]));
            }
            envIndex = (envIndex + 1) % 120;
            envRing[envIndex] = clean(E1);
            holdIndex = (holdIndex + 1) % 480;
            holdRing[holdIndex] = clean(req);
            for (int c = 0; c < C; ++c) {
                delayPos[c] = (delayPos[c] + 1) % 480;
                delay[c][delayPos[c]] = clean(double(x[c]));
            }
            E = clean(E1);
            S = clean(S1);
        }
        slot[4] = blockPeak > 0.0f ? 20.0f * log10f(blockPeak) : -160.0f;
    }
};

struct RefGate {
    float slot[8] = {50.0f, 100.0f, -60.0f, 0.0f, -50.0f, 0.0f, -45.0f, 0.0f};
    float window[8][400] = {};
    int pos[8] = {};
    float gain = 0.0f;
    float rate;
    int C;

    RefGate(uint32_t r, int channels) : rate(float(r)), C(channels) {}

    void reset() {
        for (int c = 0; c < 8; ++c) {
            std::fill(window[c], window[c] + 400, 0.0f);
            pos[c] = 0;
        }
        gain = 0.0f;
    }

    // The window sum in the gate's fixed four-lane order, recomputed from all 400 values.
    static float sumSquares(const float* w) {
        float lane[4] = {};
        for (int i = 0; i < 400; ++i)
            lane[i % 4] += w[i] * w[i];
        return (lane[0] + lane[2]) + (lane[1] + lane[3]);
    }

    void process(const float* in, float* out, size_t frames) {
        const float attackStep = 1000.0f / (slot[0] * rate);
        const float releaseStep = 1000.0f / (slot[1] * rate);
        const float floor = slot[4] == -50.0f ? 0.0f : dbLin(slot[4]);
        float level = -1.0f, outPeak = 0.0f;
        for (size_t t = 0; t < frames; ++t) {
            for (int c = 0; c < C; ++c) {
                pos[c] = pos[c] == 399 ? 0 : pos[c] + 1;
                window[c][pos[c]] = in[t * size_t(C) + size_t(c)];
                level = std::max(level, sqrtf(sumSquares(window[c]) * 0.0025f));
            }
            const float T = dbLin(slot[2]);
            if (slot[5] < 0.5f)
                gain = level > T ? std::min(gain + attackStep, 1.0f)
                                 : std::max(gain - releaseStep, floor);
            else
                gain = level > T ? std::max(gain - attackStep, floor)
                                 : std::min(gain + releaseStep, 1.0f);
            for (int c = 0; c < C; ++c) {
                const size_t i = t * size_t(C) + size_t(c);
                const float y = dbLin(slot[3]) * gain * in[i];
                out[i] = y;
                if (gain > 0.0f) {
                    const float db = -20.0f * log10f(gain);
                    slot[7] = std::isfinite(db) ? db : 0.0f;
                } else {
                    slot[7] = 45.0f;
                }
                outPeak = std::max(outPeak, std::fabs(y));
            }
        }
        slot[6] = outPeak > 0.0f ? 20.0f * log10f(outPeak) : -45.0f;
    }
};

template <class Model> void setBoth(Limiter& l, Model& m, int index, float v) {
    l.setParam(index, v);
    if (static_cast<uint32_t>(index) < VT_LIMITER_PARAMS)
        m.slot[index] = v;
}

} // namespace

TEST(FrameByFrame, LimiterEqualsThePlainModelOnLongVariedStreams) {
    struct Case {
        uint32_t rate;
        int channels;
        bool inPlace;
    };
    const Case cases[] = {{44100, 1, false}, {48000, 2, true}, {22050, 3, false},
                          {96000, 5, true},  {8000, 8, false}, {44100, 7, true}};
    const float release[] = {25.0f, 1.0f, 0.02f, 300.0f, 5.0f};
    const float ceiling[] = {0.0f, -1.0f, -6.0f, 3.0f};
    const float threshold[] = {0.0f, -3.0f, -12.0f, -30.0f, 6.0f};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << k.channels << " channels at " << k.rate << (k.inPlace ? ", in place" : ""));
        const size_t frames = 24000, C = size_t(k.channels);
        const auto in = variedStream(frames, k.channels, k.rate + C, true);
        std::mt19937 gen(k.rate * 3 + C);
        Limiter l(k.rate, k.channels);
        RefLimiter m(k.rate, k.channels);
        int limited = 0;
        std::vector<float> got(in.size(), -3.0f), want(in.size(), -5.0f);
        if (k.inPlace)
            got = in;
        for (size_t at = 0; at < frames;) {
            const size_t n = nextBlock(gen, frames - at);
            const float* src = k.inPlace ? got.data() + at * C : in.data() + at * C;
            l.process(src, got.data() + at * C, uint32_t(n));
            m.process(in.data() + at * C, want.data() + at * C, n);
            ASSERT_TRUE(bitEqual(want.data() + at * C, got.data() + at * C, n * C))
                << "block at " << at << " of " << n;
            for (int s = 0; s < VT_LIMITER_PARAMS; ++s)
                ASSERT_EQ(l.param(s), m.slot[s]) << "slot " << s << ", block at " << at;
            ASSERT_EQ(l.envelope(), m.E) << "block at " << at;
            ASSERT_EQ(l.smoothed(), m.S) << "block at " << at;
            limited += n > 0 && m.slot[3] > 3.0f;
            at += n;
            switch (gen() % 12) {
            case 0:
                setBoth(l, m, VT_LIMITER_RELEASE_MS, release[gen() % 5]);
                break;
            case 1:
                setBoth(l, m, VT_LIMITER_CEILING_DB, ceiling[gen() % 4]);
                break;
            case 2:
                setBoth(l, m, VT_LIMITER_THRESHOLD_DB, threshold[gen() % 5]);
                break;
            case 3:
                // A meter slot: the next call overwrites it.
                setBoth(l, m, gen() % 2 ? VT_LIMITER_GAIN_REDUCTION_DB : VT_LIMITER_OUTPUT_PEAK_DB,
                        7.0f);
                break;
            case 4:
                if (gen() % 3 == 0) {
                    l.reset();
                    m.reset();
                }
                break;
            default:
                break;
            }
        }
        EXPECT_TRUE(l.stateIsFinite());
        EXPECT_GT(limited, 3); // the stream drives the gain well below 1
    }
}

TEST(FrameByFrame, GateEqualsThePlainModelOnLongVariedStreams) {
    struct Case {
        uint32_t rate;
        int channels;
        bool inPlace;
    };
    const Case cases[] = {{44100, 1, true},  {48000, 2, false}, {16000, 3, true},
                          {96000, 4, false}, {22050, 6, true},  {8000, 8, false}};
    int bothWays = 0; // cases whose gate both opened fully and closed
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << k.channels << " channels at " << k.rate << (k.inPlace ? ", in place" : ""));
        const size_t frames = 20000, C = size_t(k.channels);
        const auto in = variedStream(frames, k.channels, k.rate + 17 * C, false);
        std::mt19937 gen(k.rate + C);
        NoiseGate g(k.rate, k.channels);
        RefGate m(k.rate, k.channels);
        bool sawOpen = false, sawClosed = false;
        std::vector<float> got(in.size(), -3.0f), want(in.size(), -5.0f);
        if (k.inPlace)
            got = in;
        // Values for each setting slot, in the order of kSettings.
        const int32_t kSettings[6] = {VT_NGATE_ATTACK_MS,    VT_NGATE_RELEASE_MS,
                                      VT_NGATE_THRESHOLD_DB, VT_NGATE_OUTPUT_GAIN_DB,
                                      VT_NGATE_RANGE_DB,     VT_NGATE_INVERT};
        const float choices[6][4] = {{50.0f, 0.5f, 5.0f, 400.0f},     {100.0f, 1.0f, 20.0f, 0.0f},
                                     {-60.0f, -30.0f, -12.0f, 0.0f},  {0.0f, 6.0f, -3.0f, 0.5f},
                                     {-50.0f, -40.0f, -6.0f, -80.0f}, {0.0f, 1.0f, 0.5f, 0.49f}};
        for (size_t at = 0; at < frames;) {
            const size_t n = nextBlock(gen, frames - at);
            const float* src = k.inPlace ? got.data() + at * C : in.data() + at * C;
            g.process(src, got.data() + at * C, uint32_t(n));
            m.process(in.data() + at * C, want.data() + at * C, n);
            ASSERT_TRUE(bitEqual(want.data() + at * C, got.data() + at * C, n * C))
                << "block at " << at << " of " << n;
            for (int s = 0; s < VT_NGATE_PARAMS; ++s)
                ASSERT_EQ(g.param(s), m.slot[s]) << "slot " << s << ", block at " << at;
            ASSERT_EQ(g.gain(), m.gain) << "block at " << at;
            sawOpen = sawOpen || m.gain == 1.0f;
            sawClosed = sawClosed || m.gain < 0.02f;
            at += n;
            const unsigned what = gen() % 10;
            if (what < 6) {
                const float v = choices[what][gen() % 4];
                g.setParam(kSettings[what], v);
                m.slot[kSettings[what]] = v;
            } else if (what == 6 && gen() % 3 == 0) {
                g.reset();
                m.reset();
            }
        }
        bothWays += sawOpen && sawClosed;
    }
    EXPECT_GE(bothWays, 4);
}

namespace {

// The compressor, one piece of at most maxBlock frames at a time. An envelope step that is
// not finite (a NaN or infinite sample) is not kept.
struct RefCompressor {
    float threshold = -10.0f, knee = 0.0f, halfKnee = 0.0f, slope = -0.8f, makeup = 0.0f;
    float attackCoef, releaseCoef, envDb = 0.0f, inputPeak = 0.0f, minGain = 0.0f;
    bool lookAhead = false;
    int C, D, L, maxBlock, audioWrite = 0, gainWrite = 0;
    float rate;
    std::vector<float> audio, gainRing;

    RefCompressor(int sampleRate, int channels, int block)
        : C(channels), maxBlock(block), rate(float(sampleRate)) {
        D = int(float(sampleRate) * 0.005f);
        L = int(double(sampleRate) * double(0.005f));
        audio.assign(size_t(D + maxBlock) * size_t(C), 0.0f);
        gainRing.assign(size_t(L + maxBlock), 0.0f);
        attackCoef = coef(0.03f);
        releaseCoef = coef(0.15f);
    }
    float coef(float sec) const { return 1.0f - expf(-1.0f / (sec * rate)); }
    void set(int i, float v) {
        switch (i) {
        case 0:
            threshold = v;
            break;
        case 1:
            knee = v;
            halfKnee = v * 0.5f;
            break;
        case 2:
            attackCoef = coef(v * 0.001f);
            break;
        case 3:
            releaseCoef = coef(v * 0.001f);
            break;
        case 4:
            slope = v > 15.9f ? -1.0f : 1.0f / v - 1.0f;
            break;
        case 5:
            makeup = v;
            break;
        case 6:
            lookAhead = v > 0.5f;
            break;
        default:
            break;
        }
    }
    float curve(float x) const {
        const float d = x - threshold;
        if (d <= -halfKnee)
            return 0.0f;
        if (d <= halfKnee)
            return slope * (halfKnee + d) * 0.5f * (halfKnee + d) / knee;
        return slope * d;
    }
    size_t gi(long i) const { // gain ring index, wrapping both ways
        const long n = long(gainRing.size());
        return size_t(((i % n) + n) % n);
    }
    void process(float* in, float* out, int frames) {
        for (int at = 0; at < frames; at += maxBlock)
            piece(in + size_t(at) * size_t(C), out + size_t(at) * size_t(C),
                  std::min(maxBlock, frames - at));
    }
    void piece(float* in, float* out, int n) {
        std::vector<float> gains(static_cast<size_t>(n));
        inputPeak = -std::numeric_limits<float>::infinity();
        minGain = 0.0f;
        for (int i = 0; i < n; ++i) {
            float level = std::fabs(in[i * C]);
            for (int c = 1; c < C; ++c)
                if (std::fabs(in[i * C + c]) > level)
                    level = std::fabs(in[i * C + c]);
            const float x = 20.0f * log10f(level);
            if (x > inputPeak)
                inputPeak = x;
            const float delta = curve(x) - envDb;
            const float next = envDb + (delta < 0.0f ? attackCoef : releaseCoef) * delta;
            gains[size_t(i)] = next;
            if (next < minGain)
                minGain = next;
            if (std::isfinite(next))
                envDb = next;
        }
        if (!lookAhead) {
            for (float& g : gains)
                g = powf(10.0f, (g + makeup) * 0.05f);
        } else {
            const int A = D + maxBlock;
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < C; ++c)
                    audio[size_t((audioWrite + i) % A * C + c)] = in[i * C + c];
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < C; ++c)
                    in[i * C + c] = audio[size_t((audioWrite - D + i + A) % A * C + c)];
            audioWrite = (audioWrite + n) % A;
            for (int i = 0; i < n; ++i)
                gainRing[gi(gainWrite + i)] = gains[size_t(i)];
            gainWrite = int(gi(gainWrite + n));
            float r = 0.0f, s = 0.0f;
            long k = long(gainWrite) - 1;
            for (int i = 0; i < n; ++i, --k) {
                float& v = gainRing[gi(k)];
                if (v > r) {
                    v = r;
                    r += s;
                } else {
                    s = -v / float(L);
                    r = v - v / float(L);
                }
            }
            for (int j = 0; j < L && gainRing[gi(k)] > r; ++j, --k) {
                gainRing[gi(k)] = r;
                r += s;
            }
            for (int i = 0; i < n; ++i) {
                const float g =
                    expf((gainRing[gi(long(gainWrite) - L - n + i)] + makeup) * 0.115129255f);
                gains[size_t(i)] = std::isnan(g) ? 0.0f : g;
            }
        }
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < C; ++c) {
                const float y = in[i * C + c] * gains[size_t(i)];
                out[i * C + c] = std::isnan(y) ? 0.0f : y;
            }
    }
};

} // namespace

TEST(FrameByFrame, CompressorEqualsThePlainModelOnLongVariedStreams) {
    struct Case {
        int rate, channels, maxBlock;
        bool inPlace;
    };
    const Case cases[] = {{44100, 1, 512, false},
                          {48000, 2, 300, true},
                          {8000, 3, 37, false},
                          {96000, 6, 1024, true},
                          {22050, 2, 1, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.channels << " channels at " << k.rate << ", maxBlock "
                                        << k.maxBlock << (k.inPlace ? ", in place" : ""));
        const size_t frames = 20000, C = size_t(k.channels);
        const auto in = variedStream(frames, k.channels, uint32_t(k.rate) + 5 * C, true);
        std::mt19937 gen(uint32_t(k.rate) + 11 * C);
        LaCompressor c(k.rate, k.channels, k.maxBlock);
        RefCompressor m(k.rate, k.channels, k.maxBlock);
        float deepest = 0.0f;
        auto work = in, refIn = in;
        std::vector<float> got(in.size(), -3.0f), want(in.size(), -5.0f);
        // Values for each slot, in the order of kSlots.
        const int32_t kSlots[7] = {VT_LACOMPRESSOR_THRESHOLD_DB, VT_LACOMPRESSOR_KNEE_DB,
                                   VT_LACOMPRESSOR_ATTACK_MS,    VT_LACOMPRESSOR_RELEASE_MS,
                                   VT_LACOMPRESSOR_RATIO,        VT_LACOMPRESSOR_MAKEUP_DB,
                                   VT_LACOMPRESSOR_LOOKAHEAD};
        const float choices[7][4] = {{-10.0f, -30.0f, 0.0f, -50.0f}, {0.0f, 6.0f, 12.0f, 30.0f},
                                     {30.0f, 0.5f, 0.01f, 200.0f},   {150.0f, 5.0f, 1000.0f, 0.1f},
                                     {5.0f, 1.0f, 20.0f, 0.5f},      {0.0f, 3.0f, -6.0f, 12.0f},
                                     {0.0f, 1.0f, 0.6f, 0.5f}};
        for (size_t at = 0; at < frames;) {
            // Calls up to three times maxBlock frames: longer ones run in pieces.
            const size_t n = std::min(frames - at, size_t(gen() % (3 * unsigned(k.maxBlock) + 1)));
            float* out = k.inPlace ? work.data() + at * C : got.data() + at * C;
            c.process(work.data() + at * C, out, int32_t(n));
            m.process(refIn.data() + at * C, want.data() + at * C, int(n));
            ASSERT_TRUE(bitEqual(want.data() + at * C, out, n * C))
                << "call at " << at << " of " << n;
            if (!k.inPlace) {
                ASSERT_TRUE(bitEqual(refIn.data() + at * C, work.data() + at * C, n * C));
            }
            if (n > 0) {
                ASSERT_EQ(c.inputPeakDb(), m.inputPeak) << "call at " << at;
                ASSERT_EQ(c.minGainDb(), m.minGain) << "call at " << at;
            }
            ASSERT_EQ(c.envDb(), m.envDb) << "call at " << at;
            deepest = std::min(deepest, m.envDb);
            at += n;
            const unsigned what = gen() % 14;
            if (what < 7) {
                const float v = choices[what][gen() % 4];
                c.setParam(kSlots[what], v);
                m.set(kSlots[what], v);
            } else if (what == 7 && gen() % 2 == 0) {
                c.reset();
                m.envDb = 0.0f;
                std::fill(m.audio.begin(), m.audio.end(), 0.0f);
            }
        }
        EXPECT_LT(deepest, -6.0f); // the stream is compressed hard at times
    }
}
