#include "filters/eq.h"

#include <cmath>
#include <cstddef>
#include <emmintrin.h>
#include <stdexcept>

namespace velotone {

const float Eq::kEdges[kBands + 1] = {
    17.8f,   22.4f,   28.2f,   35.5f,   44.7f,    56.2f,    70.8f,    89.1f,
    112.0f,  141.0f,  178.0f,  224.0f,  282.0f,   355.0f,   447.0f,   562.0f,
    708.0f,  891.0f,  1122.0f, 1413.0f, 1778.0f,  2239.0f,  2818.0f,  3548.0f,
    4467.0f, 5623.0f, 7079.0f, 8913.0f, 11220.0f, 14130.0f, 17780.0f, 22390.0f};

const int32_t Eq::kOrder[kBands] = {8, 8, 8, 8, 8, 8, 8, 8, 9, 9,  9,  9,  9,  9,  9, 9,
                                    9, 9, 9, 9, 9, 9, 9, 9, 9, 10, 11, 12, 15, 20, 20};

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDbToNeper = 0.11512925464970231; // ln(10) / 20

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

// Runs one band's sections over `frames` frames of scratch (stride kMaxChannels) for the lanes
// starting at the scratch column and state column given.
template <class L, class K>
void runBand(const K& band, double (*state)[4][Eq::kMaxChannels], int32_t column, double* x,
             uint32_t frames) noexcept {
    const L c0 = L::splat(band.centreCos), beta = L::splat(band.beta), k2 = L::splat(band.k2);
    const L two = L::splat(2.0);
    const int32_t sections = band.sections;
    for (uint32_t n = 0; n < frames; ++n) {
        double* px = x + size_t(n) * Eq::kMaxChannels + column;
        L v = L::load(px);
        for (int32_t s = 0; s < sections; ++s) {
            double(&st)[4][Eq::kMaxChannels] = state[s];
            const L S0 = L::load(st[0] + column), S1 = L::load(st[1] + column);
            const L S2 = L::load(st[2] + column), S3 = L::load(st[3] + column);
            const L sin2 = L::splat(band.section[s].sin2), invD = L::splat(band.section[s].invD);
            const L k1 = L::splat(band.section[s].k1);
            const L A = S1 * c0 + S0;
            const L B = A * c0 - S1;
            const L T = S3 * c0 + S2;
            const L C = T * c0 - S3;
            const L B2 = two * B;
            const L E = (beta * (B2 + C) - sin2 * C) * beta + (C - B2);
            const L F = (beta * v - E) * invD;
            v = v - k1 * (C - F) + k2 * (F + B2 + C);
            F.store(st[0] + column);
            A.store(st[1] + column);
            B.store(st[2] + column);
            T.store(st[3] + column);
        }
        v.store(px);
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
        usable_[k] = static_cast<double>(nyquist) > highEdge_[k];
        if (usable_[k])
            redesign(k);
    }
}

void Eq::designBand(double lowEdge, double highEdge, int32_t order, float sampleRate, float gainDb,
                    BandDesign& out) noexcept {
    const double fs = static_cast<double>(sampleRate);
    const double w = 2.0 * kPi / fs;
    const double t1 = std::tan(lowEdge * w / 2.0);
    const double t2 = std::tan(highEdge * w / 2.0);
    const double omega = std::atan(std::sqrt(t1 * t2));
    const double G = std::exp(static_cast<double>(gainDb) * kDbToNeper);
    const double N = static_cast<double>(order);
    out.beta = std::tan((highEdge - lowEdge) * w / 2.0) * std::pow(G, -0.5 / N);
    out.gainStep = std::pow(G, 1.0 / N) - 1.0;
    out.centreCos = std::cos(2.0 * omega);
    out.sections = order / 2;
    for (int32_t i = 1; i <= out.sections; ++i) {
        const double s = std::cos(kPi / 2.0 - (2.0 * kPi * i - kPi) * (0.5 / N));
        const double d = 2.0 * out.beta * s + 1.0 + out.beta * out.beta;
        out.sectionSin[i - 1] = s;
        out.sectionInvD[i - 1] = 1.0 / d;
    }
}

void Eq::redesign(int32_t k) {
    BandDesign& d = design_[k];
    designBand(lowEdge_[k], highEdge_[k], order_[k], sampleRate_, bandGainDb_[k], d);
    designedGainDb_[k] = bandGainDb_[k];
    // Constant leading factors of the section formula, taken in its left-to-right order.
    Kernel& kn = kernel_[k];
    kn.beta = d.beta;
    kn.centreCos = d.centreCos;
    kn.k2 = (d.gainStep + 2.0) * d.gainStep * d.beta;
    kn.sections = d.sections;
    for (int32_t s = 0; s < d.sections; ++s) {
        kn.section[s].sin2 = 2.0 * d.sectionSin[s];
        kn.section[s].invD = d.sectionInvD[s];
        kn.section[s].k1 = 2.0 * d.gainStep * d.sectionSin[s];
    }
}

void Eq::setParam(int32_t index, float value) noexcept {
    const auto i = static_cast<uint32_t>(index);
    if (i == 0)
        outputGainDb_ = value;
    else if (i < static_cast<uint32_t>(kParams))
        bandGainDb_[i - 1] = value;
}

void Eq::runBlock(uint32_t frames) noexcept {
    for (int32_t a = 0; a < kBands; ++a) {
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
        if (bandGainDb_[k] != 0.0f)
            active_[active++] = k;
    }
    if (active < kBands)
        active_[active] = -1;

    const double gain = std::exp(static_cast<double>(outputGainDb_) * kDbToNeper);
    const size_t ch = static_cast<size_t>(channels_);
    if (active == 0) {
        const size_t n = size_t(frames) * ch;
        for (size_t i = 0; i < n; ++i)
            output[i] = static_cast<float>(gain * static_cast<double>(input[i]));
        return;
    }
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = frames - done < kBlock ? frames - done : kBlock;
        const float* in = input + size_t(done) * ch;
        float* out = output + size_t(done) * ch;
        for (uint32_t i = 0; i < n; ++i)
            for (size_t c = 0; c < ch; ++c)
                scratch_[size_t(i) * kMaxChannels + c] =
                    static_cast<double>(in[size_t(i) * ch + c]);
        runBlock(n);
        for (uint32_t i = 0; i < n; ++i)
            for (size_t c = 0; c < ch; ++c)
                out[size_t(i) * ch + c] =
                    static_cast<float>(gain * scratch_[size_t(i) * kMaxChannels + c]);
        done += n;
    }
}

} // namespace velotone
