#include "resample/rational_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <new>

#include "resample/kaiser_design.h"

namespace velotone {

namespace {

// Size limits: beyond them a design would need hundreds of megabytes. Every buffer a plan makes
// counts against kMaxPlanBytes (the block output of a steep down-conversion grows with the ratio).
constexpr int64_t kMaxFftLength = int64_t(1) << 20;
constexpr int64_t kMaxBankTaps = int64_t(1) << 24;
// The stereo row-pair table is built only up to this size (4 MB).
constexpr int64_t kMaxPairBankFloats = int64_t(1) << 20;
constexpr int64_t kMaxPlanBytes = RationalPlan::kMaxBytes;

int64_t gcdSigned(int64_t a, int64_t b) noexcept {
    while (b != 0) {
        const int64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// Stride of per-channel arrays, rounded up to a whole 64-byte line.
int32_t lineStride(int64_t n) noexcept {
    return int32_t((n + 15) / 16 * 16);
}

// Polyphase outputs: each sums its taps in order in float. Four outputs run side by side as
// independent chains (the additions of one output stay in their order, so the results are those
// of one output at a time); rows of 7 and 9 taps are unrolled at compile time.
template <int FixedT>
inline void dot4(const float* const h[4], const float* const x[4], int32_t taps, int32_t stride,
                 float* r) noexcept {
    const int32_t T = FixedT ? FixedT : taps;
    float a0 = h[0][0] * x[0][0], a1 = h[1][0] * x[1][0], a2 = h[2][0] * x[2][0],
          a3 = h[3][0] * x[3][0];
    for (int32_t t = 1; t < T; ++t) {
        a0 += h[0][t] * x[0][t * stride];
        a1 += h[1][t] * x[1][t * stride];
        a2 += h[2][t] * x[2][t * stride];
        a3 += h[3][t] * x[3][t * stride];
    }
    r[0] = a0;
    r[1] = a1;
    r[2] = a2;
    r[3] = a3;
}

template <int FixedT>
inline float dot1(const float* h, const float* x, int32_t taps, int32_t stride) noexcept {
    const int32_t T = FixedT ? FixedT : taps;
    float acc = h[0] * x[0];
    for (int32_t t = 1; t < T; ++t)
        acc += h[t] * x[t * stride];
    return acc;
}

// The up-converter's polyphase stage for one channel: `count` outputs from x, starting at sample
// index idx and table position phase; returns the phase after them.
template <int FixedT>
int32_t upPolyphase(const PolyphaseStage& st, const float* x, int64_t idx, int32_t phase,
                    int32_t cycle, int32_t stride, float* out, int32_t count) noexcept {
    const int32_t T = st.tapsPerPhase;
    const int32_t* rows = st.phaseTable.data();
    const int32_t* advance = st.advanceTable.data();
    int32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const float* h[4];
        const float* xs[4];
        for (int l = 0; l < 4; ++l) {
            h[l] = st.row(rows[phase]);
            xs[l] = x + idx;
            idx += advance[phase];
            if (++phase == cycle)
                phase = 0;
        }
        dot4<FixedT>(h, xs, T, stride, out + k);
    }
    for (; k < count; ++k) {
        out[k] = dot1<FixedT>(st.row(rows[phase]), x + idx, T, stride);
        idx += advance[phase];
        if (++phase == cycle)
            phase = 0;
    }
    return phase;
}

// The up-converter's polyphase stage for both channels of stereo at once, two outputs per
// register: lanes (left, right) of output k and (left, right) of output k + 1. Each lane adds
// its taps in order in float, as dot1 does, so the results are those of upPolyphase. pairBank
// holds, for every even table position, the taps of that row and the next one doubled
// (h_a[t], h_a[t], h_b[t], h_b[t]); phase must be even. x is interleaved, idx a sample index.
template <int FixedT>
int32_t upPolyphaseStereo(const PolyphaseStage& st, const float* pairBank, const float* x,
                          int64_t idx, int32_t phase, int32_t cycle, float* outL, float* outR,
                          int32_t count) noexcept {
    const int32_t T = FixedT ? FixedT : st.tapsPerPhase;
    const int32_t* advance = st.advanceTable.data();
    auto frames = [](const float* a, const float* b) {
        const __m128 lo = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)));
        return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(b));
    };
    int32_t k = 0;
    for (; k + 2 <= count; k += 2) {
        const float* xa = x + idx;
        idx += advance[phase];
        const float* xb = x + idx;
        idx += advance[phase + 1];
        const float* h = pairBank + size_t(phase / 2) * size_t(T) * 4;
        phase += 2;
        if (phase == cycle)
            phase = 0;
        __m128 acc = _mm_mul_ps(_mm_load_ps(h), frames(xa, xb));
        for (int32_t t = 1; t < T; ++t)
            acc =
                _mm_add_ps(acc, _mm_mul_ps(_mm_load_ps(h + 4 * t), frames(xa + 2 * t, xb + 2 * t)));
        alignas(16) float r[4];
        _mm_store_ps(r, acc);
        outL[k] = r[0];
        outR[k] = r[1];
        outL[k + 1] = r[2];
        outR[k + 1] = r[3];
    }
    if (k < count) {
        const float* h = st.row(st.phaseTable[size_t(phase)]);
        outL[k] = dot1<FixedT>(h, x + idx, T, 2);
        outR[k] = dot1<FixedT>(h, x + idx + 1, T, 2);
        if (++phase == cycle)
            phase = 0;
    }
    return phase;
}

// The down-converter's polyphase stage for one channel: outputs while the read index s stays
// below `end`, written with `outStride`; returns their count and updates phase.
template <int FixedT>
int32_t downPolyphase(const PolyphaseStage& st, const float* x, int64_t s, int64_t end,
                      int32_t& phase, float* out, int32_t outStride) noexcept {
    const int32_t T = st.tapsPerPhase, P = st.phases;
    const int32_t* rows = st.phaseTable.data();
    const int32_t* advance = st.advanceTable.data();
    int32_t j = 0;
    while (s < end) {
        const float* h[4];
        const float* xs[4];
        int n = 0;
        for (; n < 4 && s < end; ++n) {
            h[n] = st.row(rows[phase]);
            xs[n] = x + s;
            s += advance[phase];
            if (++phase == P)
                phase = 0;
        }
        if (n == 4) {
            float r[4];
            dot4<FixedT>(h, xs, T, 1, r);
            for (int l = 0; l < 4; ++l)
                out[(j + l) * outStride] = r[l];
        } else {
            for (int l = 0; l < n; ++l)
                out[(j + l) * outStride] = dot1<FixedT>(h[l], xs[l], T, 1);
        }
        j += n;
    }
    return j;
}

// The down-converter's polyphase stage for both channels of stereo at once, from an interleaved
// overlap x: lanes (left, right) of one output and of the next. pairBank holds, for every table
// position p, the taps of rows p and p + 1 (mod P) doubled. Same outputs, in the same order and
// with the same per-output arithmetic, as downPolyphase on each channel; out is interleaved.
template <int FixedT>
int32_t downPolyphaseStereo(const PolyphaseStage& st, const float* pairBank, const float* x,
                            int64_t s, int64_t end, int32_t& phase, float* out) noexcept {
    const int32_t T = FixedT ? FixedT : st.tapsPerPhase, P = st.phases;
    const int32_t* advance = st.advanceTable.data();
    auto frames = [](const float* a, const float* b) {
        const __m128 lo = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)));
        return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(b));
    };
    // Up to four outputs from the current position: their read positions and table positions.
    int64_t at[4];
    int32_t ph[4];
    int32_t j = 0;
    while (s < end) {
        int n = 0;
        for (; n < 4 && s < end; ++n) {
            at[n] = s;
            ph[n] = phase;
            s += advance[phase];
            if (++phase == P)
                phase = 0;
        }
        if (n == 4) {
            // Two pairs side by side: two independent chains per pass over the taps.
            const float* h0 = pairBank + size_t(ph[0]) * size_t(T) * 4;
            const float* h1 = pairBank + size_t(ph[2]) * size_t(T) * 4;
            const float *xa = x + 2 * at[0], *xb = x + 2 * at[1];
            const float *xc = x + 2 * at[2], *xd = x + 2 * at[3];
            __m128 acc0 = _mm_mul_ps(_mm_load_ps(h0), frames(xa, xb));
            __m128 acc1 = _mm_mul_ps(_mm_load_ps(h1), frames(xc, xd));
            for (int32_t t = 1; t < T; ++t) {
                acc0 = _mm_add_ps(
                    acc0, _mm_mul_ps(_mm_load_ps(h0 + 4 * t), frames(xa + 2 * t, xb + 2 * t)));
                acc1 = _mm_add_ps(
                    acc1, _mm_mul_ps(_mm_load_ps(h1 + 4 * t), frames(xc + 2 * t, xd + 2 * t)));
            }
            _mm_storeu_ps(out + 2 * j, acc0);
            _mm_storeu_ps(out + 2 * j + 4, acc1);
        } else {
            for (int l = 0; l < n; ++l) {
                const float* h = st.row(st.phaseTable[size_t(ph[l])]);
                out[2 * (j + l)] = dot1<FixedT>(h, x + 2 * at[l], T, 2);
                out[2 * (j + l) + 1] = dot1<FixedT>(h, x + 2 * at[l] + 1, T, 2);
            }
        }
        j += n;
    }
    return j;
}

// Fast convolution of one block in place: forward transform, complex product with the
// transformed filter (slots 0 and 1 are the real DC and Nyquist values), backward transform. The
// 0.5 that, with the 2/M folded into the filter, undoes the unscaled round trip is applied by the
// caller to the values it uses (the up-converter keeps only every F-th).
void convolveBlock(const FftEngine& fft, float* buf, const float* spectrum, int32_t M) noexcept {
    fft.transform(buf, buf, FftDirection::Forward);
    buf[0] = buf[0] * spectrum[0];
    buf[1] = buf[1] * spectrum[1];
    for (int32_t i = 2; i < M; i += 2) {
        const float re = buf[i] * spectrum[i] - buf[i + 1] * spectrum[i + 1];
        const float im = buf[i] * spectrum[i + 1] + buf[i + 1] * spectrum[i];
        buf[i] = re;
        buf[i + 1] = im;
    }
    fft.transform(buf, buf, FftDirection::Backward);
}

constexpr float kRoundTrip = 0.5f;

// Stereo overlap: ov[2k + c] += channel c's value k times kRoundTrip, for k < n (n even).
void addInterleaved(float* ov, const float* left, const float* right, int32_t n) noexcept {
    const __m128 scale = _mm_set1_ps(kRoundTrip);
    for (int32_t k = 0; k < n; k += 2) {
        const __m128 l =
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(left + k)));
        const __m128 r =
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(right + k)));
        const __m128 v = _mm_mul_ps(_mm_unpacklo_ps(l, r), scale);
        _mm_storeu_ps(ov + 2 * k, _mm_add_ps(_mm_loadu_ps(ov + 2 * k), v));
    }
}

// The same with ov[2k + c] = channel c's value k times kRoundTrip.
void storeInterleaved(float* ov, const float* left, const float* right, int32_t n) noexcept {
    const __m128 scale = _mm_set1_ps(kRoundTrip);
    for (int32_t k = 0; k < n; k += 2) {
        const __m128 l =
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(left + k)));
        const __m128 r =
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(right + k)));
        _mm_storeu_ps(ov + 2 * k, _mm_mul_ps(_mm_unpacklo_ps(l, r), scale));
    }
}

// The FFT stage's filter, centred in M slots and transformed in place.
// tap(window, n) gives the filter tap at offset n from the centre, window the Kaiser value there.
template <class Tap>
AlignedBuffer<float> fftStageSpectrum(const RationalPlan& p, const FftEngine& fft, Tap tap) {
    const int32_t N2 = p.fftLength, M = p.fftSize;
    AlignedBuffer<float> spectrum{size_t(M)};
    const double i0 = besselI0(p.beta);
    for (int32_t n = -(N2 / 2); n <= N2 / 2; ++n)
        spectrum[size_t(N2 / 2 + n)] = float(tap(kaiserWindow(N2, n, p.beta, i0), n));
    fft.transform(spectrum.data(), spectrum.data(), FftDirection::Forward);
    return spectrum;
}

// Length and cutoff of the polyphase prototype for the stage that runs at midRate.
struct PolyDesign {
    int64_t length;
    double cutoff;
};

PolyDesign polyDesign(const RationalPlan& p) noexcept {
    const int64_t delta = p.midRate / 2 - p.inRate / 2;
    int64_t n1 = int64_t(2.0 / (2.0 * double(delta)) * double(p.lcmRate) * p.widthFactor + 1.0);
    if (n1 % 2 == 0)
        n1 += 1;
    return {n1, double(p.inRate / 2) + 0.5 * double(delta)};
}

// Bank rows from the prototype: tap index idx = N1/2 + n goes to row idx mod P, column idx div P.
void fillBank(PolyphaseStage& s, const RationalPlan& p, double cutoff, double rateDivisor) {
    const int32_t N1 = s.polyLength, P = s.phases, T = s.tapsPerPhase;
    s.bank = AlignedBuffer<float>(size_t(P) * size_t(T));
    const double i0 = besselI0(p.beta);
    const double R = double(p.lcmRate);
    for (int32_t n = -(N1 / 2); n <= N1 / 2; ++n) {
        const double tap =
            kaiserWindow(N1, n, p.beta, i0) * sincLowpass(n, cutoff, R) * R / rateDivisor;
        const int32_t idx = N1 / 2 + n;
        s.bank[size_t(idx % P) * size_t(T) + size_t(idx / P)] = float(tap);
    }
}

// Bytes of every buffer the resampler of a plan allocates: filters, tables, the transform's own
// (counted generously as 4 M floats), block buffers, and the input and output queues at the
// size one block needs, doubled as they grow. In double: channel counts and ratios can be huge.
double planBytes(const RationalPlan& p, int64_t phases, int64_t taps) noexcept {
    const double C = p.channels, F = p.factor, M = p.fftSize, half = double(p.fftSize / 2);
    const double fin = p.inRate, fout = p.outRate, T = double(taps), P = double(phases);
    const double stride = 16.0; // per-channel rows are rounded up to whole 64-byte lines
    double floats = P * T + 5.0 * M + M * C, ints = 0, blockIn = 0, blockOut = 0;
    if (fout > fin) {
        ints = 2.0 * F * P;
        blockIn = std::floor(half * fin / (F * fout)) + T + 1.0;
        blockOut = std::floor(half / F) + 1.0;
        floats += (T + half) * C + blockOut * C + (blockOut + stride) * C;
    } else {
        ints = 2.0 * P;
        blockIn = std::floor((half - 1.0) / F) + 1.0;
        blockOut = std::floor(half * fin / fout) + 1.0;
        floats +=
            (std::floor(half / F) + F + 1.0) * C + (half + T + 1.0 + stride) * C + blockOut * C;
    }
    floats += 2.0 * blockIn * C + 2.0 * blockOut * C;
    return floats * double(sizeof(float)) + ints * double(sizeof(int32_t));
}

} // namespace

bool planRational(int32_t inRate, int32_t outRate, int32_t channels, int32_t attenuationDb,
                  int32_t maxTransitionHz, int32_t baseLength, RationalPlan& plan) noexcept {
    if (inRate <= 0 || outRate <= 0 || inRate == outRate || channels <= 0)
        return false;
    if (maxTransitionHz <= 0 || baseLength <= 0)
        return false;
    RationalPlan p;
    p.inRate = inRate;
    p.outRate = outRate;
    p.channels = channels;
    p.attenuationDb = double(attenuationDb);
    p.maxTransitionHz = double(maxTransitionHz);
    p.baseLength = baseLength;
    p.gcd = gcdSigned(inRate, outRate);
    const bool up = outRate > inRate;
    const int64_t q = up ? inRate / p.gcd : outRate / p.gcd;
    if (q == 1)
        p.factor = 1;
    else if (q % 2 == 0)
        p.factor = 2;
    else if (q % 3 == 0)
        p.factor = 3;
    else
        return false;
    p.lcmRate = (inRate / p.gcd) * int64_t(outRate);
    p.midRate = int64_t(p.factor) * (up ? outRate : inRate);
    p.widthFactor = kaiserWidthFactor(p.attenuationDb);
    p.beta = kaiserBeta(p.attenuationDb);

    // FFT stage: the base length doubled until its transition fits the requested width.
    int64_t n2 = 0;
    for (int j = 0;; ++j) {
        n2 = int64_t(baseLength) << j;
        if (n2 % 2 == 0)
            n2 -= 1;
        if (n2 > kMaxFftLength)
            return false;
        if (p.maxTransitionHz > double(p.midRate) * p.widthFactor / double(n2 - 1))
            break;
    }
    int64_t pow2 = 1;
    while (pow2 < n2)
        pow2 *= 2;
    // The engine's smallest real size is 32; a larger transform only adds zero padding.
    p.fftLength = int32_t(n2);
    p.fftSize = int32_t(std::max<int64_t>(2 * pow2, 32));

    // Polyphase stage sizes.
    int64_t phases = 1, taps = 1;
    if (!(!up && p.factor == 1)) {
        const PolyDesign d = polyDesign(p);
        phases = up ? p.lcmRate / inRate : p.lcmRate / p.midRate;
        taps = d.length / phases + 1;
        if (d.length > kMaxBankTaps || phases * taps > kMaxBankTaps ||
            phases * p.factor > kMaxBankTaps)
            return false;
    }
    const double bytes = planBytes(p, phases, taps);
    if (bytes > double(kMaxPlanBytes))
        return false;
    p.bytes = int64_t(bytes);
    plan = p;
    return true;
}

std::unique_ptr<Resampler> makeRationalResampler(int32_t inRate, int32_t outRate, int32_t channels,
                                                 int32_t attenuationDb, int32_t maxTransitionHz,
                                                 int32_t baseLength, const CpuFeatures& cpu) {
    RationalPlan plan;
    if (!planRational(inRate, outRate, channels, attenuationDb, maxTransitionHz, baseLength, plan))
        return nullptr;
    if (outRate > inRate)
        return std::make_unique<UpResampler>(plan, cpu);
    return std::make_unique<DownResampler>(plan, cpu);
}

// ---- UpResampler ----

UpResampler::UpResampler(const RationalPlan& plan, const CpuFeatures& cpu)
    : QueuedResampler(plan.channels, plan.inRate, plan.outRate), plan_(plan) {
    const int32_t C = plan.channels, F = plan.factor, M = plan.fftSize;
    const int64_t fin = plan.inRate, fout = plan.outRate, R = plan.lcmRate;
    half_ = M / 2;

    const PolyDesign d = polyDesign(plan);
    poly_.polyLength = int32_t(d.length);
    poly_.phases = int32_t(R / fin);
    poly_.tapsPerPhase = poly_.polyLength / poly_.phases + 1;
    fillBank(poly_, plan, d.cutoff, double(fin));

    const int32_t P = poly_.phases;
    const int64_t S = R / (fout * F);
    poly_.phaseTable.resize(size_t(F) * size_t(P));
    poly_.advanceTable.resize(size_t(F) * size_t(P));
    for (int64_t k = 0; k < int64_t(F) * P; ++k) {
        int64_t row = P - (S * k) % P;
        if (row == P)
            row = 0;
        poly_.phaseTable[size_t(k)] = int32_t(row);
        poly_.advanceTable[size_t(k)] = row < S ? C : 0;
    }

    fft_ = FftEngine::create(M, FftKind::Real, cpu);
    if (!fft_)
        throw std::bad_alloc();
    const double fm = double(plan.midRate), m = double(M), cutoff = double(fin / 2);
    spectrum_ = fftStageSpectrum(
        plan, *fft_, [&](double w, int32_t n) { return 2.0 * w * sincLowpass(n, cutoff, fm) / m; });

    const int32_t T = poly_.tapsPerPhase;
    history_ = AlignedBuffer<float>(size_t(T + half_) * size_t(C));
    blockOut_ = AlignedBuffer<float>(size_t(half_ / F + 1) * size_t(C));
    overlapStride_ = lineStride(half_ / F + 1);
    overlap_ = AlignedBuffer<float>(size_t(overlapStride_) * size_t(C));
    fftBuffer_ = AlignedBuffer<float>(size_t(M) * size_t(C));

    // Stereo runs both channels and two outputs per register from a table of row pairs, when the
    // table cycle is even and the table stays small.
    const int64_t pairFloats = int64_t(F) * P * T * 2;
    if (C == 2 && (int64_t(F) * P) % 2 == 0 && pairFloats <= kMaxPairBankFloats) {
        pairBank_ = AlignedBuffer<float>(size_t(pairFloats));
        for (int64_t k = 0; k < int64_t(F) * P; k += 2) {
            const float* a = poly_.row(poly_.phaseTable[size_t(k)]);
            const float* b = poly_.row(poly_.phaseTable[size_t(k + 1)]);
            float* dst = pairBank_.data() + size_t(k / 2) * size_t(T) * 4;
            for (int32_t t = 0; t < T; ++t) {
                dst[4 * t] = dst[4 * t + 1] = a[t];
                dst[4 * t + 2] = dst[4 * t + 3] = b[t];
            }
        }
    }

    historyFrames_ = (poly_.polyLength / 2) / P + 1;
    initialDrop_ = int64_t(double(plan.fftLength) * 0.5 / double(F));
    dropFrames_ = initialDrop_;
}

uint32_t UpResampler::processBlock(const float* samples, uint32_t count, bool final) {
    const int32_t C = channels_, F = plan_.factor, M = plan_.fftSize, T = poly_.tapsPerPhase;
    const int32_t P = poly_.phases;
    const int64_t fin = plan_.inRate, fout = plan_.outRate, R = plan_.lcmRate;
    const int64_t need = (int64_t(half_) * fin) / (int64_t(F) * fout) - historyFrames_ + T + 1;
    if (!final && int64_t(count) < int64_t(C) * need)
        return 0;
    const int64_t take = final ? std::min<int64_t>(count / uint32_t(C), need) : need;
    reserveOutput(half_ / F + 1);

    float* hist = history_.data();
    float* fill = hist + historyFrames_ * C;
    if (take > 0)
        std::memcpy(fill, samples, size_t(take) * size_t(C) * sizeof(float));
    std::fill(fill + take * C, fill + need * C, 0.0f);
    inputFrames_ += take;
    historyFrames_ += need;

    const int64_t r0 = ((position_ - 1) * fin + R) / R;
    const int32_t phase0 = phase_;
    const int32_t offset0 = decimationOffset_;
    const int32_t cycle = F * P;
    int32_t produced = 0, nextOffset = 0, phase = phase0;
    const bool pairs = !pairBank_.empty() && phase0 % 2 == 0;
    if (pairs) {
        float* left = fftBuffer_.data();
        float* right = left + M;
        switch (T) {
        case 7:
            phase = upPolyphaseStereo<7>(poly_, pairBank_.data(), hist, r0 * C, phase0, cycle, left,
                                         right, half_);
            break;
        case 9:
            phase = upPolyphaseStereo<9>(poly_, pairBank_.data(), hist, r0 * C, phase0, cycle, left,
                                         right, half_);
            break;
        default:
            phase = upPolyphaseStereo<0>(poly_, pairBank_.data(), hist, r0 * C, phase0, cycle, left,
                                         right, half_);
            break;
        }
    }
    for (int32_t c = 0; c < C; ++c) {
        float* buf = fftBuffer_.data() + size_t(c) * size_t(M);
        const float* x = hist + c;
        if (!pairs) {
            switch (T) {
            case 7:
                phase = upPolyphase<7>(poly_, x, r0 * C, phase0, cycle, C, buf, half_);
                break;
            case 9:
                phase = upPolyphase<9>(poly_, x, r0 * C, phase0, cycle, C, buf, half_);
                break;
            default:
                phase = upPolyphase<0>(poly_, x, r0 * C, phase0, cycle, C, buf, half_);
                break;
            }
        }
        std::fill(buf + half_, buf + M, 0.0f);
        convolveBlock(*fft_, buf, spectrum_.data(), M);

        float* tail = overlap_.data() + size_t(c) * size_t(overlapStride_);
        float* out = blockOut_.data();
        int32_t i = offset0, j = 0;
        for (; i < half_; i += F, ++j)
            out[j * C + c] = tail[j] + buf[i] * kRoundTrip;
        produced = j;
        nextOffset = i - half_;
        for (j = 0; i < M; i += F, ++j)
            tail[j] = buf[i] * kRoundTrip;
    }
    phase_ = phase;
    decimationOffset_ = nextOffset;
    position_ += ((fin / plan_.gcd) * half_) / F;

    emit(blockOut_.data(), produced, final);

    const int64_t d = (position_ - 1) / P;
    if (d > 0) {
        std::memmove(hist, hist + d * C, size_t(historyFrames_ - d) * size_t(C) * sizeof(float));
        historyFrames_ -= d;
        position_ -= int64_t(P) * d;
    }
    return uint32_t(take * C);
}

// ---- DownResampler ----

DownResampler::DownResampler(const RationalPlan& plan, const CpuFeatures& cpu)
    : QueuedResampler(plan.channels, plan.inRate, plan.outRate), plan_(plan) {
    const int32_t C = plan.channels, F = plan.factor, M = plan.fftSize, N2 = plan.fftLength;
    const int64_t fin = plan.inRate, fout = plan.outRate, R = plan.lcmRate, Fm = plan.midRate;
    half_ = M / 2;

    fft_ = FftEngine::create(M, FftKind::Real, cpu);
    if (!fft_)
        throw std::bad_alloc();
    const double delta2 = double(Fm) * plan.widthFactor / double(N2 - 1);
    const double fc2 = (double(fout) - delta2) * 0.5;
    const double fm = double(Fm), m = double(M);
    spectrum_ = fftStageSpectrum(plan, *fft_, [&](double w, int32_t n) {
        return 2.0 * (w * sincLowpass(n, fc2, fm) * fm) / (double(fin) * m);
    });

    if (F == 1) {
        // Pure decimation: one tap stepping fin / fout samples.
        poly_.polyLength = poly_.tapsPerPhase = poly_.phases = 1;
        poly_.bank = AlignedBuffer<float>(1);
        poly_.bank[0] = 1.0f;
        poly_.phaseTable = {0};
        poly_.advanceTable = {int32_t(fin / fout)};
    } else {
        const PolyDesign d = polyDesign(plan);
        poly_.polyLength = int32_t(d.length);
        poly_.phases = int32_t(R / Fm);
        poly_.tapsPerPhase = poly_.polyLength / poly_.phases + 1;
        fillBank(poly_, plan, d.cutoff, double(Fm));
        const int32_t P = poly_.phases;
        const int64_t S = R / fout;
        poly_.phaseTable.resize(size_t(P));
        poly_.advanceTable.resize(size_t(P));
        for (int64_t k = 0; k < P; ++k) {
            int64_t row = P - (S * k) % P;
            if (row == P)
                row = 0;
            poly_.phaseTable[size_t(k)] = int32_t(row);
        }
        for (int32_t k = 0; k < P; ++k) {
            int64_t adv = (S - poly_.phaseTable[size_t(k)]) / P + 1;
            if (poly_.phaseTable[size_t((k + 1) % P)] == 0)
                adv -= 1;
            poly_.advanceTable[size_t(k)] = int32_t(adv);
        }
    }

    const int32_t T = poly_.tapsPerPhase;
    // Stereo keeps the overlap interleaved and runs both channels and two outputs per register
    // from a table of row pairs, when the table stays small.
    const int64_t pairFloats = int64_t(poly_.phases) * T * 4;
    if (C == 2 && pairFloats <= kMaxPairBankFloats) {
        const int32_t P = poly_.phases;
        pairBank_ = AlignedBuffer<float>(size_t(pairFloats));
        for (int32_t k = 0; k < P; ++k) {
            const float* a = poly_.row(poly_.phaseTable[size_t(k)]);
            const float* b = poly_.row(poly_.phaseTable[size_t((k + 1) % P)]);
            float* dst = pairBank_.data() + size_t(k) * size_t(T) * 4;
            for (int32_t t = 0; t < T; ++t) {
                dst[4 * t] = dst[4 * t + 1] = a[t];
                dst[4 * t + 2] = dst[4 * t + 3] = b[t];
            }
        }
    }
    staging_ = AlignedBuffer<float>(size_t(half_ / F + F + 1) * size_t(C));
    fftBuffer_ = AlignedBuffer<float>(size_t(M) * size_t(C));
    overlapStride_ = lineStride(int64_t(half_) + T + 1);
    overlap_ = AlignedBuffer<float>(size_t(overlapStride_) * size_t(C));
    blockOut_ = AlignedBuffer<float>(size_t(C) * size_t(int64_t(half_) * fin / fout + 1));

    initialDrop_ = int64_t(double(N2) * 0.5 * double(fout) / double(Fm) +
                           double(poly_.polyLength) * 0.5 * double(fout) / double(R));
    dropFrames_ = initialDrop_;
}

uint32_t DownResampler::processBlock(const float* samples, uint32_t count, bool final) {
    const int32_t C = channels_, F = plan_.factor, M = plan_.fftSize, T = poly_.tapsPerPhase;
    const int32_t P = poly_.phases;
    const int64_t fout = plan_.outRate, R = plan_.lcmRate;
    const int64_t need = (half_ - stuffingOffset_ - 1) / F + 1;
    if (!final && int64_t(count) < int64_t(C) * need)
        return 0;
    const int64_t take = final ? std::min<int64_t>(count / uint32_t(C), need) : need;
    reserveOutput(int64_t(blockOut_.size()) / C);

    float* staging = staging_.data();
    if (take > 0)
        std::memcpy(staging, samples, size_t(take) * size_t(C) * sizeof(float));
    std::fill(staging + take * C, staging + need * C, 0.0f);
    inputFrames_ += take;

    const int32_t offset0 = stuffingOffset_;
    const int32_t phase0 = phase_;
    const int64_t start = (position_ + P - 1) / P;
    int32_t nextOffset = 0, phase = phase0, produced = 0;
    const bool stereo = !pairBank_.empty();
    for (int32_t c = 0; c < C; ++c) {
        float* buf = fftBuffer_.data() + size_t(c) * size_t(M);
        // Zero-stuffed: the block's samples every F slots from offset0, zeros elsewhere.
        std::fill(buf, buf + M, 0.0f);
        int32_t i = offset0, j = 0;
        for (; i < half_; i += F, ++j)
            buf[i] = staging[j * C + c];
        nextOffset = i - half_;
        convolveBlock(*fft_, buf, spectrum_.data(), M);
        if (stereo)
            continue; // both channels are added into the interleaved overlap below
        float* ov = overlap_.data() + size_t(c) * size_t(overlapStride_);
        for (int32_t k = 0; k < half_; ++k)
            ov[T + 1 + k] += buf[k] * kRoundTrip;

        float* out = blockOut_.data() + c;
        phase = phase0;
        switch (T) {
        case 7:
            j = downPolyphase<7>(poly_, ov, start, half_ + 1, phase, out, C);
            break;
        case 9:
            j = downPolyphase<9>(poly_, ov, start, half_ + 1, phase, out, C);
            break;
        default:
            j = downPolyphase<0>(poly_, ov, start, half_ + 1, phase, out, C);
            break;
        }
        produced = j;
    }
    if (stereo) {
        // (left, right) per position: ov += buf * 0.5 for both channels, two positions a step.
        const float* ov = overlap_.data();
        const float* left = fftBuffer_.data();
        addInterleaved(overlap_.data() + 2 * (T + 1), left, left + M, half_);
        float* out = blockOut_.data();
        phase = phase0;
        switch (T) {
        case 7:
            produced =
                downPolyphaseStereo<7>(poly_, pairBank_.data(), ov, start, half_ + 1, phase, out);
            break;
        case 9:
            produced =
                downPolyphaseStereo<9>(poly_, pairBank_.data(), ov, start, half_ + 1, phase, out);
            break;
        default:
            produced =
                downPolyphaseStereo<0>(poly_, pairBank_.data(), ov, start, half_ + 1, phase, out);
            break;
        }
    }
    stuffingOffset_ = nextOffset;
    phase_ = phase;
    position_ += (R / fout) * produced;

    emit(blockOut_.data(), produced, final);

    const int64_t shift = std::min<int64_t>((position_ - 1) / P, half_);
    if (stereo) {
        float* ov = overlap_.data();
        std::memmove(ov, ov + 2 * shift, size_t(T - shift + half_ + 1) * 2 * sizeof(float));
        const float* left = fftBuffer_.data() + half_;
        storeInterleaved(ov + 2 * (T + 1), left, left + M, M - half_);
        position_ -= int64_t(P) * shift;
        return uint32_t(take * C);
    }
    for (int32_t c = 0; c < C; ++c) {
        float* ov = overlap_.data() + size_t(c) * size_t(overlapStride_);
        const float* buf = fftBuffer_.data() + size_t(c) * size_t(M);
        std::memmove(ov, ov + shift, size_t(T - shift + half_ + 1) * sizeof(float));
        for (int32_t k = 0; k < M - half_; ++k)
            ov[T + 1 + k] = buf[half_ + k] * kRoundTrip;
    }
    position_ -= int64_t(P) * shift;
    return uint32_t(take * C);
}

} // namespace velotone
