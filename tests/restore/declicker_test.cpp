// Declicker: click detection and AR interpolation, streaming, delay, flush and reset.
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "restore/declicker.h"
#include "restore/declicker_kernels.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using namespace velotone;
using testsupport::bitEqual;

namespace {

constexpr int kQ = 10; // P = 32, N = 256: small frames keep the tests fast
// Has to follow kQ: order 3 * 10 + 2 = 32 and frame 8 * 32 = 256. Buffer sizes, click positions
// and expected counts in the tests below are built on it.
constexpr int kN = 256;

// The settings are stored but not yet applied, so delay() still tells the default of 2416 until
// the first call of process.
std::unique_ptr<Declicker> makeDeclicker(int channels, float threshold = 2.0f, int q = kQ) {
    auto d = std::make_unique<Declicker>(44100, channels);
    d->setParam(VT_DECLICKER_ORDER, float(q));
    d->setParam(VT_DECLICKER_THRESHOLD, threshold);
    return d;
}

// Runs the whole signal through process in pieces of `pieces` frames (cycled), then flush.
std::vector<float> runAll(Declicker& d, const std::vector<float>& in,
                          std::vector<int> pieces = {}) {
    // Returns the processed stream in line with the input: the block withheld at the start comes
    // back from flush, so output and input have the same length.
    const size_t C = size_t(d.channels());
    const int frames = int(in.size() / C);
    std::vector<float> out;
    std::vector<float> buf;
    int done = 0;
    size_t p = 0;
    (void)d.process(in.data(), nullptr, 0); // applies the settings, so delay() is current
    while (done < frames) {
        int n = pieces.empty() ? frames : pieces[p++ % pieces.size()];
        n = std::min(n, frames - done);
        // A call can return more than n frames, because samples already pending may complete a
        // block. One extra block covers that.
        buf.assign((size_t(n) + size_t(d.delay())) * C, 0.0f);
        const int got = d.process(in.data() + size_t(done) * C, buf.data(), n);
        out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(size_t(got) * C));
        done += n;
    }
    // flush may return two blocks, one from the padded remainder and one that was still held.
    buf.assign(2 * size_t(d.delay()) * C, 0.0f);
    const int got = d.flush(nullptr, buf.data());
    out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(size_t(got) * C));
    return out;
}

// `at` counts samples of the interleaved vector, not frames. In stereo 2 * 700 is the left sample
// of frame 700, and consecutive values alternate between the channels.
struct Click {
    size_t at;
    std::vector<float> values;
};

// The values are added to the signal and do not replace it. There is no bounds check, so a click
// must end inside x.
std::vector<float> withClicks(std::vector<float> x, const std::vector<Click>& clicks) {
    for (const Click& c : clicks)
        for (size_t i = 0; i < c.values.size(); ++i)
            x[c.at + i] += c.values[i];
    return x;
}

double squaredError(const std::vector<float>& a, const std::vector<float>& b, size_t from,
                    size_t to) {
    // Summed in double over the half-open range [from, to), counted in samples.
    double s = 0.0;
    for (size_t i = from; i < to; ++i)
        s += (double(a[i]) - double(b[i])) * (double(a[i]) - double(b[i]));
    return s;
}

} // namespace

TEST(Declicker, DefaultsGiveOrder302AndFrame2416) {
    Declicker d(44100, 2);
    EXPECT_EQ(d.delay(), 2416);
    EXPECT_EQ(d.order(), 302);
    EXPECT_DOUBLE_EQ(d.threshold(), 2.0);
    EXPECT_EQ(d.maxGap(), 20);
    // The processor built directly with the same numbers must agree with the handle. The hop is a
    // quarter of the frame, 2416 / 4 = 604.
    DeclickProcessor p(2.0, 20, 302, 2416);
    EXPECT_EQ(p.frameLength(), 2416);
    EXPECT_EQ(p.hop(), 604);
}

TEST(Declicker, OrderChangeTakesEffectAtNextProcess) {
    Declicker d(44100, 1);
    d.setParam(VT_DECLICKER_ORDER, 10.9f); // truncated to q = 10
    // order() follows the setting at once, while delay() describes the build in use. The two
    // differ until process is called.
    EXPECT_EQ(d.order(), 32);
    EXPECT_EQ(d.delay(), 2416); // still the old build
    float dummy = 0.0f;
    // A call with no frames is enough to apply the settings, which lets runAll() size its buffers
    // before the first samples go in.
    EXPECT_EQ(d.process(&dummy, &dummy, 0), 0);
    EXPECT_EQ(d.delay(), 256);
    // Out-of-range order parameters and indexes are ignored.
    for (float q : {-1.0f, NAN, 1001.0f, 1e9f, INFINITY}) {
        // NaN and infinity must be refused before a conversion to int, which is undefined for them
        // in C++.
        d.setParam(VT_DECLICKER_ORDER, q);
        EXPECT_EQ(d.order(), 32);
    }
    // Neither index names a parameter, so the values must not end up in a setting.
    d.setParam(VT_DECLICKER_PARAMS, 5.0f);
    d.setParam(-1, 5.0f);
    EXPECT_EQ(d.order(), 32);
    // Truncation comes before the range check: -0.5 becomes 0 and is accepted, while -1 above was
    // refused. Order is then 3 * 0 + 2 = 2.
    d.setParam(VT_DECLICKER_ORDER, -0.5f); // truncates to q = 0
    EXPECT_EQ(d.order(), 2);
    EXPECT_EQ(d.maxGap(), 20);
    // 1e20 does not fit an int, so the gap is held at the largest one. Fractions are cut, as 7.8
    // becomes 7 below.
    d.setParam(VT_DECLICKER_MAX_GAP, 1e20f);
    EXPECT_EQ(d.maxGap(), INT32_MAX);
    d.setParam(VT_DECLICKER_MAX_GAP, 7.8f);
    EXPECT_EQ(d.maxGap(), 7);
}

TEST(Declicker, OnlyAChangedValueRebuilds) {
    // A rebuild restarts priming, so a block that gives no output shows it. Setting a value equal
    // to the applied one (0 and -0 are equal; NaN stays NaN) keeps the stream running.
    struct Case {
        const char* name;
        float first, second;
        bool rebuilds;
    };
    // The zero pairs differ in their bits but compare equal, and NaN has the same bits but
    // compares unequal to itself. Neither a plain bit comparison nor a plain != would pass all
    // these cases.
    const Case cases[] = {{"same threshold", 3.0f, 3.0f, false},
                          {"zero then minus zero", 0.0f, -0.0f, false},
                          {"minus zero then zero", -0.0f, 0.0f, false},
                          {"NaN then NaN", NAN, NAN, false},
                          {"changed threshold", 3.0f, 3.5f, true}};
    const auto in = testsupport::musicLike(44100, 3 * kN, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = makeDeclicker(1, c.first);
        std::vector<float> out(2 * kN);
        // Two blocks in, one out: the first block has been spent on priming, so from here each
        // further block returns one block.
        EXPECT_EQ(d->process(in.data(), out.data(), 2 * kN), kN);
        d->setParam(VT_DECLICKER_THRESHOLD, c.second);
        // The third block comes back if the build was kept. After a rebuild it is the first block
        // of a new stream and gives nothing.
        EXPECT_EQ(d->process(in.data() + 2 * kN, out.data(), kN), c.rebuilds ? 0 : kN);
    }
}

TEST(Declicker, FirstBlockOnlyPrimes) {
    auto d = makeDeclicker(1);
    const auto in = testsupport::musicLike(44100, 3 * kN, 1);
    std::vector<float> out(2 * kN);
    // Output appears when a block is completed and at no other time. One frame short gives 0, the
    // frame that completes the first block gives 0 as well, and the frame that completes the
    // second gives 256 at once.
    EXPECT_EQ(d->process(in.data(), out.data(), kN - 1), 0);
    EXPECT_EQ(d->process(in.data() + kN - 1, out.data(), 1), 0);
    EXPECT_EQ(d->process(in.data() + kN, out.data(), kN - 1), 0);
    EXPECT_EQ(d->process(in.data() + 2 * kN - 1, out.data(), 1), kN);
    EXPECT_EQ(d->process(in.data() + 2 * kN, out.data(), kN), kN);
}

TEST(Declicker, WithNothingMarkedOutputIsInputDelayedByOneBlock) {
    // An enormous threshold marks nothing: the windows sum to 1 over four frames.
    const auto in = testsupport::musicLike(44100, 5 * kN + 77, 2);
    auto d = makeDeclicker(2, 1e30f);
    const auto out = runAll(*d, in, {300});
    ASSERT_EQ(out.size(), in.size()); // flush returns exactly the held frames
    // Compared with a tolerance because the four windowed copies are rounded before they add up to
    // the sample again.
    double worst = 0.0;
    for (size_t i = 0; i < in.size(); ++i)
        worst = std::max(worst, std::fabs(double(out[i]) - double(in[i])));
    EXPECT_LT(worst, 1e-6);
}

TEST(Declicker, ClicksOnMusicAreFoundAndRepaired) {
    // Enough signal follows the last click for it to lie well inside several overlapping frames.
    const size_t frames = 12 * kN;
    const auto clean = testsupport::musicLike(44100, frames, 1);
    const std::vector<Click> clicks = {{400, {0.8f}},
                                       {1111, {-0.7f}},
                                       {1500, {0.5f, -0.6f, 0.4f}},
                                       {2047, {0.9f, 0.9f}},
                                       {2600, {-0.5f, 0.3f, -0.6f, 0.2f, 0.5f}}};
    const auto damaged = withClicks(clean, clicks);
    auto d = makeDeclicker(1);
    const auto out = runAll(*d, damaged, {kN});
    ASSERT_EQ(out.size(), clean.size());
    // The range holds all the clicks. Their squares add up to about 4.51, so the repaired signal
    // may keep an error of about 0.045 over these 2400 samples.
    const double before = squaredError(damaged, clean, 300, 2700);
    const double after = squaredError(out, clean, 300, 2700);
    EXPECT_LT(after, before * 1e-2) << "before " << before << " after " << after;
    // The sum alone could hide one click that was missed, so each damaged sample is also held to
    // its own limit.
    for (const Click& c : clicks)
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_LT(std::fabs(out[c.at + i] - clean[c.at + i]), 0.1f) << c.at + i;
}

TEST(Declicker, SpikeOnSineIsReplacedByInterpolation) {
    const size_t frames = 8 * kN;
    auto clean = testsupport::sine(1000.0, 44100, frames, 0.5);
    const auto nz = testsupport::noise(frames, 1e-3, 7); // keeps the AR fit well conditioned
    for (size_t i = 0; i < frames; ++i)
        clean[i] += nz[i];
    const auto damaged = withClicks(clean, {{1000, {1.0f}}});
    // A single added value of 1.0 stands far above the noise of 0.001 that the model cannot
    // predict, so it is found at a threshold of 4 as well.
    auto d = makeDeclicker(1, 4.0f);
    const auto out = runAll(*d, damaged);
    ASSERT_EQ(out.size(), clean.size());
    EXPECT_LT(std::fabs(out[1000] - clean[1000]), 0.1f); // from 1.0
    // The damage is one sample with a squared error of about 1, so the whole output may differ by
    // about 0.01 in total. This also limits changes to samples that were never damaged.
    EXPECT_LT(squaredError(out, clean, 0, frames), 1e-2 * squaredError(damaged, clean, 0, frames));
}

TEST(Declicker, BlockSplitsGiveIdenticalResults) {
    const auto clean = testsupport::musicLike(44100, 9 * kN + 31, 2, 3);
    // The first click hits the left channel at frame 700. The second starts at the right sample of
    // frame 1300 and goes on to the left sample of frame 1301.
    const auto in = withClicks(clean, {{2 * 700, {0.8f}}, {2 * 1300 + 1, {-0.9f, 0.7f}}});
    auto whole = makeDeclicker(2);
    const auto ref = runAll(*whole, in);
    // The pieces go from single frames to several blocks in one call. The pair kN - 1 and kN + 1
    // stops one frame short of a block and then catches up with it.
    const std::vector<std::vector<int>> splits = {{1}, {7, 300, 2}, {kN}, {kN - 1, kN + 1}, {1000}};
    for (const auto& s : splits) {
        SCOPED_TRACE(s.size());
        auto d = makeDeclicker(2);
        EXPECT_TRUE(bitEqual(ref, runAll(*d, in, s)));
    }
}

TEST(Declicker, ResetGivesAFreshStream) {
    const auto a = withClicks(testsupport::musicLike(44100, 5 * kN, 1, 5), {{600, {0.7f}}});
    const auto b = withClicks(testsupport::musicLike(44100, 4 * kN + 10, 1, 9), {{900, {-0.8f}}});
    auto fresh = makeDeclicker(1);
    // The expected stream comes from an unused handle, so priming at the start is part of what
    // reset has to restore.
    const auto ref = runAll(*fresh, b);
    auto d = makeDeclicker(1);
    std::vector<float> out(7 * kN);
    (void)d->process(a.data(), out.data(), int(a.size()) - 100); // leaves input pending
    // 1180 frames make four blocks and 156 pending frames. reset has to drop these, the block
    // still held and the partly summed output, or traces of the first signal would appear in the
    // second.
    d->reset();
    EXPECT_TRUE(bitEqual(ref, runAll(*d, b)));
}

TEST(Declicker, FlushReturnsTheHeldFrames) {
    struct Case {
        const char* name;
        int frames;
    };
    // These cover an empty stream, one that never fills a block, and ends on, just after and just
    // before a block border. In the case of 261 frames process gives nothing and flush returns all
    // 261.
    const Case cases[] = {{"nothing", 0},           {"part of a block", 100},
                          {"one block", kN},        {"one block and a part", kN + 5},
                          {"whole blocks", 3 * kN}, {"blocks and a part", 3 * kN + 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto in = testsupport::musicLike(44100, size_t(c.frames), 2);
        auto d = makeDeclicker(2, 1e30f);
        // The enormous threshold marks nothing, so the output can be compared directly with the
        // input.
        std::vector<float> out((size_t(c.frames) + kN) * 2);
        const int got = d->process(in.data(), out.data(), c.frames);
        std::vector<float> tail(2 * kN * 2);
        // The padding is not silent, so a wrong count or offset that lets padded frames into the
        // result is visible in the comparison.
        std::vector<float> padding(kN * 2, 0.25f);
        const int held = d->flush(padding.data(), tail.data());
        // Frames that were padded must not be counted. With 100 frames given, 156 are padding and
        // 100 are held.
        EXPECT_EQ(got + held, c.frames);
        for (int i = 0; i < held * 2; ++i)
            ASSERT_NEAR(tail[size_t(i)], in[size_t(got) * 2 + size_t(i)], 1e-6) << i;
        // Nothing is held after a flush.
        EXPECT_EQ(d->flush(nullptr, tail.data()), 0);
    }
}

TEST(Declicker, SilenceAndEmptyFramesStaySilent) {
    // An all-zero frame has no model (0/0): nothing is marked and no NaN gets out.
    std::vector<float> in(4 * kN, 0.0f);
    // A frame that holds this impulse and zeros otherwise has sigma 0.5 / 16 = 0.031. The limit of
    // 2 sigma is 0.0625, so the impulse is marked.
    in[3 * kN + 10] = 0.5f; // a lone impulse in silence is a click
    auto d = makeDeclicker(1);
    const auto out = runAll(*d, in);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_TRUE(std::isfinite(out[i])) << i;
    // The samples ahead of the impulse share frames with it and must still be exactly 0, so a
    // repair may touch marked positions only.
    for (size_t i = 0; i < 3 * kN; ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_LT(std::fabs(out[3 * kN + 10]), 0.5f);
}

TEST(Declicker, ChannelsAreIndependent) {
    const auto left = withClicks(testsupport::musicLike(44100, 6 * kN, 1, 2), {{700, {0.8f}}});
    const auto right = testsupport::sine(300.0, 44100, 6 * kN, 0.3);
    std::vector<float> stereo(left.size() * 2);
    for (size_t i = 0; i < left.size(); ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    auto d2 = makeDeclicker(2);
    const auto out = runAll(*d2, stereo, {500});
    auto d1 = makeDeclicker(1);
    // The mono run uses one large piece and the stereo run pieces of 500, so equal bits here also
    // depend on the result being independent of the splits.
    const auto mono = runAll(*d1, left);
    ASSERT_EQ(out.size(), stereo.size());
    std::vector<float> outLeft(mono.size());
    for (size_t i = 0; i < mono.size(); ++i)
        outLeft[i] = out[2 * i];
    EXPECT_TRUE(bitEqual(mono, outLeft));
}

TEST(DeclickerMarks, GapsUpToMaxGapAreBridged) {
    struct Case {
        const char* name;
        std::vector<int> at;
        int maxGap;
        std::vector<int> expected; // marked positions afterwards
    };
    // An empty list stands for one unbroken run from the first mark to the last. Positions 0 and
    // 20 are exactly 20 apart and are bridged, and in the chain the steps of 3 and 4 are bridged
    // while the step of 31 is not.
    const Case cases[] = {
        {"15 apart with 20", {10, 25}, 20, {}},
        {"25 apart with 20", {10, 35}, 20, {10, 35}},
        {"exactly maxGap", {0, 20}, 20, {}},
        {"adjacent", {5, 6}, 20, {5, 6}},
        {"chain", {2, 5, 9, 40}, 4, {2, 3, 4, 5, 6, 7, 8, 9, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate field for each case, as bridgeMarks() changes the marks in place.
        std::vector<int32_t> marks(64, 0);
        for (int a : c.at)
            marks[size_t(a)] = 1;
        bridgeMarks(marks.data(), 64, c.maxGap);
        std::vector<int> got;
        for (int i = 0; i < 64; ++i)
            if (marks[size_t(i)])
                got.push_back(i);
        std::vector<int> want = c.expected;
        if (want.empty())
            for (int i = c.at.front(); i <= c.at.back(); ++i)
                want.push_back(i);
        EXPECT_EQ(got, want);
    }
}

TEST(DeclickerFrame, MarksNearTheFrameEndsAreIgnored) {
    // A spike within P samples of the frame end is left to the overlapping frames.
    DeclickProcessor p(3.0, 20, 32, 256);
    auto x0 = testsupport::musicLike(44100, 256, 1, 4);
    std::vector<double> x(x0.begin(), x0.end());
    // With P 32 and N 256 the positions open to repair are 32 to 223. 240 and 10 lie outside and
    // 128 inside.
    x[240] += 0.9; // inside the last 32
    x[10] += 0.9;  // inside the first 32
    x[128] += 0.9;
    const std::vector<double> before = x;
    // The frame is changed in place and without a window, so untouched samples can be compared
    // exactly.
    p.processFrame(x.data());
    EXPECT_EQ(x[240], before[240]);
    EXPECT_EQ(x[10], before[10]);
    EXPECT_LT(std::fabs(x[128] - double(x0[128])), 0.1);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(x[size_t(i)], before[size_t(i)]);
    for (int i = 224; i < 256; ++i)
        EXPECT_EQ(x[size_t(i)], before[size_t(i)]);
}

namespace {

// Plain dense LDL^T in full: every sum runs over all k.
bool denseLdlt(std::vector<double> s, int m, const std::vector<double>& b, std::vector<double>& y) {
    // Row-major m x m, with the unit diagonal of L left implicit. The steps mirror the usual
    // textbook order so that the envelope solve can be compared bit by bit.
    std::vector<double> L(size_t(m * m), 0.0), D(static_cast<size_t>(m)), z(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) {
        double sum = 0.0;
        for (int k = 0; k < i; ++k)
            sum += L[size_t(i * m + k)] * L[size_t(i * m + k)] * D[size_t(k)];
        D[size_t(i)] = s[size_t(i * m + i)] - sum;
        // Returns before y is assigned, so a singular system leaves the result of the caller
        // unchanged.
        if (D[size_t(i)] == 0.0)
            return false;
        for (int j = i + 1; j < m; ++j) {
            double acc = 0.0;
            for (int k = 0; k < i; ++k)
                acc += L[size_t(j * m + k)] * L[size_t(i * m + k)] * D[size_t(k)];
            L[size_t(j * m + i)] = (s[size_t(j * m + i)] - acc) / D[size_t(i)];
        }
    }
    for (int i = 0; i < m; ++i) {
        double sum = 0.0;
        for (int k = 0; k < i; ++k)
            sum += L[size_t(i * m + k)] * z[size_t(k)];
        z[size_t(i)] = b[size_t(i)] - sum;
    }
    y.assign(size_t(m), 0.0);
    // Divides by the pivot and applies the transposed L in the same pass, starting from the last
    // unknown because each one needs those after it.
    for (int i = m - 1; i >= 0; --i) {
        double sum = 0.0;
        for (int k = i + 1; k < m; ++k)
            sum += L[size_t(k * m + i)] * y[size_t(k)];
        y[size_t(i)] = z[size_t(i)] / D[size_t(i)] - sum;
    }
    return true;
}

} // namespace

namespace {

// The envelope solve against the dense one for unknowns t and a filter a (band P = a.size() - 1).
void expectEnvelopeSolveMatchesDense(const std::vector<int>& t, const std::vector<double>& a) {
    const int P = int(a.size()) - 1;
    const int m = int(t.size());
    std::vector<double> r(size_t(P) + 1);
    for (int k = 0; k <= P; ++k)
        for (int i = k; i <= P; ++i)
            r[size_t(k)] += a[size_t(i)] * a[size_t(i - k)];
    // dense holds the full symmetric matrix for the reference and the final check. packed gets the
    // lower triangle alone, the part handed to solveLdlt().
    std::vector<double> dense(size_t(m * m), 0.0), packed(size_t(m * m), 0.0),
        b(static_cast<size_t>(m));
    std::vector<int> first(static_cast<size_t>(m));
    std::mt19937 gen(3);
    for (int i = 0; i < m; ++i) {
        // Raw generator values are scaled by 2^32 to the range from -0.5 up to 0.5. This avoids
        // the library distributions, whose results may differ between platforms.
        b[size_t(i)] = double(gen()) / 4294967296.0 - 0.5;
        // first[i] is the leftmost column of row i that lies within the band, and the diagonal is
        // the default. With P 6, position 9 reaches back to 3, so its row starts at column 0;
        // position 20 is 11 away from 9, so its row starts at its own column 4.
        first[size_t(i)] = i;
        for (int j = 0; j < m; ++j) {
            const int d = std::abs(t[size_t(i)] - t[size_t(j)]);
            if (d <= P) {
                dense[size_t(i * m + j)] = r[size_t(d)];
                if (j <= i) {
                    packed[size_t(i * m + j)] = r[size_t(d)];
                    first[size_t(i)] = std::min(first[size_t(i)], j);
                }
            }
        }
    }
    std::vector<double> want, y(static_cast<size_t>(m)), diag(static_cast<size_t>(m)),
        fwd(static_cast<size_t>(m));
    // The dense result is both the expected value and proof that this system has no zero pivot.
    ASSERT_TRUE(denseLdlt(dense, m, b, want));
    if (queryCpuFeatures().avx) { // the AVX row sums first, on a copy
        std::vector<double> packedAvx = packed, yAvx(static_cast<size_t>(m));
        ASSERT_TRUE(solveLdlt(packedAvx.data(), size_t(m), m, first.data(), b.data(), diag.data(),
                              fwd.data(), yAvx.data(), true));
        for (int i = 0; i < m; ++i)
            EXPECT_EQ(std::memcmp(&want[size_t(i)], &yAvx[size_t(i)], sizeof(double)), 0) << i;
    }
    // Leaving out the last argument selects the default row sums. packed is still as it was built,
    // since the run above worked on its own copy.
    ASSERT_TRUE(solveLdlt(packed.data(), size_t(m), m, first.data(), b.data(), diag.data(),
                          fwd.data(), y.data()));
    // memcmp compares the bits themselves, so it also separates 0 from -0, which == would not.
    for (int i = 0; i < m; ++i)
        EXPECT_EQ(std::memcmp(&want[size_t(i)], &y[size_t(i)], sizeof(double)), 0) << i;
    // And it does solve the system.
    for (int i = 0; i < m; ++i) {
        // The residual is taken with the dense matrix. It would show a mistake shared by both
        // solvers, which the comparison of their bits cannot.
        double s = 0.0;
        for (int j = 0; j < m; ++j)
            s += dense[size_t(i * m + j)] * y[size_t(j)];
        EXPECT_NEAR(s, b[size_t(i)], 1e-12);
    }
}

} // namespace

TEST(DeclickerSolve, EnvelopeSolveMatchesTheDenseSolveBitForBit) {
    // Unknown positions with clusters and holes, band P = 6: a Toeplitz section as in a frame.
    expectEnvelopeSolveMatchesDense({3, 4, 5, 9, 20, 21, 22, 23, 24, 31, 45, 46, 50, 51, 52, 60},
                                    {1.0, -1.3, 0.6, 0.2, -0.15, 0.05, 0.01});
    // A wide band (P = 40) with a long run of unknowns, so that many rows below each pivot
    // reach its column, plus scattered ones and a second, shorter run.
    std::vector<int> t;
    // 70 adjacent positions, then 5 scattered and 23 more, make 98 unknowns. No hole is wider than
    // 31, within the band of 40, so each part is still coupled to the next.
    for (int i = 50; i < 120; ++i)
        t.push_back(i);
    for (int i : {131, 140, 171, 172, 175})
        t.push_back(i);
    for (int i = 200; i < 223; ++i)
        t.push_back(i);
    std::vector<double> a = {1.0};
    // The coefficients alternate in sign and shrink quickly, which gives a smooth autocorrelation
    // over the full width of the band.
    for (int k = 1; k <= 40; ++k)
        a.push_back(0.9 * std::pow(-0.8, k) / k);
    expectEnvelopeSolveMatchesDense(t, a);
}

TEST(DeclickerSolve, ZeroPivotReportsSingularAndWritesNothing) {
    // [[1 1 0] [1 1 1] [0 1 1]]: the second pivot is exactly 1 - 1 = 0.
    std::vector<double> s = {1, 0, 0, 1, 1, 0, 0, 1, 1};
    // Row 2 begins at column 1 because its entry in column 0 is zero. The upper entries in s are
    // left at 0, so the matrix is given by its lower half.
    const int first[3] = {0, 0, 1};
    const double b[3] = {1, 2, 3};
    // The 7s would be overwritten by a solve that stored results before it noticed the zero pivot.
    double y[3] = {7, 7, 7}, diag[3], fwd[3];
    EXPECT_FALSE(solveLdlt(s.data(), 3, 3, first, b, diag, fwd, y));
    EXPECT_EQ(y[0], 7.0);
    EXPECT_EQ(y[2], 7.0);
}

TEST(DeclickerFrame, SingularSystemKeepsTheFrameSamples) {
    // r = (1, 1, 0): three adjacent unknowns give [[1 1 0] [1 1 1] [0 1 1]], whose second pivot
    // is exactly 0. The frame keeps its samples and the processor goes on working.
    DeclickProcessor p(2.0, 20, 2, 16); // P 2, N 16
    const double r[3] = {1.0, 1.0, 0.0};
    std::vector<double> x(16);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.1 * double(i);
    std::vector<int32_t> marks(16, 0);
    marks[6] = marks[7] = marks[8] = 1;
    const auto before = x;
    // interpolateWith() takes the autocorrelation from outside, which makes it possible to hand it
    // a singular system that a real signal would hardly produce.
    EXPECT_FALSE(p.interpolateWith(r, x.data(), marks.data()));
    EXPECT_EQ(x, before);
    EXPECT_EQ(p.singularFrames(), 1);
    // A regular system on the same frame is solved: r = (2, -1, 0) restores the straight line.
    const double ok[3] = {2.0, -1.0, 0.0};
    // A marked sample counts as unknown, so this wrong value must have no influence on the result.
    x[7] = 5.0;
    EXPECT_TRUE(p.interpolateWith(ok, x.data(), marks.data()));
    for (int i = 6; i <= 8; ++i)
        EXPECT_NEAR(x[size_t(i)], 0.1 * i, 1e-12);
}

TEST(DeclickerKernels, VectorSumsGiveThePlainLoopsBits) {
    // Frame and order pairs that leave every block size of the lags and of the outputs in play,
    // with the default order among them; the input spans a wide range of magnitudes.
    struct Case {
        int32_t N, P;
    };
    // The kernels work in blocks, so the pairs mix odd and even sizes, very small frames and
    // orders up to nearly half the frame to reach the leftover loops as well.
    const Case cases[] = {{16, 2},     {64, 8}, {97, 17},  {50, 24},    {256, 32},
                          {2416, 302}, {33, 1}, {400, 40}, {1000, 123}, {9, 2}};
    std::mt19937 gen(21);
    // Gives values from -0.5 up to 0.5, which keeps the exponent below between -2 and 2.
    auto uniform = [&] { return double(gen()) / 4294967296.0 - 0.5; };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "N " << c.N << ", P " << c.P);
        std::vector<double> x(size_t(c.N)), a(size_t(c.P) + 1);
        // With factors from 0.01 to 100 the rounding depends on the order of the additions, so a
        // kernel that sums in another order would show different bits.
        for (size_t n = 0; n < x.size(); ++n)
            x[n] = uniform() * std::pow(10.0, 4.0 * uniform());
        a[0] = 1.0;
        for (size_t j = 1; j < a.size(); ++j)
            a[j] = uniform() / double(j);
        // Different fill values make sure that a lag skipped by a kernel shows up as a difference
        // and not as equal leftovers.
        std::vector<double> plainR(a.size(), -1.0), fastR(a.size(), -2.0);
        declick::autocorrelationPlain(x.data(), c.N, c.P, plainR.data());
        declick::autocorrelationSse2(x.data(), c.N, c.P, fastR.data());
        EXPECT_EQ(0, std::memcmp(plainR.data(), fastR.data(), plainR.size() * sizeof(double)));
        // The errors start from 0 on both sides, so entries that need samples before the frame
        // compare equal if they are left alone.
        std::vector<double> plainE(x.size(), 0.0), fastE(x.size(), 0.0);
        declick::predictionErrorPlain(a.data(), x.data(), c.N, c.P, plainE.data());
        declick::predictionErrorSse2(a.data(), x.data(), c.N, c.P, fastE.data());
        EXPECT_EQ(0, std::memcmp(plainE.data(), fastE.data(), plainE.size() * sizeof(double)));
        // Without AVX the case ends here, after its SSE2 comparison, and the loop goes on with the
        // next pair.
        if (!queryCpuFeatures().avx)
            continue;
        std::vector<double> avxR(a.size(), -3.0), avxE(x.size(), 0.0);
        declick::autocorrelationAvx(x.data(), c.N, c.P, avxR.data());
        declick::predictionErrorAvx(a.data(), x.data(), c.N, c.P, avxE.data());
        EXPECT_EQ(0, std::memcmp(plainR.data(), avxR.data(), plainR.size() * sizeof(double)));
        EXPECT_EQ(0, std::memcmp(plainE.data(), avxE.data(), plainE.size() * sizeof(double)));
    }
}
