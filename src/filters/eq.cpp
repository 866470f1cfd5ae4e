/*
 * Runs interleaved float audio through a chain of band filters in blocks of up to 256 frames
 * widened to double, then applies an output gain on the way back to float. setParam() only stores
 * gains; process() has redesign() rebuild a usable band whose gain has changed, and lists the
 * usable bands with a non-zero gain. runBlock() passes the scratch buffer through the listed bands
 * in turn, two channels per SSE2 register and a last odd one alone. Filter state lives in state_
 * between blocks, so with unchanged settings the split into blocks does not alter the result.
 */
#include "filters/eq.h"

#include <cmath>
#include <cstddef>
#include <emmintrin.h>
#include <numbers>
#include <stdexcept>

#include "frame/db.h"

namespace velotone {

namespace {

// One lane of doubles, or two channels in an SSE2 register: the same IEEE operations per lane,
// so both give the same bits.
struct Lane1 {
    double v;
    static Lane1 load(const double* p) noexcept { return {*p}; }
    static Lane1 splat(double x) noexcept { return {x}; }
    void store(double* p) const noexcept { *p = v; }
};
inline Lane1 operator+(Lane1 a, Lane1 b) noexcept {
    return {a.v + b.v};
}
inline Lane1 operator-(Lane1 a, Lane1 b) noexcept {
    return {a.v - b.v};
}
inline Lane1 operator*(Lane1 a, Lane1 b) noexcept {
    return {a.v * b.v};
}

struct Lane2 {
    __m128d v;
    // Needs 16-byte alignment. It holds because state_ and scratch_ are 64-byte aligned, their
    // rows are 8 doubles wide, and runBlock() uses only even columns for pairs.
    static Lane2 load(const double* p) noexcept { return {_mm_load_pd(p)}; }
    static Lane2 splat(double x) noexcept { return {_mm_set1_pd(x)}; }
    void store(double* p) const noexcept { _mm_store_pd(p, v); }
};
inline Lane2 operator+(Lane2 a, Lane2 b) noexcept {
    return {_mm_add_pd(a.v, b.v)};
}
inline Lane2 operator-(Lane2 a, Lane2 b) noexcept {
    return {_mm_sub_pd(a.v, b.v)};
}
inline Lane2 operator*(Lane2 a, Lane2 b) noexcept {
    return {_mm_mul_pd(a.v, b.v)};
}

// A band's constants and state copied into locals for one run, so the compiler knows that the
// frame stores cannot touch them.
template <class L> struct BandRun {
    L c0, beta, k2, two;
    L sin2[Eq::kMaxSections], invD[Eq::kMaxSections], k1[Eq::kMaxSections];
    L S0[Eq::kMaxSections], S1[Eq::kMaxSections], S2[Eq::kMaxSections], S3[Eq::kMaxSections];

    // One fourth-order section: takes x, updates S0..S3 of section s, returns y.
    inline L section(int64_t s, L x) noexcept {
        // A, B, T and C come from the old state, so S0..S3 may be overwritten only once F is
        // known. From zero state they are all 0, F is beta * x * invD and the output is x + (k1 +
        // k2) * F. With k1 = k2 = 0 the section returns x unchanged.
        const L A = S1[s] * c0 + S0[s];
        const L B = A * c0 - S1[s];
        const L T = S3[s] * c0 + S2[s];
        const L C = T * c0 - S3[s];
        const L B2 = two * B;
        const L E = (beta * (B2 + C) - sin2[s] * C) * beta + (C - B2);
        const L F = (beta * x - E) * invD[s];
        S0[s] = F;
        S1[s] = A;
        S2[s] = B;
        S3[s] = T;
        return x - k1[s] * (C - F) + k2 * (F + B2 + C);
    }
};

// Runs one band over `frames` frames of scratch (stride kMaxChannels) for the lanes at `column`.
// Section s works on frame t - s at step t: the sections of one step are independent, so their
// recursions overlap instead of waiting for one another. Each section still sees its frames in
// order with the same inputs, so the results are those of the frame-by-frame loop.
template <class L, int64_t ns, class K>
void runBand(const K& band, double (*state)[4][Eq::kMaxChannels], int32_t column, double* x,
             uint32_t frames) noexcept {
    // Signed, because t - s goes below zero during the first steps.
    const int64_t n = frames;
    BandRun<L> r;
    r.c0 = L::splat(band.centreCos);
    r.beta = L::splat(band.beta);
    r.k2 = L::splat(band.k2);
    r.two = L::splat(2.0);
    for (int64_t s = 0; s < ns; ++s) {
        r.sin2[s] = L::splat(band.section[s].sin2);
        r.invD[s] = L::splat(band.section[s].invD);
        r.k1[s] = L::splat(band.section[s].k1);
        r.S0[s] = L::load(state[s][0] + column);
        r.S1[s] = L::load(state[s][1] + column);
        r.S2[s] = L::load(state[s][2] + column);
        r.S3[s] = L::load(state[s][3] + column);
    }
    // carry[s] keeps the output of section s for the following step. At step t section s reads
    // what section s - 1 wrote at step t - 1, for frame (t - 1) - (s - 1) = t - s.
    L carry[Eq::kMaxSections];
    auto frame = [&](int64_t i) { return x + i * Eq::kMaxChannels + column; };
    auto stepChecked = [&](int64_t t) {
        // Runs from the last section to the first, so each one reads its predecessor's carry
        // before this step replaces it.
        for (int64_t s = ns - 1; s >= 0; --s) {
            const int64_t i = t - s;
            // While the pipeline fills or drains, some sections have no frame in the block and
            // must leave their state alone.
            if (i < 0 || i >= n)
                continue;
            const L out = r.section(s, s == 0 ? L::load(frame(i)) : carry[s - 1]);
            if (s == ns - 1)
                out.store(frame(i));
            else
                carry[s] = out;
        }
    };
    // Frame n - 1 reaches the last section at step n + ns - 2. For n = 256 and ns = 4, steps 0..2
    // fill, 3..255 run unchecked and 256..258 drain. For n = 2, full is 3, so the unchecked loop
    // is skipped and all five steps are checked.
    const int64_t last = n + ns - 1;           // steps
    const int64_t full = n >= ns ? n : ns - 1; // steps ns-1 .. n-1 have every section busy
    int64_t t = 0;
    for (; t < ns - 1 && t < last; ++t)
        stepChecked(t);
    for (; t < full; ++t) {
        for (int64_t s = ns - 1; s > 0; --s)
            carry[s] = r.section(s, carry[s - 1]);
        // Section 0 comes last, after section 1 has used the old carry[0]. Working in place is
        // possible because the store below trails this load by ns - 1 frames.
        carry[0] = r.section(0, L::load(frame(t)));
        carry[ns - 1].store(frame(t - (ns - 1)));
    }
    for (; t < last; ++t)
        stepChecked(t);
    // The pipeline has drained by now, so every section has seen all n frames and the next block
    // can start from this state.
    for (int64_t s = 0; s < ns; ++s) {
        r.S0[s].store(state[s][0] + column);
        r.S1[s].store(state[s][1] + column);
        r.S2[s].store(state[s][2] + column);
        r.S3[s].store(state[s][3] + column);
    }
}

// Every band of the table has one of these section counts.
constexpr bool sectionCountsCovered() {
    for (int32_t order : Eq::kOrder) {
        // Integer division makes orders 8 and 9 share 4 sections, and 10 and 11 share 5; 12, 15
        // and 20 give 6, 7 and 10.
        const int32_t s = order / 2;
        if (s != 4 && s != 5 && s != 6 && s != 7 && s != 10)
            return false;
    }
    return true;
}
static_assert(sectionCountsCovered(), "a band's section count has no kernel");

// The section count as a constant: the step loops unroll and the state stays in registers.
template <class L, class K>
void runBand(const K& band, double (*state)[4][Eq::kMaxChannels], int32_t column, double* x,
             uint32_t frames) noexcept {
    // There is no default: an unlisted count would leave the samples unfiltered. A new order such
    // as 16 needs a case 8 here and an entry in sectionCountsCovered().
    switch (band.sections) {
    case 4:
        runBand<L, 4>(band, state, column, x, frames);
        break;
    case 5:
        runBand<L, 5>(band, state, column, x, frames);
        break;
    case 6:
        runBand<L, 6>(band, state, column, x, frames);
        break;
    case 7:
        runBand<L, 7>(band, state, column, x, frames);
        break;
    case 10:
        runBand<L, 10>(band, state, column, x, frames);
        break;
    }
}

} // namespace

Eq::Eq(uint32_t sampleRate, int32_t channels)
    : sampleRate_(static_cast<float>(sampleRate)), channels_(channels) {
    if (!accepts(sampleRate, channels))
        throw std::invalid_argument("EQ: rate must be > 0 and channels 1..8");
    const float nyquist = sampleRate_ / 2.0f;
    for (int32_t k = 0; k < kBands; ++k) {
        lowEdge_[k] = static_cast<double>(kEdges[k]);
        highEdge_[k] = static_cast<double>(kEdges[k + 1]);
        order_[k] = kOrder[k];
        // Strictly above, so the tangents in designBand() stay below their pole. At 44100 Hz
        // Nyquist is 22050, and the top band with its edge at 22390 is out; at 48000 Hz all bands
        // are usable.
        usable_[k] = static_cast<double>(nyquist) > highEdge_[k];
        if (usable_[k])
            redesign(k);
    }
}

void Eq::designBand(double lowEdge, double highEdge, int32_t order, float sampleRate, float gainDb,
                    BandDesign& out) noexcept {
    const double fs = static_cast<double>(sampleRate);
    const double w = 2.0 * std::numbers::pi / fs;
    const double t1 = std::tan(lowEdge * w / 2.0);
    const double t2 = std::tan(highEdge * w / 2.0);
    // Half the centre angle, from the geometric mean of the prewarped edges; centreCos doubles it
    // again.
    const double omega = std::atan(std::sqrt(t1 * t2));
    const double G = dbToGain(static_cast<double>(gainDb));
    const double N = static_cast<double>(order);
    // For G = 256 and N = 8 the bandwidth tangent is scaled by 256^(-1/16), about 0.707, and
    // gainStep is 256^(1/8) - 1 = 1.
    out.beta = std::tan((highEdge - lowEdge) * w / 2.0) * std::pow(G, -0.5 / N);
    out.gainStep = std::pow(G, 1.0 / N) - 1.0;
    out.centreCos = std::cos(2.0 * omega);
    out.sections = order / 2;
    for (int32_t i = 1; i <= out.sections; ++i) {
        // cos(pi/2 - a) is sin(a) with a = (2i - 1) * pi / (2N). For N = 8 the values run from
        // sin(pi/16), about 0.195, to sin(7 pi/16), about 0.981. They are all positive, so with a
        // positive beta d exceeds 1 and can be inverted.
        const double s = std::cos(std::numbers::pi / 2.0 -
                                  (2.0 * std::numbers::pi * i - std::numbers::pi) * (0.5 / N));
        const double d = 2.0 * out.beta * s + 1.0 + out.beta * out.beta;
        out.sectionSin[i - 1] = s;
        out.sectionInvD[i - 1] = 1.0 / d;
    }
}

// Leaves state_ alone, so a band whose gain changes carries on from its present state.
void Eq::redesign(int32_t k) {
    BandDesign& d = design_[k];
    designBand(lowEdge_[k], highEdge_[k], order_[k], sampleRate_, bandGainDb_[k], d);
    // Remembered so that process() can tell when the band's gain has moved on.
    designedGainDb_[k] = bandGainDb_[k];
    // Constant leading factors of the section formula, taken in its left-to-right order.
    Kernel& kn = kernel_[k];
    kn.beta = d.beta;
    kn.centreCos = d.centreCos;
    // With gainStep = 1 this is 3 * beta, and k1 below becomes twice the section's sine.
    kn.k2 = (d.gainStep + 2.0) * d.gainStep * d.beta;
    kn.sections = d.sections;
    for (int32_t s = 0; s < d.sections; ++s) {
        kn.section[s].sin2 = 2.0 * d.sectionSin[s];
        kn.section[s].invD = d.sectionInvD[s];
        kn.section[s].k1 = 2.0 * d.gainStep * d.sectionSin[s];
    }
}

void Eq::setParam(int32_t index, float value) noexcept {
    // A negative index wraps to a huge unsigned value and fails both range tests.
    const auto i = static_cast<uint32_t>(index);
    if (i == 0)
        outputGainDb_ = value;
    else if (i < static_cast<uint32_t>(kParams))
        bandGainDb_[i - 1] = value;
}

void Eq::runBlock(uint32_t frames) noexcept {
    for (int32_t a = 0; a < kBands; ++a) {
        // The list ends at the first -1, or after kBands entries when every band is active.
        const int32_t k = active_[a];
        if (k < 0)
            break;
        int32_t c = 0;
        for (; c + 2 <= channels_; c += 2)
            runBand<Lane2>(kernel_[k], state_[k], c, scratch_, frames);
        if (c < channels_)
            runBand<Lane1>(kernel_[k], state_[k], c, scratch_, frames);
    }
}

void Eq::process(const float* input, float* output, uint32_t frames) noexcept {
    int32_t active = 0;
    for (int32_t k = 0; k < kBands; ++k) {
        if (!usable_[k])
            continue;
        if (!(bandGainDb_[k] == designedGainDb_[k]))
            redesign(k); // NaN always redesigns
        // A band set back to 0 dB is still redesigned once above, then left out of the list.
        if (bandGainDb_[k] != 0.0f)
            active_[active++] = k;
    }
    if (active < kBands)
        active_[active] = -1;

    const double gain = dbToGain(static_cast<double>(outputGainDb_));
    const size_t ch = static_cast<size_t>(channels_);
    // With no band to run, the output gain is applied directly, sample by sample, without the
    // scratch buffer.
    if (active == 0) {
        const size_t n = size_t(frames) * ch;
        for (size_t i = 0; i < n; ++i)
            output[i] = static_cast<float>(gain * static_cast<double>(input[i]));
        return;
    }
    for (uint32_t done = 0; done < frames;) {
        // 600 frames run as blocks of 256, 256 and 88.
        const uint32_t n = frames - done < kBlock ? frames - done : kBlock;
        const float* in = input + size_t(done) * ch;
        float* out = output + size_t(done) * ch;
        for (uint32_t i = 0; i < n; ++i)
            for (size_t c = 0; c < ch; ++c)
                scratch_[size_t(i) * kMaxChannels + c] =
                    static_cast<double>(in[size_t(i) * ch + c]);
        // The whole block is already in scratch_, so writing the output cannot disturb unread
        // input when both buffers are the same.
        runBlock(n);
        for (uint32_t i = 0; i < n; ++i)
            for (size_t c = 0; c < ch; ++c)
                out[size_t(i) * ch + c] =
                    static_cast<float>(gain * scratch_[size_t(i) * kMaxChannels + c]);
        done += n;
    }
}

} // namespace velotone
