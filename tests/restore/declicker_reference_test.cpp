// The declicker against a plain, direct implementation of its steps: full N x N system and
// factor, every sum over all of its terms, membership by binary search. Streams with clicks must
// come out bit for bit the same.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "restore/declicker.h"
#include "support/signals.h"
#include "velotone/velotone.h"

using namespace velotone;
using testsupport::bitEqual;

namespace {

// One channel of the reference. block() appends N samples to inputBuffer, stepAndMove() repairs
// one frame and shifts the buffer by a hop, and emit() hands out N samples once four hops have
// been overlap-added. drain() runs the same steps on zeros to bring out what is still held.
struct RefProcessor {
    double threshold;
    int maxGap, P, N, hop;
    // Both flags act once in the life of the processor. drain() does not set them again, so a
    // stream continued after a flush gets no mirrored block.
    bool skipFirstBlock = true, mirrorFirstBlock = true;
    // inputCount starts at N because block() puts the mirrored first block in front of the real
    // samples. frameIndex counts frames since the last emit and gives the place of a frame in the
    // accumulator.
    int inputCount, outputCount = 0, frameIndex = 0;
    std::vector<double> window, outputAccumulator, inputBuffer, e, a, R, work, r, system, factor, D,
        z, rhs, y;
    std::vector<int> marks, t;
    bool singular = false;
    long solved = 0, largest = 0; // unknowns solved in all, and in the largest frame

    // N is cut to a multiple of 4 so that four hops make exactly one block. Order 302 with block
    // 2416 gives N 2416 and hop 604.
    RefProcessor(double threshold_, int maxGap_, int order, int block)
        : threshold(threshold_), maxGap(maxGap_), P(order), N((block / 4) * 4), hop(N / 4),
          inputCount(N) {
        // A Hamming window divided by 2.16. Of four copies set N / 4 apart the cosines cancel and
        // the constants add to 4 * 0.25 = 1, so overlapping frames restore the level without
        // further scaling.
        window.resize(size_t(N));
        for (int n = 0; n < N; ++n)
            window[size_t(n)] = 0.25 - 0.21296296296296294 * std::cos(2.0 * M_PI * n / N);
        outputAccumulator.assign(2 * size_t(N), 0.0);
        inputBuffer.assign(2 * size_t(N), 0.0);
        // Both matrices keep a row stride of N whatever the number of unknowns. There are at most
        // N - 2P unknowns, so they fit.
        system.assign(size_t(N) * size_t(N), 0.0);
        factor.assign(size_t(N) * size_t(N), 0.0);
    }

    // Needs t in ascending order, which frame() ensures by collecting positions from low to high.
    bool isUnknown(int pos) const { return std::binary_search(t.begin(), t.end(), pos); }

    // Works on x in place: fits an AR model of order P, marks samples whose prediction error is
    // too large, solves for them and adds the windowed result to the accumulator.
    void frame(double* x) {
        e.assign(size_t(N), 0.0);
        marks.assign(size_t(N), 0);
        a.assign(size_t(P) + 1, 0.0);
        R.assign(size_t(P) + 1, 0.0);
        // Lag k has N - k products, but each sum is scaled by the same 1 / N. The product with 1.0
        // / N must not become a division by N, as the rounding could differ in the last bit.
        for (int k = 0; k <= P; ++k) {
            double s = 0.0;
            for (int n = 0; n <= N - 1 - k; ++n)
                s += x[n] * x[n + k];
            R[size_t(k)] = (1.0 / N) * s;
        }
        // Levinson-Durbin recursion for the filter c. In an all-zero frame R[0] is 0 and k1
        // becomes NaN. This spreads to sigma, where each comparison with NaN is false, so nothing
        // is marked and the frame passes through.
        std::vector<double> c(size_t(P), 0.0);
        const double k1 = -R[1] / R[0];
        c[0] = k1;
        double E = (1.0 - k1 * k1) * R[0];
        for (int m = 1; m <= P - 1; ++m) {
            double s = 0.0;
            for (int i = 0; i < m; ++i)
                s += c[size_t(i)] * R[size_t(m - i)];
            const double km = -(R[size_t(m + 1)] + s) / E;
            // The update reads c from both ends, at i and at m - 1 - i, so the new values go to a
            // copy. Updating in place would mix old and new coefficients.
            std::vector<double> cn(c);
            for (int i = 0; i < m; ++i)
                cn[size_t(i)] = c[size_t(i)] + km * c[size_t(m - 1 - i)];
            cn[size_t(m)] = km;
            c = cn;
            E *= (1.0 - km * km);
        }
        a[0] = 1.0;
        for (int i = 0; i < P; ++i)
            a[size_t(i) + 1] = c[size_t(i)];
        // E is what remains of the signal power after prediction, so its root is the typical size
        // of the prediction error against which each sample is judged.
        const double sigma = std::sqrt(E);
        // The error needs P earlier samples, so the first P entries stay 0.
        for (int n = P; n < N; ++n) {
            double s = 0.0;
            for (int j = 0; j <= P; ++j)
                s += a[size_t(j)] * x[n - j];
            e[size_t(n)] = s;
        }
        for (int n = 0; n < N; ++n)
            marks[size_t(n)] = std::fabs(e[size_t(n)]) > threshold * sigma ? 1 : 0;
        // p is the last marked position. Marks at 10 and 25 with maxGap 20 are 15 apart, so 11 to
        // 24 are marked too; marks at 10 and 35 are 25 apart and stay separate.
        int p = -1;
        for (int n = 0; n < N; ++n)
            if (marks[size_t(n)]) {
                if (p >= 0 && n - p > 1 && n - p <= maxGap)
                    for (int k = p + 1; k < n; ++k)
                        marks[size_t(k)] = 1;
                p = n;
            }
        // Removing the marks at both ends keeps every unknown at least P samples from the frame
        // border, so interpolate() can read x[pos - P] to x[pos + P] without leaving the frame.
        // With a negative threshold the first P zeros of e are marked too and are cleared here.
        for (int n = 0; n < P; ++n)
            marks[size_t(n)] = marks[size_t(N - 1 - n)] = 0;
        t.clear();
        for (int n = P; n < N - P; ++n)
            if (marks[size_t(n)])
                t.push_back(n);
        if (!t.empty())
            interpolate(x);
        for (int n = 0; n < N; ++n)
            outputAccumulator[size_t(frameIndex * hop + n)] += window[size_t(n)] * x[n];
    }

    // Chooses the unknown samples so that the squared prediction error is smallest, with the known
    // samples held fixed. This gives a symmetric linear system, solved here by an LDL^T
    // factorisation.
    void interpolate(double* x) {
        const int m = int(t.size());
        solved += m;
        largest = std::max(largest, long(m));
        // The autocorrelation of the filter, not of the signal. It supplies all coefficients of
        // the system.
        r.assign(size_t(P) + 1, 0.0);
        for (int k = 0; k <= P; ++k) {
            double s = 0.0;
            for (int i = k; i <= P; ++i)
                s += a[size_t(i)] * a[size_t(i - k)];
            r[size_t(k)] = s;
        }
        auto S = [&](int i, int j) -> double& { return system[size_t(i) * size_t(N) + size_t(j)]; };
        auto L = [&](int i, int j) -> double& { return factor[size_t(i) * size_t(N) + size_t(j)]; };
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j) {
                // The coefficient depends on the distance between two unknowns alone and is 0
                // beyond P, so far apart clicks do not influence each other directly.
                const int d = std::abs(t[size_t(i)] - t[size_t(j)]);
                S(i, j) = d <= P ? r[size_t(d)] : 0.0;
            }
        // Known neighbours go to the right-hand side. Unknown ones are left out because the matrix
        // already covers them, so their damaged values have no effect.
        rhs.assign(size_t(m), 0.0);
        for (int i = 0; i < m; ++i) {
            double s = 0.0;
            for (int u = -P; u <= P; ++u) {
                const int pos = t[size_t(i)] - u;
                if (!isUnknown(pos))
                    s += r[size_t(std::abs(u))] * x[pos];
            }
            rhs[size_t(i)] = -s;
        }
        D.assign(size_t(m), 0.0);
        z.assign(size_t(m), 0.0);
        y.assign(size_t(m), 0.0);
        for (int i = 0; i < m; ++i) {
            double s = 0.0;
            for (int k = 0; k < i; ++k)
                s += L(i, k) * L(i, k) * D[size_t(k)];
            D[size_t(i)] = S(i, i) - s;
            // An exact test against zero, made before any sample is written, so giving up leaves
            // the whole frame as it was.
            if (D[size_t(i)] == 0.0) {
                singular = true;
                return; // the samples stay as they are
            }
            // factor is not cleared between frames. Entries below the diagonal are written here
            // before a later row or solve reads them, so old contents do no harm.
            for (int j = i + 1; j < m; ++j) {
                double s2 = 0.0;
                for (int k = 0; k < i; ++k)
                    s2 += L(j, k) * L(i, k) * D[size_t(k)];
                L(j, i) = (S(j, i) - s2) / D[size_t(i)];
            }
        }
        for (int i = 0; i < m; ++i) {
            double s = 0.0;
            for (int k = 0; k < i; ++k)
                s += L(i, k) * z[size_t(k)];
            z[size_t(i)] = rhs[size_t(i)] - s;
        }
        // Solves D and the transposed factor in one backward pass. The factor has an implied
        // diagonal of 1, so z / D is the one division.
        for (int i = m - 1; i >= 0; --i) {
            double s = 0.0;
            for (int k = i + 1; k < m; ++k)
                s += L(k, i) * y[size_t(k)];
            y[size_t(i)] = z[size_t(i)] / D[size_t(i)] - s;
        }
        for (int i = 0; i < m; ++i)
            x[t[size_t(i)]] = y[size_t(i)];
    }

    void stepAndMove() {
        // The frame is repaired inside inputBuffer itself, so after the shift the next three
        // overlapping frames analyse samples that are already repaired.
        frame(inputBuffer.data());
        inputCount -= hop;
        frameIndex += 1;
        outputCount += hop;
        std::copy(inputBuffer.begin() + hop, inputBuffer.end(), inputBuffer.begin());
    }

    void emit(float* out) {
        // Four frames reach no further than 3 * hop + N = 2N - hop. The first N sums are complete,
        // and the N - hop behind them move to the front to receive the following frames.
        for (int i = 0; i < N; ++i)
            out[i] = float(outputAccumulator[size_t(i)]);
        std::copy(outputAccumulator.begin() + N, outputAccumulator.begin() + (2 * N - hop),
                  outputAccumulator.begin());
        std::fill(outputAccumulator.begin() + (N - hop), outputAccumulator.begin() + (2 * N), 0.0);
        outputCount = frameIndex = 0;
    }

    int block(const float* x, float* out) {
        if (mirrorFirstBlock) {
            // The first block is put before itself in reversed order, so frames that reach back
            // before the first sample find related signal there and not silence.
            for (int j = 0; j < N; ++j)
                inputBuffer[size_t(j)] = double(x[N - 1 - j]);
            mirrorFirstBlock = false;
        }
        for (int j = 0; j < N; ++j)
            inputBuffer[size_t(inputCount + j)] = double(x[j]);
        inputCount += N;
        if (inputCount < N)
            return 0;
        int produced = 0;
        std::vector<float> scratch(static_cast<size_t>(N));
        // The first call starts with 2N samples and runs five steps, later calls start with 1.75N
        // and run four. Both leave 0.75N samples and one hop of output, which is the state drain()
        // starts from.
        while (inputCount >= N) {
            stepAndMove();
            if (outputCount == N) {
                if (!skipFirstBlock) {
                    emit(out);
                    produced = N;
                } else {
                    // The first N output samples belong to the mirrored block. They are still
                    // emitted, into scratch, so that the accumulator moves on.
                    emit(scratch.data());
                }
                skipFirstBlock = false;
            }
        }
        return produced;
    }

    int drain(float* out) {
        if (outputCount == 0)
            return 0;
        // From 0.75N samples and one hop of output, three steps complete the block and leave
        // inputCount at 0. The zeros are written anew for each step because the shift leaves old
        // samples behind the valid ones.
        do {
            if (inputCount < 0)
                inputCount = 0;
            std::fill(inputBuffer.begin() + inputCount, inputBuffer.begin() + inputCount + N, 0.0);
            stepAndMove();
        } while (outputCount != N);
        emit(out);
        return N;
    }
};

// The handle level: pending block, de-interleaving, flush arithmetic.
struct RefDeclicker {
    int C, N;
    std::vector<RefProcessor> procs;
    std::vector<float> pending;
    int pendingCount = 0;

    RefDeclicker(int channels, double threshold, int maxGap, int q) : C(channels) {
        // q 10 gives order 32 and a block of 256, q 0 gives order 2 and a block of 16.
        const int order = 3 * q + 2;
        for (int c = 0; c < C; ++c)
            procs.emplace_back(threshold, maxGap, order, 8 * order);
        N = procs[0].N;
        pending.assign(size_t(N) * size_t(C), 0.0f);
    }

    int runBlock(float* output) {
        int produced = 0;
        std::vector<float> in(static_cast<size_t>(N)), out(static_cast<size_t>(N));
        for (int c = 0; c < C; ++c) {
            for (int i = 0; i < N; ++i)
                in[size_t(i)] = pending[size_t(i * C + c)];
            // All channels have seen the same number of blocks, so each returns the same count and
            // the last one can stand for all.
            produced = procs[size_t(c)].block(in.data(), out.data());
            for (int i = 0; i < produced; ++i)
                output[i * C + c] = out[size_t(i)];
        }
        return produced;
    }

    int process(const float* input, float* output, int frames) {
        int produced = 0;
        for (int s = 0; s < frames * C; ++s) {
            pending[size_t(pendingCount++)] = input[s];
            if (pendingCount == N * C) {
                // Reset before the block runs, so the next sample starts a new block. runBlock()
                // reads the full block whatever the count says.
                pendingCount = 0;
                produced += runBlock(output + produced * C);
            }
        }
        return produced;
    }

    int flush(const float* padding, float* output) {
        int padFrames = 0, produced1 = 0, produced2 = 0;
        if (pendingCount > 0) {
            for (int s = pendingCount; s < N * C; ++s)
                pending[size_t(s)] = padding[s - pendingCount];
            // The number of frames taken from the padding. With N 256 and 100 mono samples pending
            // it is 156; as a first block this gives no output, drain() gives 256, and 256 - 156 =
            // 100 frames are reported.
            padFrames = N - pendingCount / C;
            pendingCount = 0;
            produced1 = runBlock(output);
            output += produced1 * C;
        }
        std::vector<float> out(static_cast<size_t>(N));
        for (int c = 0; c < C; ++c) {
            const int n = procs[size_t(c)].drain(out.data());
            for (int i = 0; i < n; ++i)
                output[i * C + c] = out[size_t(i)];
            if (n)
                produced2 = n;
        }
        return produced1 + produced2 - padFrames;
    }

    long solved() const {
        long n = 0;
        for (const RefProcessor& p : procs)
            n += p.solved;
        return n;
    }
    long largest() const {
        long n = 0;
        for (const RefProcessor& p : procs)
            n = std::max(n, p.largest);
        return n;
    }
    bool anySingular() const {
        return std::any_of(procs.begin(), procs.end(),
                           [](const RefProcessor& p) { return p.singular; });
    }
};

struct Case {
    const char* name;
    int channels, q, maxGap;
    float threshold;
    int frames;
    std::vector<int> pieces;
    uint32_t seed;
};

// Music-like audio with noise, scattered single spikes, short bursts and crackle.
std::vector<float> clickySignal(int channels, int frames, uint32_t seed) {
    std::vector<float> x = testsupport::musicLike(44100.0, size_t(frames), channels, seed);
    std::vector<float> n = testsupport::noise(x.size(), 0.01, seed + 7);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.6f * x[i] + n[i];
    std::mt19937 rng(seed);
    // A burst has at most 30 samples and starts no later than frames - 40, so it ends inside the
    // signal.
    std::uniform_int_distribution<int> pos(0, frames - 40), len(1, 30), ch(0, channels - 1);
    std::uniform_real_distribution<float> amp(-0.9f, 0.9f);
    for (int k = 0; k < frames / 150; ++k) {
        const int at = pos(rng), l = k % 3 == 0 ? len(rng) : 1, c = ch(rng);
        for (int i = 0; i < l; ++i)
            x[size_t(at + i) * size_t(channels) + size_t(c)] += amp(rng);
    }
    return x;
}

} // namespace

TEST(DeclickerReference, StreamsMatchTheDirectImplementationBitForBit) {
    // The orders run from 2 to 92. The negative threshold marks a whole frame with a valid model:
    // P 8 and N 64 leave 48 adjacent unknowns, the densest system for that size.
    const std::vector<Case> cases = {
        {"mono q10", 1, 10, 20, 2.0f, 3000, {}, 1},
        {"stereo q10 odd pieces", 2, 10, 20, 2.0f, 2900, {37, 500, 1, 256, 999}, 2},
        {"mono q4 low threshold wide gap", 1, 4, 60, 1.2f, 2000, {100}, 3},
        {"3 ch q6 gap 5", 3, 6, 5, 2.5f, 1700, {211, 64}, 4},
        {"mono q0", 1, 0, 3, 2.0f, 300, {7}, 5},
        {"mono q2 negative threshold", 1, 2, 20, -1.0f, 400, {}, 6},
        {"mono q30", 1, 30, 20, 1.5f, 3000, {1000}, 7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<float> in = clickySignal(k.channels, k.frames, k.seed);
        Declicker d(44100, k.channels);
        d.setParam(VT_DECLICKER_THRESHOLD, k.threshold);
        d.setParam(VT_DECLICKER_MAX_GAP, float(k.maxGap));
        d.setParam(VT_DECLICKER_ORDER, float(k.q));
        RefDeclicker ref(k.channels, double(k.threshold), k.maxGap, k.q);
        const size_t C = size_t(k.channels);
        // A second round streams on after the flush.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            std::vector<float> got, want;
            int done = 0;
            size_t p = 0;
            while (done < k.frames) {
                int n = k.pieces.empty() ? k.frames : k.pieces[p++ % k.pieces.size()];
                n = std::min(n, k.frames - done);
                // Room for n frames plus one block, since samples pending from earlier calls may
                // complete a block in this one.
                std::vector<float> a((size_t(n) + size_t(ref.N)) * C), b(a.size());
                const int ga = d.process(in.data() + size_t(done) * C, a.data(), n);
                const int gb = ref.process(in.data() + size_t(done) * C, b.data(), n);
                ASSERT_EQ(gb, ga);
                got.insert(got.end(), a.begin(), a.begin() + ptrdiff_t(size_t(ga) * C));
                want.insert(want.end(), b.begin(), b.begin() + ptrdiff_t(size_t(gb) * C));
                done += n;
            }
            ASSERT_EQ(ref.N, d.delay());
            // Padding that is not silence, so the padded tail is compared too.
            const std::vector<float> padding =
                testsupport::noise(size_t(ref.N) * C, 0.3, k.seed + 1);
            std::vector<float> a(2 * size_t(ref.N) * C), b(a.size());
            const int fa = d.flush(padding.data(), a.data());
            const int fb = ref.flush(padding.data(), b.data());
            ASSERT_EQ(fb, fa);
            // Nothing may be lost or added. For 3000 mono frames with N 256, eleven whole blocks
            // give 2560 frames, as the first gives none; the flush returns 2 * 256 minus 72 padded
            // frames, which is 440.
            EXPECT_EQ(int(in.size()), int(want.size()) + fb * int(C));
            EXPECT_TRUE(bitEqual(want, got));
            EXPECT_TRUE(bitEqual(b, a)); // the whole flushed region, padded frames included
            EXPECT_FALSE(ref.anySingular());
            EXPECT_EQ(0, d.singularFrames());
        }
        // Without a solved unknown the streams could agree merely by passing through, and the
        // solver would go untested.
        EXPECT_GT(ref.solved(), 0);
    }
}

TEST(DeclickerReference, DefaultOrderMatchesTheDirectImplementation) {
    // The default frame (P 302, N 2416) with a few clicks per frame.
    const int frames = 3 * 2416 + 500;
    std::vector<float> in = testsupport::musicLike(44100.0, size_t(frames), 1, 11);
    // The starts 1000, 2300 and so on up to 7500 give clicks of 1, 2, 3, 4, 5 and 6 samples.
    for (int at = 1000; at < frames - 10; at += 1300)
        for (int i = 0; i < 1 + (at / 1300) % 6; ++i)
            in[size_t(at + i)] += 0.7f;
    Declicker d(44100, 1);
    // These arguments spell out the default settings that the Declicker is left with.
    RefDeclicker ref(1, 2.0, 20, 100);
    std::vector<float> a(size_t(frames) + 2416), b(a.size());
    const int ga = d.process(in.data(), a.data(), frames);
    ASSERT_EQ(ref.process(in.data(), b.data(), frames), ga);
    EXPECT_TRUE(bitEqual(b.data(), a.data(), size_t(ga)));
    std::vector<float> fa(2 * 2416), fb(fa.size()), padding(2416, 0.0f);
    ASSERT_EQ(ref.flush(padding.data(), fb.data()), d.flush(padding.data(), fa.data()));
    EXPECT_TRUE(bitEqual(fb, fa));
    EXPECT_GT(ref.solved(), 0);
}
