/*
 * Turns a series of onset values into beat positions, and beat positions into one tempo.
 * trackPeriods scores overlapping windows with periodSalience and picks one period per window with
 * a Viterbi search. placeBeats needs those periods, one per onset step, and chains beats backwards
 * from the end of the series. estimateTempo works on sample positions, so the caller must convert
 * the onset steps in between. The two lookup tables are built on first use and constant
 * afterwards; nothing else is kept between calls.
 */
#include "analysis/beat/beat_tracking.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velotone {

namespace {

// Favours periods around 43 onset steps (120 beats per minute at 44100 Hz, hop 512).
const std::array<double, kPeriodStates>& periodWeights() {
    static const std::array<double, kPeriodStates> wv = [] {
        std::array<double, kPeriodStates> w{};
        for (int i = 0; i < kPeriodStates; ++i) {
            const double x = double(i);
            // The factors are 1/43² and 1/(2·43²), so the curve peaks at x = 43 and is 0 at x = 0.
            w[size_t(i)] = x * 0.00054083288263926451 * std::exp(-(x * x) * 0.00027041644131963225);
        }
        return w;
    }();
    return wv;
}

// Gaussian of standard deviation 8 between the periods 20 .. 107, zero elsewhere; [j][i].
const std::vector<double>& transitions() {
    static const std::vector<double> t = [] {
        // Pairs left at 0 bar the path from moving into or out of periods outside 20 .. 107.
        std::vector<double> m(size_t(kPeriodStates) * kPeriodStates, 0.0);
        for (int j = 20; j <= 107; ++j)
            for (int i = 20; i <= 107; ++i) {
                const double d = double(j - i);
                m[size_t(j) * kPeriodStates + size_t(i)] = std::exp(-(d * d) / 128.0);
            }
        return m;
    }();
    return t;
}

// First index of the largest value; starts from (0, 0), so nothing positive gives (0, 0).
struct Best {
    size_t index = 0;
    double value = 0.0;
};
Best firstMaximum(const double* x, size_t n) {
    Best b;
    for (size_t i = 0; i < n; ++i)
        if (x[i] > b.value)
            b = {i, x[i]};
    return b;
}

void normalise(double* x, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += x[i];
    // The small addend keeps an all-zero array at zero instead of dividing 0 by 0.
    const double div = sum + kBeatEps;
    for (size_t i = 0; i < n; ++i)
        x[i] /= div;
}

// The tolerance is the single-precision 0.05 widened.
constexpr double kTempoTolerance = 0.05000000074505806;

} // namespace

void subtractLocalMean(double* x, int length) {
    std::vector<double> mean(size_t(std::max(length, 0)));
    for (int i = 0; i < length; ++i) {
        const int lo = std::max(0, i - 8), hi = std::min(length - 1, i + 7);
        double sum = 0.0;
        for (int k = lo; k <= hi; ++k)
            sum += x[k];
        // Divides by the number of values really covered: at i = 0 that is 8, not 16. Means go to
        // a separate array so that later ones don't see values already reduced.
        mean[size_t(i)] = sum / double(hi - lo + 1);
    }
    for (int i = 0; i < length; ++i)
        x[i] = std::max(0.0, x[i] - mean[size_t(i)]);
}

std::vector<double> periodSalience(const double* window) {
    constexpr int L = kSalienceWindow;
    std::vector<double> x(window, window + L);
    subtractLocalMean(x.data(), L);
    std::vector<double> acf(L);
    for (int lag = 0; lag < L; ++lag) {
        double sum = 0.0;
        for (int n = 0; n < L - lag; ++n)
            sum += x[size_t(n)] * x[size_t(n + lag)];
        // Longer lags have fewer products, so dividing by their number keeps lags comparable.
        acf[size_t(lag)] = sum / double(L - lag);
    }
    const auto& wv = periodWeights();
    std::vector<double> r(kPeriodStates, 0.0);
    // Entry tau - 1 adds up the autocorrelation near one to four periods, each group averaged over
    // its 2a - 1 lags. For tau = 44, a = 1 reads lag 43 and a = 4 reads lags 172 .. 178. The
    // largest lag, at tau = 127, is 510, just inside the window.
    for (int tau = 2; tau < kPeriodStates; ++tau)
        for (int a = 1; a <= 4; ++a)
            for (int b = 1 - a; b <= a - 1; ++b)
                r[size_t(tau - 1)] +=
                    acf[size_t(a * tau + b - 1)] * wv[size_t(tau - 1)] / double(2 * a - 1);
    subtractLocalMean(r.data(), kPeriodStates);
    // Subtracting the mean leaves zeros; lifting them keeps one weak window from wiping out a
    // path's whole product in trackPeriods.
    for (double& v : r)
        v += kBeatEps;
    normalise(r.data(), r.size());
    return r;
}

std::vector<double> trackPeriods(const std::vector<double>& d) {
    const size_t N = d.size();
    constexpr size_t S = kPeriodStates;
    std::vector<std::vector<double>> salience;
    // The comparison is strict, so 512 values give no window and two windows need at least 641.
    for (size_t start = 0; start + kSalienceWindow < N; start += kSalienceHop)
        salience.push_back(periodSalience(d.data() + start));
    const size_t T = salience.size();
    if (T < 2)
        return {};

    const auto& wv = periodWeights();
    const auto& trans = transitions();
    std::vector<double> delta(T * S);
    std::vector<uint32_t> psi(T * S, 0);
    for (size_t j = 0; j < S; ++j)
        delta[j] = wv[j] * salience[0][j];
    // Rescaled after each window, since the products would otherwise shrink towards zero over a
    // long input. The scaling doesn't change which state wins.
    normalise(delta.data(), S);
    std::vector<double> cand(S);
    for (size_t t = 1; t < T; ++t) {
        const double* prev = delta.data() + (t - 1) * S;
        for (size_t j = 0; j < S; ++j) {
            const double* row = trans.data() + j * S;
            for (size_t i = 0; i < S; ++i)
                cand[i] = prev[i] * row[i];
            const Best b = firstMaximum(cand.data(), S);
            // Remembers the best previous state for the backward pass; it is 0 if no candidate was
            // positive.
            psi[t * S + j] = uint32_t(b.index);
            delta[t * S + j] = b.value * salience[t][j];
        }
        normalise(delta.data() + t * S, S);
    }

    std::vector<size_t> path(T);
    path[T - 1] = firstMaximum(delta.data() + (T - 1) * S, S).index;
    // Starts at T - 2 and runs down to 0, each step following the link stored for the window after
    // it.
    for (size_t t = T - 1; t-- > 0;)
        path[t] = psi[(t + 1) * S + path[t + 1]];

    std::vector<double> p(N);
    // Window t supplies steps t * 128 onwards. This relies on kSalienceHop being equal to
    // kPeriodStates; steps past the last block repeat the last period.
    for (size_t t = 0; t < T; ++t)
        for (size_t j = 0; j < S; ++j)
            p[t * S + j] = double(path[t]);
    for (size_t k = T * S; k < N; ++k)
        p[k] = p[T * S - 1];
    return p;
}

std::vector<double> placeBeats(const std::vector<double>& d, const std::vector<double>& p) {
    const size_t N = d.size();
    if (N == 0 || p.size() < N)
        return {};
    std::vector<double> cumulative(N, 0.0);
    std::vector<int64_t> backLink(N, -1);
    for (size_t i = 0; i < N; ++i) {
        const double b = p[i];
        // Predecessors are sought from two periods back to about half a period back: b = 43 gives
        // offsets -86 .. -21, so M is 66.
        const int64_t earliest = int64_t(std::trunc(-2.0 * b));
        const int64_t latest = int64_t(std::floor(0.5 - 0.5 * b));
        const int64_t M = latest - earliest + 1;
        const double R = std::floor(2.0 * b + 0.5);
        Best best;
        for (int64_t j = 0; j < M; ++j) {
            // R - j is the distance back in steps. The weight is 1 at exactly one period (j = 43
            // for b = 43) and falls with the log of the ratio, so half and double distances count
            // equally. With b = 0 the ratio is NaN, which fails the comparison below.
            const double lr = 4.0 * std::log((R - double(j)) / b);
            const double w = std::exp(-0.5 * (lr * lr));
            const int64_t at = int64_t(i) + earliest + j;
            // Predecessors lie at or before i; a period of 0 points at i itself, still zero.
            const double score = at >= 0 && at < int64_t(N) ? w * cumulative[size_t(at)] : 0.0;
            if (score > best.value)
                best = {size_t(j), score};
        }
        cumulative[i] = 0.9 * best.value + 0.09999999999999998 * d[i];
        // Without a positive score the index is 0, so the link goes two periods back and may be
        // negative near the start.
        backLink[i] = int64_t(i) + earliest + int64_t(best.index);
    }

    const double bLast = p[N - 1];
    // The last beat is the best step within the final period: N = 1000 and bLast = 43 search 957
    // .. 999. An offset outside the series falls back to N - 1.
    const double k = std::trunc(double(N) - bLast);
    const size_t K = k <= 0.0 ? 0 : std::min(N, size_t(k));
    const size_t x = firstMaximum(cumulative.data() + K, N - K).index;
    const double s = std::trunc((double(x) + double(N)) - bLast);
    size_t start = s >= 0.0 && s < double(N) ? size_t(s) : N - 1;

    std::vector<double> beats{double(start)};
    // A link of 0 or less ends the chain without being added; a link to itself, from a period of
    // 0, would otherwise loop forever.
    for (int64_t last = int64_t(start); backLink[size_t(last)] > 0;) {
        const int64_t link = backLink[size_t(last)];
        if (link == last || link >= int64_t(N))
            break;
        beats.push_back(double(link));
        last = link;
    }
    std::reverse(beats.begin(), beats.end());
    return beats;
}

Timestamp framesToTimestamp(uint32_t frame, int32_t sampleRate) {
    Timestamp t;
    if (sampleRate <= 0)
        return t;
    const int64_t sec = int64_t(frame) / sampleRate;
    t.sec = int32_t(sec);
    t.nsec = int32_t(std::trunc(double(int64_t(frame) - sec * sampleRate) * 1e9 / sampleRate));
    return t;
}

int32_t timestampToFrames(Timestamp t, int32_t sampleRate) {
    // The extra nanosecond undoes the truncation in framesToTimestamp. Frame 1 at 44100 Hz is
    // stored as 22675 ns, which alone would give 0.99997 and truncate to 0.
    const double f =
        std::trunc((double(t.sec) + double(int64_t(t.nsec) + 1) * 1e-9) * double(sampleRate));
    // Clamped first, because converting an out-of-range double to int32_t is undefined.
    if (!(f > -2147483648.0))
        return INT32_MIN;
    if (f > 2147483647.0)
        return INT32_MAX;
    return int32_t(f);
}

double estimateTempo(const std::vector<double>& q, int32_t sampleRate, int32_t minBpm,
                     int32_t maxBpm) {
    const size_t n = q.size();
    if (n < 2)
        return 0.0;
    const double rate = double(sampleRate);
    // Too few positions for a twelve-beat span: returns the plain average, neither rounded nor
    // folded.
    if (n <= 12)
        return double(n - 1) * 60.0 * rate / (q[n - 1] - q[0]);

    auto twelveBeatTempo = [&](size_t i) {
        // Twelve intervals lasting 6 s give 720 / 6 = 120. Rounding to 0.01 lets nearly equal
        // tempos fall on the same key when counted.
        return std::floor(720.0 / ((q[i] - q[i - 12]) / rate) * 100.0 + 0.5) / 100.0;
    };
    std::vector<double> tempos;
    for (size_t i = 12; i < n; ++i)
        tempos.push_back(twelveBeatTempo(i));
    // Sorted, the list is also the histogram: runs of equal values in ascending order.
    std::sort(tempos.begin(), tempos.end());
    const size_t c = tempos.size();
    const double median = c % 2 == 1 ? tempos[c / 2] : (tempos[c / 2 - 1] + tempos[c / 2]) / 2.0;

    std::vector<double> accepted; // ascending
    double total = 0.0, weighted = 0.0;
    for (size_t i = 0; i < c;) {
        const double key = tempos[i];
        size_t j = i;
        while (j < c && tempos[j] == key)
            ++j;
        const int count = int(j - i);
        // Tempos seen once or more than 1 from the median are left out as outliers.
        if (std::fabs(key - median) <= 1.0 && count > 1) {
            total += count;
            weighted += count * key;
            accepted.push_back(key);
        }
        i = j;
    }
    const double E = total > 0.0 ? weighted / total : median;

    bool anchored = false;
    double anchor = 0.0, sum = 0.0;
    int accepts = 0, k = 0;
    for (size_t i = 12; i < n; ++i) {
        if (!anchored) {
            const double v = twelveBeatTempo(i);
            if (!std::binary_search(accepted.begin(), accepted.end(), v) ||
                !(std::fabs(v - E) < kTempoTolerance))
                continue;
            anchored = true;
            anchor = q[i - 12];
            k = 12;
        }
        // Averages over all k intervals since the anchor, so jitter in single beats matters less
        // as k grows. k advances even when u is rejected, keeping it equal to the number of
        // intervals.
        const double u = 60.0 * k * rate / (q[i] - anchor);
        if (std::fabs(u - E) <= kTempoTolerance) {
            ++accepts;
            sum += u;
        }
        ++k;
    }
    double R = accepts > 0 ? sum / accepts : E;

    // Snaps to a whole number when close: 119.97 becomes 120, while 119.9 stays.
    const double r = std::floor(R + 0.5);
    if (std::fabs(r - R) <= kTempoTolerance)
        R = r;

    // Octave folding; a non-finite estimate would never leave the loops.
    if (R > 0.0 && std::isfinite(R) && minBpm >= 0 && maxBpm >= 0 && minBpm < maxBpm &&
        (R < minBpm || R > maxBpm)) {
        while (R > maxBpm)
            R /= 2.0;
        // For example, 70 with a range of 100 .. 180 becomes 140.
        while (R < minBpm)
            R *= 2.0;
    }
    return R;
}

} // namespace velotone
