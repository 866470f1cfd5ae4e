/*
 * Removes clicks by fitting a linear predictor to overlapping frames, marking samples the
 * predictor misses by too much and solving for new values from their neighbours. Declicker gathers
 * interleaved input into blocks, splits them by channel and gives each channel to its own
 * DeclickProcessor, two at a time where possible. A processor moves through its input in steps of
 * a quarter frame: correlate(), levinson(), then finishFrame(), which repairs the frame and adds
 * it, windowed, to an accumulator. Four steps complete one block of output. Output runs one block
 * behind the input, so flush() is needed to get the last block. New parameters are only stored by
 * setParam() and take effect at the next process().
 */
#include "restore/declicker.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include <stdexcept>

#include "restore/declicker_kernels.h"

namespace velotone {

// Solves S y = b by factoring S into L D L^T, with L written over the lower triangle of s and D
// kept in diagonal. Only the lower triangle from first[i] onwards is read. For S = [4 2; 2 5] and
// b = [2, 5]: D = 4, 4 and L10 = 0.5, forward = 2, 4, and y = 0, 1. On false, y is untouched but s
// is partly overwritten.
bool solveLdlt(double* s, std::size_t stride, int m, const int* first, const double* b,
               double* diagonal, double* forward, double* y, bool avx) {
    auto L = [&](int row, int col) -> double& { return s[std::size_t(row) * stride + col]; };
    // first[] never decreases (the unknowns are sorted), so every L[j][k] with k < first[j]
    // is an exact zero and the factor keeps the envelope of S.
    for (int i = 0; i < m; ++i) {
        double sum = 0.0;
        for (int k = first[i]; k < i; ++k)
            sum += L(i, k) * L(i, k) * diagonal[k];
        const double d = L(i, i) - sum;
        // Only an exact zero stops the work. A negative pivot is usable, since no square root is
        // taken.
        if (d == 0.0)
            return false;
        diagonal[i] = d;
        // Because first[] never decreases, the rows that reach column i are contiguous, and the
        // first one that does not ends the search.
        int end = i + 1; // rows j > i whose envelope reaches column i
        while (end < m && first[end] <= i)
            ++end;
        int j = i + 1;
        // Eight rows at a time: their sums are independent, so eight chains run side by side
        // (two per SSE2 register), each still adding its terms in ascending k.
        for (; j + 8 <= end; j += 8) {
            // From shared on, all eight rows have entries. Earlier terms exist only for some rows
            // and are summed one row at a time: starts 0 0 1 1 2 2 3 3 give shared = 3, so the
            // first row adds k = 0..2 here and the last row adds nothing.
            const int shared = std::max(first[i], first[j + 7]); // first[] never decreases
            double head[8];
            for (int r = 0; r < 8; ++r) {
                double acc = 0.0;
                for (int k = std::max(first[i], first[j + r]); k < shared; ++k)
                    acc += L(j + r, k) * L(i, k) * diagonal[k];
                head[r] = acc;
            }
            // Both branches carry on from the partial sums in head, over k from shared up to i.
            if (avx) {
                const double* rows[8];
                for (int r = 0; r < 8; ++r)
                    rows[r] = &L(j + r, 0);
                declick::envelopeSums8Avx(rows, &L(i, 0), diagonal, shared, i, head);
            } else {
                __m128d acc[4];
                for (int q = 0; q < 4; ++q)
                    acc[q] = _mm_loadu_pd(head + 2 * q);
                for (int k = shared; k < i; ++k) {
                    const __m128d lik = _mm_set1_pd(L(i, k)), dk = _mm_set1_pd(diagonal[k]);
                    for (int q = 0; q < 4; ++q) {
                        // Puts the entries of two neighbouring rows into one register. The product
                        // is formed in the same order as in the scalar loops, so the rounding
                        // matches theirs.
                        const __m128d ljk =
                            _mm_loadh_pd(_mm_load_sd(&L(j + 2 * q, k)), &L(j + 2 * q + 1, k));
                        acc[q] = _mm_add_pd(acc[q], _mm_mul_pd(_mm_mul_pd(ljk, lik), dk));
                    }
                }
                for (int q = 0; q < 4; ++q)
                    _mm_storeu_pd(head + 2 * q, acc[q]);
            }
            for (int r = 0; r < 8; ++r)
                L(j + r, i) = (L(j + r, i) - head[r]) / d;
        }
        // The up to seven rows left over from the groups of eight.
        for (; j < end; ++j) {
            double acc = 0.0;
            for (int k = std::max(first[i], first[j]); k < i; ++k)
                acc += L(j, k) * L(i, k) * diagonal[k];
            L(j, i) = (L(j, i) - acc) / d;
        }
    }
    // Solves L z = b from the top, with z in forward. The diagonal of L is an implied 1, so there
    // is no division.
    for (int i = 0; i < m; ++i) {
        double sum = 0.0;
        for (int k = first[i]; k < i; ++k)
            sum += L(i, k) * forward[k];
        forward[i] = b[i] - sum;
    }
    // Solves L^T y = z / D from the bottom. Column i of L is walked downwards and ends at the
    // first row whose envelope starts after i.
    for (int i = m - 1; i >= 0; --i) {
        double sum = 0.0;
        for (int k = i + 1; k < m && first[k] <= i; ++k)
            sum += L(k, i) * y[k];
        y[i] = forward[i] / diagonal[i] - sum;
    }
    return true;
}

// Joins marks that lie at most maxGap apart, so that a click with a few unmarked samples inside is
// treated as one run. Marks at 3 and 6 with maxGap 3 also set 4 and 5; with maxGap 2 they stay
// apart. Nothing is added before the first mark or after the last.
void bridgeMarks(int32_t* marks, int32_t n, int32_t maxGap) {
    int32_t p = -1;
    for (int32_t i = 0; i < n; ++i) {
        if (!marks[i])
            continue;
        if (p >= 0 && i - p > 1 && i - p <= maxGap)
            for (int32_t k = p + 1; k < i; ++k)
                marks[k] = 1;
        p = i;
    }
}

namespace {

// Rounds down to a multiple of 4 so that four hops make exactly one frame. The frame must be
// longer than twice the order to leave at least one sample that can be solved for. The product is
// taken in 64 bits so that a large order cannot overflow.
int32_t checkedFrameLength(int32_t order, int32_t blockSetting) {
    const int32_t n = (blockSetting / 4) * 4;
    if (order < 1 || blockSetting < 4 || n <= 2 * int64_t(order))
        throw std::invalid_argument("declicker: unusable order or frame length");
    return n;
}

} // namespace

// The two buffers of 2N bound the layout. Input peaks at the mirrored block plus the first real
// one, and the fourth frame in the accumulator starts at 3N/4 and ends at 7N/4. inputCount_ starts
// at N because loadBlock() fills in the mirrored block before the first input.
DeclickProcessor::DeclickProcessor(double threshold, int32_t maxGap, int32_t order,
                                   int32_t blockSetting, CpuFeatures cpu)
    : threshold_(threshold), maxGap_(maxGap), order_(order), avx_(cpu.avx),
      n_(checkedFrameLength(order, blockSetting)), hop_(n_ / 4), inputCount_(n_),
      maxUnknowns_(n_ - 2 * order), window_(std::size_t(n_)),
      outputAccumulator_(2 * std::size_t(n_)), inputBuffer_(2 * std::size_t(n_)),
      solution_(std::size_t(maxUnknowns_)), predictionError_(std::size_t(n_)),
      marks_(std::size_t(n_)), unknownIndex_(std::size_t(n_)), first_(std::size_t(maxUnknowns_)),
      coefficients_(std::size_t(order) + 1), autocorrelation_(std::size_t(order) + 1),
      levinsonWork_(std::size_t(order)), diagonal_(std::size_t(maxUnknowns_)),
      forward_(std::size_t(maxUnknowns_)), filterCorrelation_(std::size_t(order) + 1),
      rightHandSide_(std::size_t(maxUnknowns_)),
      // Only the unknowns inside [P, N - P) are solved for, and the factor overwrites the
      // system, so one (N - 2P)^2 matrix serves both.
      system_(std::size_t(maxUnknowns_) * std::size_t(maxUnknowns_)) {
    constexpr double kTwoPi = 6.283185307179586;
    // Four windows, each shifted by N/4, add up to 1: the cosines cancel and 4 * 0.25 is left.
    // Frames without a repair therefore sum back to the input, so the constant 0.25 and the hop
    // have to change together.
    for (int32_t n = 0; n < n_; ++n)
        window_[n] = 0.25 - 0.21296296296296294 * std::cos(kTwoPi * n / n_);
}

// Returns to the state before the first block, so mirroring and the dropped first output happen
// again. The count of singular frames is kept.
void DeclickProcessor::reset() {
    skipFirstBlock_ = mirrorFirstBlock_ = true;
    inputCount_ = n_;
    outputCount_ = frameIndex_ = 0;
    outputAccumulator_.zero();
    inputBuffer_.zero();
}

void DeclickProcessor::correlate(const double* x) {
    const int32_t N = n_, P = order_;
    double* R = autocorrelation_.data();
    if (avx_)
        declick::autocorrelationAvx(x, N, P, R);
    else
        declick::autocorrelationSse2(x, N, P, R);
    // Dividing by N makes sigma_ a per-sample level. Without it the detection limit would grow
    // with the frame length.
    for (int32_t k = 0; k <= P; ++k)
        R[k] = (1.0 / N) * R[k];
}

namespace {

// One Levinson-Durbin recursion over R[0 .. P]; c lives in a[1 .. P] behind a[0] = 1.
struct Levinson {
    const double* R;
    double* a;
    double* work;
    // Power of the prediction error left at the current order; each step reduces it by the factor
    // 1 - km^2.
    double e;

    void start() noexcept {
        a[0] = 1.0;
        // A silent frame has R[0] = 0 and gives NaN here. The NaN spreads to sigma_, where each
        // comparison with the limit is false, so nothing is marked and the frame passes unchanged.
        const double k1 = -R[1] / R[0];
        a[1] = k1;
        e = (1.0 - k1 * k1) * R[0];
    }
    // Step m with the sum of c[i] R[m - i] over i < m.
    void step(int32_t m, double sum) noexcept {
        double* c = a + 1;
        const double km = -(R[m + 1] + sum) / e;
        // The update reads c from both ends, so it needs a separate buffer. With R = 1, 0.5, 0.4,
        // start() gives c = -0.5 and e = 0.75; step 1 has the sum -0.25, so km = -0.2, c = -0.4,
        // -0.2 and e = 0.72.
        for (int32_t i = 0; i < m; ++i)
            work[i] = c[i] + km * c[m - 1 - i];
        std::memcpy(c, work, sizeof(double) * std::size_t(m));
        c[m] = km;
        e *= (1.0 - km * km);
    }
};

} // namespace

void DeclickProcessor::levinson() {
    Levinson l{autocorrelation_.data(), coefficients_.data(), levinsonWork_.data(), 0.0};
    const double* c = l.a + 1;
    l.start();
    for (int32_t m = 1; m < order_; ++m) {
        double sum = 0.0;
        for (int32_t i = 0; i < m; ++i)
            sum += c[i] * l.R[m - i];
        l.step(m, sum);
    }
    // The RMS prediction error of the frame, the unit in which threshold_ is measured.
    sigma_ = std::sqrt(l.e);
}

// Gives the same results as levinson() on each channel. One loop bound serves both, so the two
// orders must be equal, which processBlockPair() checks first.
void DeclickProcessor::levinsonPair(DeclickProcessor& p, DeclickProcessor& q) {
    // Each sum is a chain of dependent additions; the two channels' chains run side by side.
    Levinson u{p.autocorrelation_.data(), p.coefficients_.data(), p.levinsonWork_.data(), 0.0};
    Levinson v{q.autocorrelation_.data(), q.coefficients_.data(), q.levinsonWork_.data(), 0.0};
    const double* cu = u.a + 1;
    const double* cv = v.a + 1;
    u.start();
    v.start();
    for (int32_t m = 1; m < p.order_; ++m) {
        double su = 0.0, sv = 0.0;
        for (int32_t i = 0; i < m; ++i) {
            su += cu[i] * u.R[m - i];
            sv += cv[i] * v.R[m - i];
        }
        u.step(m, su);
        v.step(m, sv);
    }
    p.sigma_ = std::sqrt(u.e);
    q.sigma_ = std::sqrt(v.e);
}

// Fills marks_ and the ascending list unknownIndex_, and returns the number of unknowns.
// solveUnknowns() relies on the two agreeing exactly.
int32_t DeclickProcessor::findUnknowns() {
    const int32_t N = n_, P = order_;
    int32_t* marks = marks_.data();
    const double* e = predictionError_.data();
    const double limit = threshold_ * sigma_;
    for (int32_t n = 0; n < N; ++n)
        marks[n] = std::fabs(e[n]) > limit ? 1 : 0;
    // Bridging comes before the edges are cleared, so a mark in the edge zone can still extend a
    // run into the part that is repaired.
    bridgeMarks(marks, N, maxGap_);
    // Solving for a sample reads P neighbours on both sides, so the first and last P positions can
    // never be unknowns. With N = 16 and P = 2, positions 2 to 13 remain.
    std::fill(marks, marks + P, 0);
    std::fill(marks + (N - P), marks + N, 0);
    int32_t m = 0;
    for (int32_t n = P; n < N - P; ++n)
        if (marks[n])
            unknownIndex_[m++] = n;
    return m;
}

// Chooses the unknowns that make the summed squared prediction error smallest, which needs only
// the autocorrelation r of the coefficients. For a = 1, -0.5 it is r = 1.25, -0.5. A single
// unknown between two samples of 1 then has the right-hand side 1 and becomes 1 / 1.25 = 0.8.
void DeclickProcessor::interpolate(double* x, int32_t m) {
    const int32_t P = order_;
    const double* a = coefficients_.data();
    double* r = filterCorrelation_.data();
    for (int32_t k = 0; k <= P; ++k) {
        double sum = 0.0;
        for (int32_t i = k; i <= P; ++i)
            sum += a[i] * a[i - k];
        r[k] = sum;
    }
    (void)solveUnknowns(r, x, m);
}

// Repairs with a correlation and marks supplied by the caller instead of the frame's own. The
// marks are taken without bridging, and those within P of either end are ignored. With no unknowns
// it returns true and leaves x alone.
bool DeclickProcessor::interpolateWith(const double* r, double* x, const int32_t* marks) {
    const int32_t N = n_, P = order_;
    std::fill(marks_.begin(), marks_.end(), 0);
    int32_t m = 0;
    for (int32_t n = P; n < N - P; ++n)
        if (marks[n]) {
            marks_[n] = 1;
            unknownIndex_[m++] = n;
        }
    return m == 0 || solveUnknowns(r, x, m);
}

bool DeclickProcessor::solveUnknowns(const double* r, double* x, int32_t m) {
    const int32_t P = order_;
    const int32_t* t = unknownIndex_.data();
    const int32_t* marks = marks_.data(); // 1 exactly at the unknowns
    int32_t* first = first_.data();
    double* S = system_.data();
    const std::size_t stride = std::size_t(maxUnknowns_);
    int32_t lo = 0;
    for (int32_t i = 0; i < m; ++i) {
        // Unknowns more than P apart do not interact. Since t is ascending, lo only moves forward:
        // P = 2 and t = 3, 4, 6 give first = 0, 0, 1.
        while (t[i] - t[lo] > P)
            ++lo;
        first[i] = lo;
        double* row = S + std::size_t(i) * stride;
        // Entries left of first[i] keep values from earlier frames, so the solver must not read
        // them.
        for (int32_t j = lo; j <= i; ++j)
            row[j] = r[t[i] - t[j]];
        double sum = 0.0;
        for (int32_t u = -P; u <= P; ++u) {
            const int32_t pos = t[i] - u;
            // Known neighbours move to the right-hand side; unknown ones are already in the
            // matrix. The correlation is symmetric, so negative offsets use r[-u].
            if (!marks[pos])
                sum += r[u < 0 ? -u : u] * x[pos];
        }
        rightHandSide_[i] = -sum;
    }
    double* y = solution_.data();
    if (!solveLdlt(S, stride, m, first, rightHandSide_.data(), diagonal_.data(), forward_.data(), y,
                   avx_)) {
        // A singular system leaves this frame's samples as they are.
        ++singularFrames_;
        return false;
    }
    for (int32_t i = 0; i < m; ++i)
        x[t[i]] = y[i];
    return true;
}

void DeclickProcessor::beginFrame() {
    std::fill(predictionError_.begin(), predictionError_.end(), 0.0);
    std::fill(marks_.begin(), marks_.end(), 0);
    std::fill(coefficients_.begin(), coefficients_.end(), 0.0);
}

// Needs the coefficients and sigma_ of this same frame. x is the start of the input buffer and is
// repaired in place, so the next overlapping frames see the repaired samples instead of the click.
void DeclickProcessor::finishFrame(double* x) {
    const int32_t N = n_, P = order_;
    const double* a = coefficients_.data();
    double* e = predictionError_.data();
    if (avx_)
        declick::predictionErrorAvx(a, x, N, P, e);
    else
        declick::predictionErrorSse2(a, x, N, P, e);
    const int32_t m = findUnknowns();
    assert(m <= maxUnknowns_);
    if (m > 0)
        interpolate(x, m);
    double* acc = outputAccumulator_.data() + std::size_t(frameIndex_) * std::size_t(hop_);
    const double* w = window_.data();
    for (int32_t n = 0; n < N; ++n)
        acc[n] += w[n] * x[n];
}

void DeclickProcessor::processFrame(double* x) {
    beginFrame();
    correlate(x);
    levinson();
    finishFrame(x);
}

void DeclickProcessor::advance() {
    inputCount_ -= hop_;
    frameIndex_ += 1;
    outputCount_ += hop_;
    // Moves the rest down so that the next frame again starts at index 0.
    if (inputCount_ > 0)
        std::memmove(inputBuffer_.data(), inputBuffer_.data() + hop_,
                     sizeof(double) * std::size_t(inputCount_));
}

// Hands out the finished first N samples, or drops them if out is null; the accumulator moves on
// either way.
void DeclickProcessor::emitBlock(float* out) {
    const std::size_t N = std::size_t(n_), hop = std::size_t(hop_);
    double* acc = outputAccumulator_.data();
    if (out != nullptr)
        for (std::size_t i = 0; i < N; ++i)
            out[i] = static_cast<float>(acc[i]);
    // Three hops of the last frames still wait for later overlaps and move to the front. The rest
    // is zeroed because finishFrame() adds to what is there.
    std::memmove(acc, acc + N, sizeof(double) * (N - hop));
    std::fill(acc + (N - hop), acc + (2 * N), 0.0);
    outputCount_ = frameIndex_ = 0;
}

bool DeclickProcessor::loadBlock(const float* x) {
    const int32_t N = n_;
    double* in = inputBuffer_.data();
    if (mirrorFirstBlock_) {
        // Puts the first block in reverse before itself, so that the first real samples get their
        // full set of overlapping frames and the signal joins without a jump: x[0] is followed by
        // x[0].
        for (int32_t j = 0; j < N; ++j)
            in[j] = double(x[N - 1 - j]);
        mirrorFirstBlock_ = false;
    }
    for (int32_t j = 0; j < N; ++j)
        in[inputCount_ + j] = double(x[j]);
    inputCount_ += N;
    return inputCount_ >= N;
}

// Returns 0 for the first block after a reset and N for each later one. The first accumulated
// block covers only the mirrored samples, so it is dropped.
int32_t DeclickProcessor::processBlock(const float* x, float* out) {
    const int32_t N = n_;
    if (!loadBlock(x))
        return 0;
    double* in = inputBuffer_.data();
    int32_t produced = 0;
    // The first call starts with 2N samples and runs five frames; later ones start with 7N/4 and
    // run four. One block is completed per call, and one further frame always starts the next.
    while (inputCount_ >= N) {
        processFrame(in);
        advance();
        if (outputCount_ == N) {
            const bool skip = skipFirstBlock_;
            emitBlock(skip ? nullptr : out);
            if (!skip)
                produced = N;
            skipFirstBlock_ = false;
        }
    }
    return produced;
}

// Compares sizes and positions only. Thresholds and signal content may differ, since they do not
// affect the stepping.
bool DeclickProcessor::sameStateAs(const DeclickProcessor& o) const {
    return n_ == o.n_ && order_ == o.order_ && inputCount_ == o.inputCount_ &&
           outputCount_ == o.outputCount_ && frameIndex_ == o.frameIndex_ &&
           skipFirstBlock_ == o.skipFirstBlock_ && mirrorFirstBlock_ == o.mirrorFirstBlock_;
}

int32_t DeclickProcessor::processBlockPair(DeclickProcessor& a, const float* xa, float* outa,
                                           DeclickProcessor& b, const float* xb, float* outb) {
    // Without equal positions the frames cannot be stepped together, so the channels run one after
    // the other with the same results.
    if (!a.sameStateAs(b)) {
        const int32_t produced = a.processBlock(xa, outa);
        (void)b.processBlock(xb, outb);
        return produced;
    }
    const int32_t N = a.n_;
    const bool ready = a.loadBlock(xa);
    (void)b.loadBlock(xb);
    if (!ready)
        return 0;
    double* ina = a.inputBuffer_.data();
    double* inb = b.inputBuffer_.data();
    int32_t produced = 0;
    // The counters of a steer both channels. This holds because they start equal and advance() is
    // called on both in each pass.
    while (a.inputCount_ >= N) {
        // processFrame on each, with the two recursions interleaved.
        a.beginFrame();
        b.beginFrame();
        a.correlate(ina);
        b.correlate(inb);
        levinsonPair(a, b);
        a.finishFrame(ina);
        b.finishFrame(inb);
        a.advance();
        b.advance();
        if (a.outputCount_ == N) {
            const bool skip = a.skipFirstBlock_;
            a.emitBlock(skip ? nullptr : outa);
            b.emitBlock(skip ? nullptr : outb);
            if (!skip)
                produced = N;
            a.skipFirstBlock_ = b.skipFirstBlock_ = false;
        }
    }
    return produced;
}

// Completes the block in progress by running frames over zeros. After processBlock() one hop is
// already done, so three more frames follow. With no block in progress, as on a second call, it
// returns 0.
int32_t DeclickProcessor::drain(float* out) {
    if (outputCount_ == 0)
        return 0;
    const int32_t N = n_;
    double* in = inputBuffer_.data();
    do {
        if (inputCount_ < 0)
            inputCount_ = 0;
        std::fill(in + inputCount_, in + inputCount_ + N, 0.0);
        processFrame(in);
        advance();
    } while (outputCount_ != N);
    emitBlock(out);
    return N;
}

// ---- Declicker ----

struct Declicker::Build {
    // A full new set of processors and buffers, built apart from the current ones so that a
    // failure halfway leaves those untouched.
    std::unique_ptr<DeclickProcessor> processors[kMaxChannels];
    AlignedBuffer<float> channelIn[kMaxChannels], channelOut[kMaxChannels];
    AlignedBuffer<float> pending;
    int32_t blockLength = 0;

    Build(int32_t channels, double threshold, int32_t maxGap, int32_t order, int32_t block) {
        const CpuFeatures cpu = queryCpuFeatures();
        for (int32_t c = 0; c < channels; ++c)
            processors[c] =
                std::make_unique<DeclickProcessor>(threshold, maxGap, order, block, cpu);
        // Taken from the processor and not from the setting, because the frame length is rounded
        // down to a multiple of 4.
        blockLength = processors[0]->frameLength();
        const std::size_t N = std::size_t(blockLength);
        for (int32_t c = 0; c < channels; ++c) {
            channelIn[c] = AlignedBuffer<float>(N);
            channelOut[c] = AlignedBuffer<float>(N);
        }
        pending = AlignedBuffer<float>(N * std::size_t(channels));
    }
};

Declicker::Declicker(int32_t /*sampleRate*/, int32_t channels) : channels_(channels) {
    if (channels < 1 || channels > kMaxChannels)
        throw std::invalid_argument("declicker: channels must be 1..8");
    // Forces the first build.
    appliedOrder_ = -1;
    rebuildIfChanged();
    if (!processors_[0])
        throw std::bad_alloc();
}

// Only stores the value; unusable values and unknown indexes leave the settings as they were.
void Declicker::setParam(int32_t index, float value) {
    switch (index) {
    case 0:
        threshold_ = double(value);
        break;
    case 1:
        if (std::isnan(value))
            return;
        // Saturates: any gap above the frame length bridges everything anyway.
        maxGap_ = value >= 2147483648.0f   ? INT32_MAX
                  : value < -2147483648.0f ? INT32_MIN
                                           : static_cast<int32_t>(value);
        break;
    case 2: {
        // trunc(value) must lie in 0..kMaxOrderParameter (NaN fails both tests).
        if (!(value > -1.0f && value < float(kMaxOrderParameter + 1)))
            return;
        // The order and block length always change together: 4.7 gives q = 4, order 14 and block
        // 112. Eight times the order is a multiple of 4 and above twice the order, as
        // checkedFrameLength() demands.
        const int32_t q = static_cast<int32_t>(value);
        order_ = 3 * q + 2;
        blockSetting_ = 8 * order_;
        break;
    }
    default:
        break;
    }
}

void Declicker::rebuildIfChanged() {
    // Compared by value (0 equals -0), except that a NaN threshold does not rebuild on every
    // call.
    const bool sameThreshold = threshold_ == appliedThreshold_ ||
                               (std::isnan(threshold_) && std::isnan(appliedThreshold_));
    if (sameThreshold && order_ == appliedOrder_ && blockSetting_ == appliedBlock_ &&
        maxGap_ == appliedMaxGap_)
        return;
    try {
        // Everything that can throw happens in this line; what follows only moves finished objects
        // into place.
        Build b(channels_, threshold_, maxGap_, order_, blockSetting_);
        for (int32_t c = 0; c < channels_; ++c) {
            processors_[c] = std::move(b.processors[c]);
            channelIn_[c] = std::move(b.channelIn[c]);
            channelOut_[c] = std::move(b.channelOut[c]);
        }
        pending_ = std::move(b.pending);
        blockLength_ = b.blockLength;
    } catch (...) {
        if (!processors_[0])
            throw; // creation: no object
        // Settings that cannot be built are dropped; the current processors keep running.
        threshold_ = appliedThreshold_;
        maxGap_ = appliedMaxGap_;
        order_ = appliedOrder_;
        blockSetting_ = appliedBlock_;
        return;
    }
    appliedThreshold_ = threshold_;
    appliedMaxGap_ = maxGap_;
    appliedOrder_ = order_;
    appliedBlock_ = blockSetting_;
    // Samples gathered for the old block length are discarded, as is the history inside the
    // replaced processors.
    pendingCount_ = 0;
}

// Runs one full pending block through all channels. They all receive the same number of blocks, so
// the last count of produced frames holds for each of them.
int32_t Declicker::runBlock(float* output) {
    const std::size_t N = std::size_t(blockLength_), C = std::size_t(channels_);
    const float* pending = pending_.data();
    int32_t produced = 0;
    for (std::size_t c = 0; c < C; ++c) {
        float* in = channelIn_[c].data();
        for (std::size_t i = 0; i < N; ++i)
            in[i] = pending[i * C + c];
    }
    // Channels in pairs: each pair's frames are stepped together.
    for (std::size_t c = 0; c < C; c += 2) {
        if (c + 1 < C)
            produced = DeclickProcessor::processBlockPair(
                *processors_[c], channelIn_[c].data(), channelOut_[c].data(), *processors_[c + 1],
                channelIn_[c + 1].data(), channelOut_[c + 1].data());
        else
            produced = processors_[c]->processBlock(channelIn_[c].data(), channelOut_[c].data());
    }
    for (std::size_t c = 0; c < C; ++c) {
        const float* out = channelOut_[c].data();
        for (std::size_t i = 0; i < std::size_t(produced); ++i)
            output[i * C + c] = out[i];
    }
    return produced;
}

int32_t Declicker::process(const float* input, float* output, int32_t frames) {
    rebuildIfChanged();
    if (frames <= 0 || input == nullptr || output == nullptr)
        return 0;
    const std::size_t C = std::size_t(channels_);
    const std::size_t blockSamples = std::size_t(blockLength_) * C;
    std::size_t left = std::size_t(frames) * C;
    int32_t produced = 0;
    // Fetched after the rebuild, which may have replaced the buffer.
    float* pending = pending_.data();
    while (left > 0) {
        // pendingCount_ counts samples over all channels. With one channel and blocks of 112, 300
        // frames complete two blocks and leave 76 pending; the first block yields nothing, so 112
        // is returned.
        const std::size_t take = std::min(left, blockSamples - std::size_t(pendingCount_));
        std::memcpy(pending + pendingCount_, input, sizeof(float) * take);
        input += take;
        left -= take;
        pendingCount_ += int32_t(take);
        if (std::size_t(pendingCount_) == blockSamples) {
            pendingCount_ = 0;
            produced += runBlock(output + std::size_t(produced) * C);
        }
    }
    return produced;
}

// Completes the pending block with padding, or with zeros if it is null, then drains the
// processors. Both blocks are written in full, so output needs room for up to two blocks even
// though the returned count is smaller.
int32_t Declicker::flush(const float* padding, float* output) {
    if (output == nullptr)
        return 0;
    const std::size_t C = std::size_t(channels_);
    const std::size_t blockSamples = std::size_t(blockLength_) * C;
    int32_t padFrames = 0, produced1 = 0, produced2 = 0;
    if (pendingCount_ > 0) {
        float* rest = pending_.data() + pendingCount_;
        const std::size_t missing = blockSamples - std::size_t(pendingCount_);
        // The padding must hold enough samples to fill the rest of the block, over all channels.
        if (padding != nullptr)
            std::memcpy(rest, padding, sizeof(float) * missing);
        else
            std::fill(rest, rest + missing, 0.0f);
        padFrames = blockLength_ - pendingCount_ / channels_;
        pendingCount_ = 0;
        produced1 = runBlock(output);
    }
    float* tail = output + std::size_t(produced1) * C;
    for (std::size_t c = 0; c < C; ++c) {
        float* out = channelOut_[c].data();
        const int32_t n = processors_[c]->drain(out);
        for (std::size_t i = 0; i < std::size_t(n); ++i)
            tail[i * C + c] = out[i];
        if (c == 0)
            produced2 = n;
    }
    // Leaves the padding out of the count. With 76 of 112 frames pending after 300 frames, 36 are
    // padded, so 112 + 112 - 36 = 188 is returned, and with the 112 delivered earlier this makes
    // 300.
    return produced1 + produced2 - padFrames;
}

// Keeps the settings and processors but forgets the signal, including samples not yet processed.
void Declicker::reset() {
    for (int32_t c = 0; c < channels_; ++c)
        processors_[c]->reset();
    pendingCount_ = 0;
}

// The sum starts again at 0 after a rebuild, because the counts live in the processors it
// replaces.
int64_t Declicker::singularFrames() const {
    int64_t n = 0;
    for (int32_t c = 0; c < channels_; ++c)
        n += processors_[c]->singularFrames();
    return n;
}

} // namespace velotone
