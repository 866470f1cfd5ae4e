// The SSE3 RealFft passes: the n/2 complex points run as two interleaved lane transforms of n/4
// points (two doubles per register, real and imaginary parts apart, twiddles broadcast with
// movddup), joined by one radix-2 pass and split into the real spectrum. Included by
// real_fft_sse3.cpp and, VEX-encoded with the same operations (so the same bits), by
// real_fft_avx.cpp, each in its own namespace. They read the plan only through RealFftPlanView.
#pragma once

#include <pmmintrin.h>

#include "analysis/fft/real_fft_engines.h"

#ifndef VELOTONE_RFFT_NS
#define VELOTONE_RFFT_NS rfft_sse3
#endif

namespace velotone::VELOTONE_RFFT_NS {

inline __m128d signHigh() {
    return _mm_set_pd(-0.0, 0.0);
}
inline __m128d swap(__m128d a) {
    return _mm_shuffle_pd(a, a, 1);
}

// a * w forward, a * conj(w) backward, one complex per register; w points at (re, im).
template <bool Inv> inline __m128d mulTw(__m128d a, const double* w) {
    const __m128d wr = _mm_loaddup_pd(w);
    const __m128d wi = _mm_loaddup_pd(w + 1);
    if constexpr (!Inv) {
        return _mm_addsub_pd(_mm_mul_pd(a, wr), _mm_mul_pd(swap(a), wi));
    } else {
        return _mm_addsub_pd(_mm_mul_pd(a, wr),
                             _mm_mul_pd(swap(a), _mm_xor_pd(wi, _mm_set1_pd(-0.0))));
    }
}

// Two lanes: real parts of both, then imaginary parts of both (4 doubles).
struct CD {
    __m128d re, im;
};
inline CD ld(const double* p) {
    return {_mm_load_pd(p), _mm_load_pd(p + 2)};
}
inline void st(double* p, CD v) {
    _mm_store_pd(p, v.re);
    _mm_store_pd(p + 2, v.im);
}
// Two interleaved complex points (re, im, re, im) to one lane pair.
inline CD ldPair(const double* p) {
    const __m128d a = _mm_loadu_pd(p), b = _mm_loadu_pd(p + 2);
    return {_mm_unpacklo_pd(a, b), _mm_unpackhi_pd(a, b)};
}
inline CD ldPair(const float* p) {
    const __m128 f = _mm_loadu_ps(p);
    const __m128d a = _mm_cvtps_pd(f), b = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    return {_mm_unpacklo_pd(a, b), _mm_unpackhi_pd(a, b)};
}
template <bool Il, class T> inline CD ldAny(const T* p) {
    if constexpr (Il) {
        return ldPair(p);
    } else {
        return ld(p);
    }
}
inline CD add(CD a, CD b) {
    return {_mm_add_pd(a.re, b.re), _mm_add_pd(a.im, b.im)};
}
inline CD sub(CD a, CD b) {
    return {_mm_sub_pd(a.re, b.re), _mm_sub_pd(a.im, b.im)};
}
template <bool Inv> inline CD mulTw(CD a, __m128d wr, __m128d wi) {
    if constexpr (!Inv) {
        return {_mm_sub_pd(_mm_mul_pd(a.re, wr), _mm_mul_pd(a.im, wi)),
                _mm_add_pd(_mm_mul_pd(a.re, wi), _mm_mul_pd(a.im, wr))};
    } else {
        return {_mm_add_pd(_mm_mul_pd(a.re, wr), _mm_mul_pd(a.im, wi)),
                _mm_sub_pd(_mm_mul_pd(a.im, wr), _mm_mul_pd(a.re, wi))};
    }
}
// a - i b forward, a + i b backward
template <bool Inv> inline CD subRot(CD a, CD b) {
    if constexpr (!Inv) {
        return {_mm_add_pd(a.re, b.im), _mm_sub_pd(a.im, b.re)};
    } else {
        return {_mm_sub_pd(a.re, b.im), _mm_add_pd(a.im, b.re)};
    }
}

// y[k + s(Pq + t)] = w^(qt) sum_r x[k + s(q + rm)] W_P^(rt), vectors of 4 doubles.
template <int P, bool Inv, bool Il, class T>
void stage(const T* x, double* y, long s, long m, const double* tw) {
    const long sm = s * m;
    for (long q = 0; q < m; ++q, tw += 2 * (P - 1)) {
        const T* xq = x + 4 * s * q;
        double* yq = y + 4 * s * P * q;
        __m128d wr[P - 1], wi[P - 1];
        for (int t = 0; t < P - 1; ++t) {
            wr[t] = _mm_loaddup_pd(tw + 2 * t);
            wi[t] = _mm_loaddup_pd(tw + 2 * t + 1);
        }
        for (long k = 0; k < s; ++k) {
            if constexpr (P == 4) {
                const CD a0 = ldAny<Il>(xq + 4 * k), a1 = ldAny<Il>(xq + 4 * (k + sm)),
                         a2 = ldAny<Il>(xq + 4 * (k + 2 * sm)),
                         a3 = ldAny<Il>(xq + 4 * (k + 3 * sm));
                const CD t0 = add(a0, a2), t1 = sub(a0, a2), t2 = add(a1, a3), t3 = sub(a1, a3);
                st(yq + 4 * k, add(t0, t2));
                st(yq + 4 * (k + s), mulTw<Inv>(subRot<Inv>(t1, t3), wr[0], wi[0]));
                st(yq + 4 * (k + 2 * s), mulTw<Inv>(sub(t0, t2), wr[1], wi[1]));
                st(yq + 4 * (k + 3 * s), mulTw<Inv>(subRot<!Inv>(t1, t3), wr[2], wi[2]));
            } else {
                const CD a0 = ldAny<Il>(xq + 4 * k), a1 = ldAny<Il>(xq + 4 * (k + sm));
                st(yq + 4 * k, add(a0, a1));
                st(yq + 4 * (k + s), mulTw<Inv>(sub(a0, a1), wr[0], wi[0]));
            }
        }
    }
}

// All lane passes: the first reads x (interleaved complex points), the others alternate between
// a and b. Returns the buffer holding the lane spectra.
template <bool Inv, class T>
double* lanePasses(const RealFftPlanView& plan, const T* x, double* a, double* b) {
    const double* tw = plan.tables;
    double* dst = a;
    double* src = nullptr;
    for (std::size_t i = 0; i < plan.stageCount; ++i) {
        const RealFftPlan::Stage& stg = plan.stages[i];
        if (src == nullptr) {
            if (stg.radix == 4)
                stage<4, Inv, true>(x, dst, stg.s, stg.m, tw + stg.tw);
            else
                stage<2, Inv, true>(x, dst, stg.s, stg.m, tw + stg.tw);
        } else {
            if (stg.radix == 4)
                stage<4, Inv, false>(src, dst, stg.s, stg.m, tw + stg.tw);
            else
                stage<2, Inv, false>(src, dst, stg.s, stg.m, tw + stg.tw);
        }
        src = dst;
        dst = dst == a ? b : a;
    }
    return src;
}

// Z[k] = Y0[k] + W^k Y1[k], Z[k + L] = Y0[k] - W^k Y1[k] with W = e^(-2 pi i / 2L) (conjugated
// backward), written as interleaved complex points, times `scale`.
template <bool Inv, bool Scale>
void joinLanes(const RealFftPlanView& plan, const double* v, double* out, double scale) {
    const long L = plan.half / 2;
    const double* jr = plan.tables + plan.joinRe;
    const double* ji = plan.tables + plan.joinIm;
    const __m128d sc = _mm_set1_pd(scale);
    for (long k = 0; k < L; k += 2) {
        const CD v0 = ld(v + 4 * k), v1 = ld(v + 4 * k + 4);
        const CD r0 = {_mm_unpacklo_pd(v0.re, v1.re), _mm_unpacklo_pd(v0.im, v1.im)};
        CD r1 = {_mm_unpackhi_pd(v0.re, v1.re), _mm_unpackhi_pd(v0.im, v1.im)};
        r1 = mulTw<Inv>(r1, _mm_load_pd(jr + k), _mm_load_pd(ji + k));
        CD a = add(r0, r1), b = sub(r0, r1);
        if constexpr (Scale) {
            a = {_mm_mul_pd(a.re, sc), _mm_mul_pd(a.im, sc)};
            b = {_mm_mul_pd(b.re, sc), _mm_mul_pd(b.im, sc)};
        }
        _mm_storeu_pd(out + 2 * k, _mm_unpacklo_pd(a.re, a.im));
        _mm_storeu_pd(out + 2 * k + 2, _mm_unpackhi_pd(a.re, a.im));
        _mm_storeu_pd(out + 2 * (k + L), _mm_unpacklo_pd(b.re, b.im));
        _mm_storeu_pd(out + 2 * (k + L) + 2, _mm_unpackhi_pd(b.re, b.im));
    }
}

inline void store2(double* p, __m128d v) {
    _mm_storeu_pd(p, v);
}
inline void store2(float* p, __m128d v) {
    _mm_storel_pi(reinterpret_cast<__m64*>(p), _mm_cvtpd_ps(v));
}

// X[k] = E + W^k O, X[M-k] = conj(E - W^k O), E = (Z[k] + conj Z[M-k]) / 2,
// O = (Z[k] - conj Z[M-k]) / 2i; two k at a time (k, k+1 against M-k, M-k-1).
template <class T> void split(const RealFftPlanView& plan, const double* z, T* re, T* im) {
    const uint32_t M = plan.half;
    const double* w = plan.tables + plan.splitTw;
    re[0] = T(z[0] + z[1]);
    re[M] = T(z[0] - z[1]);
    im[0] = T(0);
    im[M] = T(0);
    const __m128d half = _mm_set1_pd(0.5), neg = _mm_set1_pd(-0.0);
    for (uint32_t k = 1; k < M / 2; k += 2) {
        const uint32_t j = M - k;
        const __m128d a0 = _mm_load_pd(z + 2 * k), a1 = _mm_load_pd(z + 2 * k + 2);
        const __m128d b0 = _mm_load_pd(z + 2 * j), b1 = _mm_load_pd(z + 2 * j - 2);
        const __m128d ar = _mm_unpacklo_pd(a0, a1), ai = _mm_unpackhi_pd(a0, a1);
        const __m128d br = _mm_unpacklo_pd(b0, b1), bi = _mm_unpackhi_pd(b0, b1);
        const __m128d w0 = _mm_load_pd(w + 2 * (k - 1)), w1 = _mm_load_pd(w + 2 * k);
        const __m128d wr = _mm_unpacklo_pd(w0, w1), wi = _mm_unpackhi_pd(w0, w1);
        const __m128d er = _mm_mul_pd(half, _mm_add_pd(ar, br));
        const __m128d ei = _mm_mul_pd(half, _mm_sub_pd(ai, bi));
        const __m128d orr = _mm_mul_pd(half, _mm_add_pd(ai, bi));
        const __m128d oi = _mm_xor_pd(_mm_mul_pd(half, _mm_sub_pd(ar, br)), neg);
        const __m128d tr = _mm_sub_pd(_mm_mul_pd(orr, wr), _mm_mul_pd(oi, wi));
        const __m128d ti = _mm_add_pd(_mm_mul_pd(oi, wr), _mm_mul_pd(orr, wi));
        store2(re + k, _mm_add_pd(er, tr));
        store2(im + k, _mm_add_pd(ei, ti));
        store2(re + j - 1, swap(_mm_sub_pd(er, tr)));
        store2(im + j - 1, swap(_mm_xor_pd(_mm_sub_pd(ei, ti), neg)));
    }
}

template <class T, class R>
void forwardLanes(const RealFftPlanView& plan, const T* in, double* work, R* re, R* im) {
    double* a = work;
    double* b = work + plan.n;
    double* last = lanePasses<false>(plan, in, a, b);
    double* z = last == a ? b : a;
    joinLanes<false, false>(plan, last, z, 1.0);
    split(plan, z, re, im);
}

inline void forwardDouble(const RealFftPlanView& plan, const double* in, double* work, double* re,
                          double* im) {
    forwardLanes(plan, in, work, re, im);
}

inline void forwardFloat(const RealFftPlanView& plan, const float* in, double* work, float* re,
                         float* im) {
    forwardLanes(plan, in, work, re, im);
}

// Z[k] = P + Q, Z[M-k] = conj(P - Q), P = X[k] + conj X[M-k], Q = i conj(W^k)(X[k] - conj X[M-k]):
// twice the spectrum of z, so the unscaled inverse gives n z. Two k at a time.
inline void inverse(const RealFftPlanView& plan, double* work, double* out, const double* re,
                    const double* im) {
    const uint32_t M = plan.half;
    double* z = work;
    const double* w = plan.tables + plan.splitTw;
    z[0] = re[0] + re[M];
    z[1] = re[0] - re[M];
    const __m128d neg = _mm_set1_pd(-0.0);
    for (uint32_t k = 1; k < M / 2; k += 2) {
        const uint32_t j = M - k;
        const __m128d xr = _mm_loadu_pd(re + k), xi = _mm_loadu_pd(im + k);
        const __m128d yr = swap(_mm_loadu_pd(re + j - 1)), yi = swap(_mm_loadu_pd(im + j - 1));
        const __m128d w0 = _mm_load_pd(w + 2 * (k - 1)), w1 = _mm_load_pd(w + 2 * k);
        const __m128d wr = _mm_unpacklo_pd(w0, w1), wi = _mm_unpackhi_pd(w0, w1);
        const __m128d pr = _mm_add_pd(xr, yr), pi = _mm_sub_pd(xi, yi);
        const __m128d dr = _mm_sub_pd(xr, yr), di = _mm_add_pd(xi, yi);
        const __m128d cdr = _mm_add_pd(_mm_mul_pd(dr, wr), _mm_mul_pd(di, wi));
        const __m128d cdi = _mm_sub_pd(_mm_mul_pd(di, wr), _mm_mul_pd(dr, wi));
        const __m128d zkr = _mm_sub_pd(pr, cdi), zki = _mm_add_pd(pi, cdr);
        const __m128d zjr = _mm_add_pd(pr, cdi), zji = _mm_xor_pd(_mm_sub_pd(pi, cdr), neg);
        _mm_store_pd(z + 2 * k, _mm_unpacklo_pd(zkr, zki));
        _mm_store_pd(z + 2 * k + 2, _mm_unpackhi_pd(zkr, zki));
        _mm_store_pd(z + 2 * j, _mm_unpacklo_pd(zjr, zji));
        _mm_store_pd(z + 2 * j - 2, _mm_unpackhi_pd(zjr, zji));
    }
    const double* zc = z;
    const double* last = lanePasses<true>(plan, zc, work + plan.n, work);
    joinLanes<true, true>(plan, last, out, 1.0 / double(plan.n));
}

inline RealFftKernels makeKernels() {
    return {forwardDouble, forwardFloat, inverse};
}

} // namespace velotone::VELOTONE_RFFT_NS
