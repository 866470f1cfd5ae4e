// The beat tracker's arithmetic, bit for bit, against a plain model of the same steps: a changed
// summation order, a float where a double belongs or a changed tie rule in the period tracking, the
// beat placement, the tempo estimate or the onset values shows up here even when the tempo found
// stays the same.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/beat/beat_tracking.h"
#include "analysis/beat/onset_function.h"
#include "analysis/fft/real_fft.h"

namespace model {

// Each row's divisor gets this added, so an all-zero row divides by 8e-7 and stays zero instead of
// becoming NaN.
constexpr double kEps = 8e-7;
constexpr double kInvBetaSquared = 0.00054083288263926451;     // 1 / 43^2
constexpr double kHalfInvBetaSquared = 0.00027041644131963225; // 1 / (2 * 43^2)

// Rayleigh weighting of the periods.
double weight(int i) {
    // The argument is the period in onset steps. Period 0 gets weight 0, and the curve rises to
    // its top at 43 before falling off.
    return i * kInvBetaSquared * std::exp(-double(i) * i * kHalfInvBetaSquared);
}

// Likelihood of moving between two periods from one window to the next: a Gaussian with a
// deviation of 8 steps, since 2 * 8 * 8 = 128. A change of 8 gives exp(-0.5), about 0.61. Periods
// outside 20 .. 107 can be neither left nor entered.
double transition(int j, int i) {
    if (i < 20 || i > 107 || j < 20 || j > 107)
        return 0.0;
    return std::exp(-double(j - i) * (j - i) / 128);
}

void subtractLocalMean(std::vector<double>& x) {
    const int L = int(x.size());
    // The means go to their own buffer because each window reaches back over 8 earlier elements,
    // which must still hold their input values when they are summed.
    std::vector<double> m(x.size());
    for (int i = 0; i < L; ++i) {
        // The window has 16 values in the middle and is cut at the ends, where the divisor shrinks
        // with it: for L = 512, index 0 averages 0 .. 7 (8 values) and index 511 averages 503 ..
        // 511 (9 values).
        const int lo = std::max(0, i - 8), hi = std::min(L - 1, i + 7);
        double s = 0;
        for (int k = lo; k <= hi; ++k)
            s += x[size_t(k)];
        m[size_t(i)] = s / (hi - lo + 1);
    }
    for (int i = 0; i < L; ++i)
        x[size_t(i)] = std::max(0.0, x[size_t(i)] - m[size_t(i)]);
}

// Turns one window of onset values into a score for each of 128 periods. The pointer must have 512
// readable values behind it; they are copied, so the caller's data stays unchanged.
std::vector<double> salience(const double* w) {
    std::vector<double> x(w, w + 512);
    subtractLocalMean(x);
    std::vector<double> acf(512);
    for (int lag = 0; lag < 512; ++lag) {
        double s = 0;
        for (int n = 0; n < 512 - lag; ++n)
            s += x[size_t(n)] * x[size_t(n + lag)];
        // Dividing by the number of products keeps long lags comparable with short ones: lag 0
        // sums 512 products, lag 511 just one.
        acf[size_t(lag)] = s / (512 - lag);
    }
    std::vector<double> r(128, 0.0);
    // Element tau - 1 collects the autocorrelation around one to four times its own lag, with 2a -
    // 1 lags in group a and a divisor to match. The highest index read is 4 * 127 + 3 - 1 = 510,
    // inside the 512 values. Elements 0 and 127 receive nothing here. The nesting order fixes the
    // order of the additions and with it the last bits.
    for (int tau = 2; tau <= 127; ++tau)
        for (int a = 1; a <= 4; ++a)
            for (int b = 1 - a; b <= a - 1; ++b)
                r[size_t(tau - 1)] += acf[size_t(a * tau + b - 1)] * weight(tau - 1) / (2 * a - 1);
    subtractLocalMean(r);
    for (double& v : r)
        v += kEps;
    // The sum runs over values that already include kEps and gets kEps once more as divisor, so
    // the scores add up to slightly less than 1.
    double s = 0;
    for (double v : r)
        s += v;
    for (double& v : r)
        v /= s + kEps;
    return r;
}

// Unlike the end of salience, nothing is added to the elements themselves, so a zero stays exactly
// zero.
void normalise(std::vector<double>& v) {
    double s = 0;
    for (double x : v)
        s += x;
    for (double& x : v)
        x /= s + kEps;
}

// Finds the most likely sequence of periods, one per window, by dynamic programming, then spreads
// it over the onset steps. The result has as many elements as the input, or none when there are
// fewer than two windows.
std::vector<double> trackPeriods(const std::vector<double>& d) {
    const int N = int(d.size());
    std::vector<std::vector<double>> s;
    // The comparison is strict, so a window ending exactly at the last value is left out: 640
    // values give one window, 641 give two.
    for (int start = 0; start + 512 < N; start += 128)
        s.push_back(salience(&d[size_t(start)]));
    const int T = int(s.size());
    if (T < 2)
        return {};
    std::vector<std::vector<double>> delta(size_t(T), std::vector<double>(128));
    std::vector<std::vector<int>> psi(size_t(T), std::vector<int>(128, 0));
    // The first window has no predecessor, so the Rayleigh weight stands in as the prior for each
    // period.
    for (int j = 0; j < 128; ++j)
        delta[0][size_t(j)] = weight(j) * s[0][size_t(j)];
    normalise(delta[0]);
    for (int t = 1; t < T; ++t) {
        for (int j = 0; j < 128; ++j) {
            // Starting from 0 with a strict comparison means that ties keep the lowest
            // predecessor, and that a period nothing can reach gets score 0 and predecessor 0.
            double best = 0;
            int at = 0;
            for (int i = 0; i < 128; ++i) {
                const double c = delta[size_t(t - 1)][size_t(i)] * transition(j, i);
                if (c > best) {
                    best = c;
                    at = i;
                }
            }
            psi[size_t(t)][size_t(j)] = at;
            delta[size_t(t)][size_t(j)] = best * s[size_t(t)][size_t(j)];
        }
        // Scaling a whole row by one factor leaves its maxima where they are, and it keeps the
        // repeated products from shrinking towards zero over a long piece.
        normalise(delta[size_t(t)]);
    }
    // Zero-initialised, so a last row without a positive score ends the path in period 0.
    std::vector<int> path(static_cast<size_t>(T));
    double best = 0;
    for (int i = 0; i < 128; ++i)
        if (delta[size_t(T - 1)][size_t(i)] > best) {
            best = delta[size_t(T - 1)][size_t(i)];
            path[size_t(T - 1)] = i;
        }
    // Each row of psi names the best period in the window before it, so the path can only be read
    // from the end to the start.
    for (int t = T - 2; t >= 0; --t)
        path[size_t(t)] = psi[size_t(t + 1)][size_t(path[size_t(t + 1)])];
    std::vector<double> p(static_cast<size_t>(N));
    // The period of window t covers the 128 steps from t * 128. With 641 values two windows fill
    // steps 0 .. 255, and the loop below repeats the last period over the other 385.
    for (int t = 0; t < T; ++t)
        for (int j = 0; j < 128; ++j)
            p[size_t(t * 128 + j)] = path[size_t(t)];
    for (int k = T * 128; k < N; ++k)
        p[size_t(k)] = p[size_t(T * 128 - 1)];
    return p;
}

// Needs N >= p[N - 1], as the period tracker guarantees.
std::vector<double> placeBeats(const std::vector<double>& d, const std::vector<double>& p) {
    const int N = int(d.size());
    std::vector<double> cum(size_t(N), 0.0);
    std::vector<int> link(size_t(N), -1);
    for (int i = 0; i < N; ++i) {
        const double b = p[size_t(i)];
        // Predecessors are searched from two periods to about half a period back. For b = 43 the
        // offsets run from -86 to -21 and R is 86, so candidate j lies R - j steps back.
        const int earliest = int(std::trunc(-2 * b)), latest = int(std::floor(0.5 - 0.5 * b));
        const double R = std::floor(2 * b + 0.5);
        double best = 0;
        int at = 0;
        for (int j = 0; j < latest - earliest + 1; ++j) {
            // The weight is 1 at exactly one period and falls with the logarithm of the ratio, so
            // half and double the period are equally unlikely: 4 * ln 2 is about 2.77, which gives
            // about 0.021. With a period of 0 this becomes NaN; the comparison below then fails
            // and candidate 0 stays.
            const double w = std::exp(-0.5 * std::pow(4 * std::log((R - j) / b), 2));
            const int k = i + earliest + j;
            const double score = k >= 0 ? w * cum[size_t(k)] : 0.0;
            if (score > best) {
                best = score;
                at = j;
            }
        }
        // The factor is written 1 - 0.9 because in double that is not the same number as 0.1, and
        // the bits would differ.
        cum[size_t(i)] = 0.9 * best + (1 - 0.9) * d[size_t(i)];
        // Without a scoring candidate this points at the earliest offset, which is negative near
        // the start: step 10 with period 43 links to -76. The chain below treats that as its end.
        link[size_t(i)] = i + earliest + at;
    }
    const double bLast = p[size_t(N - 1)];
    // The last beat is searched within the final period only. N = 1000 with period 40 scans steps
    // 960 .. 999, and without a positive score x stays 0 and the beat falls on 960.
    const int K = int(std::trunc(N - bLast));
    double best = 0;
    int x = 0;
    for (int k = K; k < N; ++k)
        if (cum[size_t(k)] > best) {
            best = cum[size_t(k)];
            x = k - K;
        }
    const double s = std::trunc((x + N) - bLast);
    // A final period of 0 makes s equal to N, one past the end, hence the limit to N - 1.
    std::vector<int> beats{s < N ? int(s) : N - 1};
    // A link to step 0 or before it ends the chain without adding a beat. The second condition
    // stops at a step linked to itself, which a period of 0 produces and which would otherwise
    // loop forever.
    while (link[size_t(beats.back())] > 0 && link[size_t(beats.back())] != beats.back())
        beats.push_back(link[size_t(beats.back())]);
    std::reverse(beats.begin(), beats.end());
    return {beats.begin(), beats.end()};
}

double estimateTempo(const std::vector<double>& q, int rate, int minBpm, int maxBpm) {
    const size_t n = q.size();
    if (n < 2)
        return 0;
    // Up to 12 beats there is no 12-beat span to measure, so the average over the whole stretch is
    // returned as it is, without snapping or folding.
    if (n <= 12)
        return (n - 1) * 60.0 * rate / (q[n - 1] - q[0]);
    // Tempo over the 12 beats ending at beat i, rounded to hundredths so that nearly equal tempi
    // share a histogram key. At 44100 Hz, 264600 frames are 6 seconds and give 720 / 6 = 120.
    auto v = [&](size_t i) {
        return std::floor(720 / ((q[i] - q[i - 12]) / rate) * 100 + 0.5) / 100;
    };
    std::vector<double> list;
    std::map<double, int> histogram;
    for (size_t i = 12; i < n; ++i) {
        list.push_back(v(i));
        ++histogram[v(i)];
    }
    std::sort(list.begin(), list.end());
    const size_t c = list.size();
    const double M = c % 2 ? list[c / 2] : (list[c / 2 - 1] + list[c / 2]) / 2;
    double total = 0, weighted = 0;
    std::map<double, int> accepted;
    // Only tempi seen at least twice and within 1 BPM of the median form the consensus. The map
    // iterates in ascending order, which fixes the order of the summation.
    for (const auto& [key, count] : histogram)
        if (std::fabs(key - M) <= 1.0 && count > 1) {
            total += count;
            weighted += count * key;
            accepted[key] = count;
        }
    const double E = total > 0 ? weighted / total : M;
    // The float constant widened to double is slightly larger than 0.05, which decides borderline
    // cases.
    const double tol = double(0.05f);
    bool anchored = false;
    double start = 0, sum = 0;
    int k = 0, count = 0;
    for (size_t i = 12; i < n; ++i) {
        // Beats are skipped until one ends a 12-beat span that agrees with the consensus. The
        // start of that span becomes the fixed origin for the later measurements.
        if (!anchored) {
            if (!accepted.count(v(i)) || !(std::fabs(v(i) - E) < tol))
                continue;
            anchored = true;
            start = q[i - 12];
            k = 12;
        }
        const double u = 60.0 * k * rate / (q[i] - start);
        if (std::fabs(u - E) <= tol) {
            ++count;
            sum += u;
        }
        // The beat count advances for rejected tempi too, because k has to match the distance
        // between q[i] and the origin.
        ++k;
    }
    double R = count ? sum / count : E;
    if (std::fabs(std::floor(R + 0.5) - R) <= tol)
        R = std::floor(R + 0.5);
    if (R > 0 && minBpm >= 0 && maxBpm >= 0 && minBpm < maxBpm && (R < minBpm || R > maxBpm)) {
        // Halving comes first, then doubling, with no second check against the top: in a range of
        // 100 .. 120 a tempo of 90 ends at 180.
        while (R > maxBpm)
            R /= 2;
        while (R < minBpm)
            R *= 2;
    }
    return R;
}

} // namespace model

namespace {

bool sameBits(double a, double b) {
    // Comparing bytes tells 0.0 from -0.0 and accepts equal NaN patterns, neither of which ==
    // does.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

TEST(BeatModel, SalienceTrackingAndPlacementMatchBitForBit) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Pulses at assorted periods over a noise floor, and plain noise.
    struct Case {
        size_t length;
        double period; // 0: noise only
    };
    // 641 is the shortest length that yields two windows; the fractional period 61.5 puts the
    // pulses at uneven distances of 62 and 61 steps.
    for (const Case c : {Case{641, 43}, {900, 25}, {1100, 61.5}, {1300, 97}, {1000, 0}}) {
        SCOPED_TRACE(c.period);
        std::vector<double> d(c.length);
        for (size_t i = 0; i < d.size(); ++i) {
            d[i] = u(rng) * (c.period > 0 ? 0.3 : 1.0);
            if (c.period > 0 && std::fmod(double(i), c.period) < 1.0)
                d[i] += 1.0 + u(rng);
        }
        for (size_t start = 0; start + 512 <= d.size(); start += 128) {
            const std::vector<double> got = velotone::periodSalience(d.data() + start);
            const std::vector<double> want = model::salience(d.data() + start);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_TRUE(sameBits(got[i], want[i])) << "window at " << start << ", period " << i;
        }
        const std::vector<double> p = velotone::trackPeriods(d);
        // Both placements below receive the same periods, so a difference there can only come from
        // the placement itself.
        ASSERT_EQ(p, model::trackPeriods(d));
        EXPECT_EQ(velotone::placeBeats(d, p), model::placeBeats(d, p));
    }
    // Periods that change along the piece, short ones among them.
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        // N is at least 130 and the periods stay below 128, which meets the model's condition that
        // the last period fits into the input.
        const size_t N = 130 + rng() % 1500, segment = 1 + rng() % 200;
        std::vector<double> d(N), p(N);
        for (size_t i = 0; i < N; ++i) {
            d[i] = rng() % 4 == 0 ? double(rng() % 1000) / 100 : 0.0;
            // Every fourth trial draws periods of 0 to 2 only, reaching the NaN weights and the
            // links from a step to itself.
            p[i] = i % segment == 0 ? double(trial % 4 == 0 ? rng() % 3 : rng() % 128) : p[i - 1];
        }
        EXPECT_EQ(velotone::placeBeats(d, p), model::placeBeats(d, p));
    }
}

TEST(BeatModel, TempoEstimateMatchesBitForBit) {
    std::mt19937 rng(2);
    // The pair of zeros switches folding off, and 100 .. 120 is narrower than a factor of two, so
    // folding can overshoot it.
    const std::pair<int, int> ranges[] = {{60, 180}, {0, 0}, {100, 120}, {80, 160}};
    for (int trial = 0; trial < 400; ++trial) {
        // Between 2 and 61 beats, so both the plain average and the 12-beat path are taken.
        const size_t n = 2 + rng() % 60;
        const double spacing = 10000 + rng() % 30000;
        std::vector<double> q;
        double pos = rng() % 1000;
        for (size_t i = 0; i < n; ++i) {
            q.push_back(pos);
            // Jitter of up to 100 frames, and now and then a skipped beat.
            pos += spacing + double(int(rng() % 200) - 100) +
                   (trial % 3 != 0 && rng() % 7 == 0 ? 3000.0 : 0.0);
        }
        for (int rate : {44100, 48000}) {
            for (const auto& [lo, hi] : ranges) {
                const double got = velotone::estimateTempo(q, rate, lo, hi);
                const double want = model::estimateTempo(q, rate, lo, hi);
                ASSERT_TRUE(sameBits(got, want))
                    << "trial " << trial << ", " << rate << " Hz, " << lo << " .. " << hi << ": "
                    << got << " vs " << want;
            }
        }
    }
}

TEST(BeatModel, OnsetValuesMatchBitForBit) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (uint32_t N : {1024u, 1114u, 184u}) { // 44100, 48000 and 8000 Hz
        SCOPED_TRACE(N);
        velotone::OnsetFunction f(N);
        // The transform length is the largest power of two that fits: 1024 for 1024 and 1114, 128
        // for 184. Magnitudes from n / 2 up to N / 2 stay 0.
        uint32_t n = 1;
        while (n * 2 <= N)
            n *= 2;
        auto fft = velotone::createRealFft();
        fft->prepare(n);
        std::vector<float> w(N), previous(N / 2, 0.0f);
        // The window spans all N samples, not just the n transformed ones. Multiplying by the
        // reciprocal in float rounds differently from dividing by N.
        for (uint32_t i = 0; i < N; ++i)
            w[i] = 0.5f - 0.5f * std::cos((float(i) * (1.0f / float(N))) * 6.2831855f);
        for (int block = 0; block < 4; ++block) {
            std::vector<float> x(N), xw(N), re(n / 2 + 1), im(n / 2 + 1), mag(N / 2, 0.0f);
            for (float& v : x)
                v = block == 2 ? 0.0f : u(rng);
            for (uint32_t i = 0; i < N; ++i)
                xw[i] = w[i] * x[i];
            // Swapping the halves only flips the sign of odd bins, so the magnitudes are the same
            // in theory, but the rounding inside the transform changes.
            for (uint32_t k = 0; k < n / 2; ++k)
                std::swap(xw[k], xw[k + n / 2]);
            fft->forwardFloat(xw.data(), re.data(), im.data());
            for (uint32_t k = 0; k < n / 2; ++k)
                mag[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
            double want = 0;
            for (uint32_t k = 0; k < N / 2; ++k) {
                // The squares and their difference are formed in float and only then widened for
                // the root and the sum. The history carries over between blocks, so both sides
                // must see the blocks in the same order.
                want += std::sqrt(double(std::fabs(mag[k] * mag[k] - previous[k] * previous[k])));
                previous[k] = mag[k];
            }
            EXPECT_TRUE(sameBits(f.processFrame(x.data()), want)) << block;
        }
    }
}

// Values worked out by hand, so that a misreading shared by the model and the code is caught
// too.

TEST(BeatModel, WeightingIsARayleighCurveOfScale43) {
    EXPECT_EQ(model::kInvBetaSquared, 1.0 / (43.0 * 43.0));
    EXPECT_EQ(model::kHalfInvBetaSquared, 1.0 / (2.0 * 43.0 * 43.0));
    int peak = 0;
    for (int i = 1; i < velotone::kPeriodStates; ++i)
        if (model::weight(i) > model::weight(peak))
            peak = i;
    EXPECT_EQ(peak, 43); // about 120 BPM at 44.1 kHz with a hop of 512
    EXPECT_NEAR(model::weight(43), std::exp(-0.5) / 43.0, 1e-17);
}

TEST(BeatModel, WindowWithoutOnsetChangesHasUniformSalience) {
    // The local mean removes a constant completely, so only the EPS added to each of the 128
    // values is left, and the sum is taken after the addition: EPS / (128 EPS + EPS) each.
    const std::vector<double> flat(512, 1.0);
    const std::vector<double> s = velotone::periodSalience(flat.data());
    ASSERT_EQ(s.size(), 128u);
    for (size_t i = 0; i < s.size(); ++i)
        ASSERT_NEAR(s[i], 1.0 / 129.0, 1e-15) << i;
}

TEST(BeatModel, SalienceOfAnOnsetTrainPeaksAtItsPeriod) {
    for (int period : {30, 43, 60, 86}) {
        SCOPED_TRACE(period);
        std::vector<double> d(512, 0.0);
        for (size_t i = 5; i < d.size(); i += size_t(period))
            d[i] = 1.0;
        const std::vector<double> s = velotone::periodSalience(d.data());
        EXPECT_EQ(std::max_element(s.begin(), s.end()) - s.begin(), period);
        double sum = 0.0;
        for (double v : s)
            sum += v;
        // The divisor holds one extra EPS, so the sum is just under 1.
        EXPECT_NEAR(sum, 1.0, 1e-2);
    }
}

TEST(BeatModel, WithoutOnsetsBeatsFallTwoPeriodsApart) {
    // Every candidate scores 0, so the first-strict-maximum scan keeps candidate 0, the earliest
    // predecessor, 2 periods back. The last beat is N - period; the chain stops at the first
    // beat whose link is not above 0.
    const std::vector<double> silence(1000, 0.0);
    for (int period : {40, 25}) {
        SCOPED_TRACE(period);
        std::vector<double> expected;
        // Period 40 gives 960, 880 .. 80, where the next link is exactly 0; period 25 gives 975,
        // 925 .. 25, where it is -25. Both ways of ending the chain are covered.
        for (int b = 1000 - period; b > 0; b -= 2 * period)
            expected.insert(expected.begin(), double(b));
        EXPECT_EQ(velotone::placeBeats(silence, std::vector<double>(1000, double(period))),
                  expected);
    }
}
